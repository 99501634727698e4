#include "cmd/tamrix/get.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "internal/display/qr.hpp"
#include "internal/format/format.hpp"
#include "internal/varset.hpp"

extern char** environ;

namespace tamrix {

std::string cleanPath(const std::string& path) {
  if (path.empty()) return ".";
  const bool rooted = path[0] == '/';
  std::vector<std::string> parts;
  size_t i = 0;
  while (i < path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string::npos) j = path.size();
    std::string elem = path.substr(i, j - i);
    i = j + 1;
    if (elem.empty() || elem == ".") continue;
    if (elem == "..") {
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back("..");
      }
      continue;
    }
    parts.push_back(std::move(elem));
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out += parts[k];
  }
  return out.empty() ? "." : out;
}

std::string dirPath(const std::string& path) {
  size_t slash = path.rfind('/');
  if (slash == std::string::npos) return ".";
  return cleanPath(path.substr(0, slash + 1));
}

Result<std::string> absolutePath(const std::string& path) {
  if (!path.empty() && path[0] == '/') return cleanPath(path);
  std::string cwd(4096, '\0');
  while (getcwd(cwd.data(), cwd.size()) == nullptr) {
    if (errno != ERANGE) return Error("getwd: " + errnoReason(errno));
    cwd.resize(cwd.size() * 2);
  }
  cwd.resize(std::strlen(cwd.c_str()));
  return cleanPath(cwd + "/" + path);
}

bool isInGitRepo(const std::string& path) {
  const std::string dir = dirPath(path);
  posix_spawn_file_actions_t actions;
  if (posix_spawn_file_actions_init(&actions) != 0) return false;
  for (int fd : {0, 1, 2}) {
    posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
  }
  std::string args[] = {"git", "-C", dir, "rev-parse", "--git-dir"};
  char* argv[] = {args[0].data(), args[1].data(), args[2].data(),
                  args[3].data(), args[4].data(), nullptr};
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, "git", &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return false;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

Error handleApproved(crypto::Keypair keypair, std::string ciphertext_base64, const GetFlags& flags,
                     const GetWorld& world) {
  Result<crypto::SecretBytes> plaintext = keypair.DecryptSealedBox(ciphertext_base64);
  // Once the box is open neither the private key (zeroed as it goes) nor the ciphertext is
  // needed: a large one goes before the set is built beside the plaintext.
  { crypto::Keypair drop = std::move(keypair); }
  std::string().swap(ciphertext_base64);
  if (!plaintext) return Error::Wrap("decrypt payload", plaintext.take_error());
  VariableSet vars;
  Error parsed = crypto::DecodePlaintextJSON(*plaintext, vars);
  { crypto::SecretBytes drop = std::move(*plaintext); }  // zeroed as it goes
  if (parsed) return Error::Wrap("decrypt payload", std::move(parsed));
  if (vars.empty()) {
    world.err.Write("⚠️  No variables received\n");
    return Error();
  }
  world.err.Write("✓ Approved! Received " + std::to_string(vars.size()) + " variable(s)\n\n");

  if (!flags.write.empty()) {
    if (Error err = format::WriteDotEnv(flags.write, vars)) {
      return Error::Wrap("write .env", std::move(err));
    }
    world.err.Write("✓ Written to " + flags.write + "\n");
    return Error();
  }

  std::string text;
  if (flags.format == ".env") {
    text = format::FormatDotEnv(vars);
  } else if (flags.format == "fish") {
    text = format::FormatFishExports(vars);
  } else {
    text = format::FormatShellExports(vars);
  }
  world.out.Write(text);
  world.out.Write("\n");  // not appended: that would copy a large rendering once more
  WipeString(text);
  return Error();
}

Error runGetWith(GetFlags& flags, const GetWorld& world) {
  if (!flags.write.empty()) {
    flags.format = ".env";
    Result<std::string> abs = absolutePath(flags.write);
    if (!abs) return Error::Wrap("resolve path", abs.take_error());
    if (isInGitRepo(*abs)) {
      world.err.Write("⚠️  Warning: " + *abs + " appears to be in a git repository.\n");
      world.err.Write("   Make sure to add it to .gitignore to avoid committing secrets!\n\n");
    }
  }

  Result<crypto::Keypair> generated = crypto::GenerateKeypair(world.random);
  if (!generated) return Error::Wrap("generate keypair", generated.take_error());

  api::Client client = api::NewClient(flags.apiBase, world.timeout);
  if (!world.user_agent.empty()) client.SetUserAgent(world.user_agent);
  api::CreateRequestPayload payload{generated->PublicKeyBase64(), flags.bundle, flags.keys,
                                    flags.format};
  Result<api::CreateRequestResponse> created = client.CreateRequest(std::move(payload));
  if (!created) return Error::Wrap("create request", created.take_error());
  const api::CreateRequestResponse& request = *created;

  // Without a positive interval there is no poll budget; a zero one would divide by zero.
  if (request.Interval == 0) {
    return Error("approval service sent an interval of 0 seconds (expires_in " +
                 std::to_string(request.ExpiresIn) + "); it must be positive");
  }

  display::ShowApprovalPrompt(flags.apiBase + request.VerificationURIComplete,
                              world.prompt ? *world.prompt : world.out);

  // A negative interval or lifetime gives no wait call (and no negative sleep).
  int64_t budget =
      request.Interval > 0 && request.ExpiresIn > 0 ? request.ExpiresIn / request.Interval : 0;
  while (budget > 0) {
    Result<api::WaitResponse> answer = client.Wait(request.ID, request.Interval);
    if (!answer) return Error::Wrap("wait for approval", answer.take_error());
    if (answer->Status == "ready") {
      return handleApproved(std::move(*generated), std::move(answer->CiphertextBase64), flags,
                            world);
    }
    world.sleep(request.Interval);
    --budget;
  }
  return Error("request expired after " + std::to_string(request.ExpiresIn) + " seconds");
}

}  // namespace tamrix
