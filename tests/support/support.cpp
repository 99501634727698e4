/*
 * Provides the helpers the tests share: temporary directories and file reads, a child-process
 * runner, loopback listening and client sockets, text helpers, and the sealed-box key handling
 * used to answer and read approval payloads. Run spawns a program with three pipes, feeds its
 * input and drains both outputs in one poll loop under a deadline, and then reaps it.
 * RawConnection is a blocking client whose ReadUntil keeps appending to the caller's string and
 * remembers when the peer has closed. Seal and ClientKey encrypt and open boxes with libsodium.
 */
#include "tests/support/support.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sodium.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "internal/crypto/sealedbox.hpp"

extern char** environ;

namespace tamrix::test {

namespace fs = std::filesystem;

TempDir::TempDir() {
  const char* base = std::getenv("TMPDIR");
  // An unset or empty TMPDIR falls back to /tmp; mkdtemp replaces the six X's in place, so tmpl
  // becomes the created path.
  std::string tmpl = std::string(base && *base ? base : "/tmp") + "/tamrix-test-XXXXXX";
  if (!mkdtemp(tmpl.data())) throw std::runtime_error("mkdtemp failed");
  path_ = tmpl;
}

TempDir::~TempDir() {
  std::error_code ec;
  // Owner permissions are restored first, so a test that made the directory unreadable or
  // unwritable does not stop its removal; errors are ignored.
  fs::permissions(path_, fs::perms::owner_all, fs::perm_options::add, ec);
  fs::remove_all(path_, ec);
}

fs::path TempDir::Write(const std::string& name, const std::string& content) const {
  fs::path p = path_ / name;
  // Truncates any existing file and writes the bytes as given; a failed write is not reported.
  std::ofstream(p, std::ios::binary) << content;
  return p;
}

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened gives an empty string.
  s << in.rdbuf();
  return s.str();
}

namespace {

void SetCloexecPipe(int fds[2]) {
  if (pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe2 failed");
}

std::vector<std::string> BuildEnv(const RunOptions& options) {
  std::map<std::string, std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string kv(*e);
    auto eq = kv.find('=');
    // Entries without '=' are skipped; the map keeps each name once and yields the result sorted
    // by name.
    if (eq != std::string::npos) env[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const auto& [k, v] : options.env) {
    // A value sets the variable, and nullopt removes it from the inherited environment.
    if (v)
      env[k] = *v;
    else
      env.erase(k);
  }
  std::vector<std::string> out;
  for (const auto& [k, v] : env) out.push_back(k + "=" + v);
  return out;
}

}  // namespace

RunResult Run(const std::vector<std::string>& argv, const RunOptions& options) {
  int in[2], out[2], err[2];
  SetCloexecPipe(in);
  SetCloexecPipe(out);
  // All six ends are close-on-exec; the dup2 actions give the child its own copies as 0, 1 and 2,
  // and those copies do not carry the flag.
  SetCloexecPipe(err);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, in[0], 0);
  posix_spawn_file_actions_adddup2(&actions, out[1], 1);
  posix_spawn_file_actions_adddup2(&actions, err[1], 2);
  if (options.cwd) posix_spawn_file_actions_addchdir_np(&actions, options.cwd->c_str());

  std::vector<std::string> env_strings = BuildEnv(options);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& s : args) argp.push_back(s.data());
  argp.push_back(nullptr);

  // PATH lookup must use the child's PATH, which posix_spawnp takes from the caller.
  std::string saved_path = std::getenv("PATH") ? std::getenv("PATH") : "";
  for (const auto& s : env_strings)
    if (s.rfind("PATH=", 0) == 0) setenv("PATH", s.c_str() + 5, 1);
  pid_t pid = -1;
  int rc = posix_spawnp(&pid, argp[0], &actions, nullptr, argp.data(), envp.data());
  // Restored right after the spawn, before the early return on failure.
  setenv("PATH", saved_path.c_str(), 1);
  posix_spawn_file_actions_destroy(&actions);
  // The child's ends are closed here so that end-of-file on out and err arrives once the child and
  // anything holding its copies have exited.
  close(in[0]);
  close(out[1]);
  close(err[1]);

  RunResult result;
  if (rc != 0) {
    close(in[1]);
    close(out[0]);
    close(err[0]);
    result.err = std::string("spawn failed: ") + std::strerror(rc);
    // Status 127 with the spawn error in err marks a program that could not be started, as a shell
    // reports it.
    result.status = 127;
    return result;
  }

  // Ignored so that writing input to a child that has already exited fails with an error instead
  // of killing the test process.
  signal(SIGPIPE, SIG_IGN);
  size_t written = 0;
  // With no input, stdin is closed at once so the child sees end-of-file; otherwise the write end
  // is made non-blocking so a full pipe never stalls the loop.
  if (options.input.empty()) {
    close(in[1]);
    in[1] = -1;
  } else {
    fcntl(in[1], F_SETFL, O_NONBLOCK);
  }
  auto deadline = std::chrono::steady_clock::now() + options.timeout;
  bool out_open = true, err_open = true;
  char buf[65536];
  while (out_open || err_open) {
    std::vector<pollfd> fds;
    if (out_open) fds.push_back({out[0], POLLIN, 0});
    if (err_open) fds.push_back({err[0], POLLIN, 0});
    if (in[1] >= 0) fds.push_back({in[1], POLLOUT, 0});
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // Past the deadline the child is killed and the loop is left; waitpid below still reaps it,
    // and timed_out records why.
    if (left.count() <= 0) {
      result.timed_out = true;
      kill(pid, SIGKILL);
      break;
    }
    int n = poll(fds.data(), fds.size(), static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    for (const auto& p : fds) {
      if (!p.revents) continue;
      if (p.fd == in[1]) {
        ssize_t w = write(in[1], options.input.data() + written, options.input.size() - written);
        if (w > 0) written += static_cast<size_t>(w);
        // Input is written as poll allows; the pipe is closed after the last byte or on a write
        // error, which is when the child sees end-of-file.
        if (w < 0 || written == options.input.size()) {
          close(in[1]);
          in[1] = -1;
        }
        continue;
      }
      // A readable or hung-up pipe is read; 0 bytes, or an error other than EINTR, marks that
      // stream closed, and the loop ends once both streams are closed.
      ssize_t r = read(p.fd, buf, sizeof buf);
      if (r > 0) {
        (p.fd == out[0] ? result.out : result.err).append(buf, static_cast<size_t>(r));
      } else if (r == 0 || errno != EINTR) {
        (p.fd == out[0] ? out_open : err_open) = false;
      }
    }
  }
  if (in[1] >= 0) close(in[1]);
  close(out[0]);
  close(err[0]);
  int wstatus = 0;
  // Reaps the child on every path, retrying on EINTR; a normal exit sets status and a signal sets
  // signal.
  while (waitpid(pid, &wstatus, 0) < 0 && errno == EINTR) {
  }
  if (WIFEXITED(wstatus)) {
    result.status = WEXITSTATUS(wstatus);
  } else if (WIFSIGNALED(wstatus)) {
    result.signal = WTERMSIG(wstatus);
  }
  return result;
}

fs::path BinaryDir() {
  const char* d = std::getenv("TAMRIX_BINARY_DIR");
  // Without the variable, the path is the working directory.
  return d ? fs::path(d) : fs::current_path();
}

fs::path SourceDir() {
  const char* d = std::getenv("TAMRIX_SOURCE_DIR");
  return d ? fs::path(d) : fs::current_path();
}

fs::path TamrixBinary() { return BinaryDir() / "cmd" / "tamrix" / "tamrix"; }

int ListenOnLoopback(int* port) {
  const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  // Binding port 0 lets the kernel choose a port, which getsockname then reads back; the
  // descriptor is closed before the throw.
  if (fd < 0 || bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || listen(fd, 8) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    if (fd >= 0) close(fd);
    throw std::runtime_error("cannot listen on 127.0.0.1");
  }
  *port = ntohs(a.sin_port);
  return fd;
}

RawConnection::RawConnection(int port, const std::string& host, const std::string& source) {
  addrinfo hints{};
  // Numeric-only lookups mean no name resolution takes place, and an invalid literal throws.
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &res) != 0)
    throw std::runtime_error("bad address " + host);
  addrinfo* from = nullptr;
  // A source address binds the local end to it with port 0, so the kernel picks the local port.
  if (!source.empty() && getaddrinfo(source.c_str(), "0", &hints, &from) != 0) {
    freeaddrinfo(res);
    throw std::runtime_error("bad address " + source);
  }
  fd_ = socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // A connect that the server's backlog leaves hanging fails instead of blocking the test.
  const timeval bound{10, 0};
  bool ok = fd_ >= 0 && setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &bound, sizeof bound) == 0;
  if (ok && from) ok = bind(fd_, from->ai_addr, from->ai_addrlen) == 0;
  ok = ok && connect(fd_, res->ai_addr, res->ai_addrlen) == 0;
  const timeval unbounded{0, 0};
  // The send time-out is reset to none after connecting, so later sends block until they complete.
  ok = ok && setsockopt(fd_, SOL_SOCKET, SO_SNDTIMEO, &unbounded, sizeof unbounded) == 0;
  freeaddrinfo(res);
  if (from) freeaddrinfo(from);
  if (!ok) {
    if (fd_ >= 0) close(fd_);
    throw std::runtime_error("cannot connect to " + host + ":" + std::to_string(port));
  }
}

RawConnection::~RawConnection() {
  if (fd_ >= 0) close(fd_);
}

bool RawConnection::Send(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

bool RawConnection::ReadUntil(std::string* got, const std::function<bool(std::string_view)>& done,
                              std::chrono::milliseconds timeout) {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  char buf[16384];
  // Stops when done holds, when the peer has closed (remembered in closed_, so later calls do not
  // read again), when poll fails, or at the deadline; it returns done applied to everything
  // appended to *got, across calls.
  while (!done(*got) && !closed_) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{fd_, POLLIN, 0};
    const int r = poll(&p, 1, static_cast<int>(left.count()));
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) break;
    const ssize_t n = recv(fd_, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      closed_ = true;
      break;
    }
    got->append(buf, static_cast<size_t>(n));
  }
  return done(*got);
}

std::string RawConnection::ReadToEnd(std::chrono::milliseconds timeout) {
  std::string got;
  // A predicate that never holds makes this read until the peer closes or the timeout passes.
  ReadUntil(
      &got, [](std::string_view) { return false; }, timeout);
  return got;
}

std::string Visible(std::string_view s) {
  std::string out;
  for (unsigned char c : s) {
    // Printable ASCII stays as is; every other byte, and the backslash itself, becomes \xHH, so a
    // carriage return shows as \x0D and an escape cannot be mistaken for literal text.
    if (c >= 0x20 && c < 0x7F && c != '\\') {
      out += static_cast<char>(c);
    } else {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\x%02X", c);
      out += buf;
    }
  }
  return out;
}

bool HaveProgram(const std::string& program) {
  const char* path = std::getenv("PATH");
  if (!path) return false;
  std::stringstream ss(path);
  std::string dir;
  while (std::getline(ss, dir, ':')) {
    // Empty PATH entries are skipped; the program counts as present when an executable file of
    // that name is found in any listed directory.
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

bool InCI() {
  const char* ci = std::getenv("CI");
  // Only the exact value "true" counts.
  return ci != nullptr && std::string_view(ci) == "true";
}

std::string Seal(std::string_view pubkey_base64, std::string_view plaintext) {
  std::array<unsigned char, crypto_box_PUBLICKEYBYTES> pk{};
  size_t pk_len = 0;
  // The key must decode to exactly crypto_box_PUBLICKEYBYTES bytes; anything else throws, with the
  // given text in the message.
  if (sodium_base642bin(pk.data(), pk.size(), pubkey_base64.data(), pubkey_base64.size(), nullptr,
                        &pk_len, nullptr, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      pk_len != pk.size()) {
    throw std::runtime_error("bad public key: " + std::string(pubkey_base64));
  }
  Result<std::string> box = crypto::SealBase64(plaintext, pk);
  if (!box) throw std::runtime_error(box.error().message());
  return std::move(box).value();
}

ClientKey::ClientKey() {
  static_assert(sizeof pk == crypto_box_PUBLICKEYBYTES && sizeof sk_ == crypto_box_SECRETKEYBYTES);
  crypto_box_keypair(pk.data(), sk_.data());
}

std::string ClientKey::Base64() const {
  // Sized by libsodium's macro for the encoded length, including the terminating NUL that
  // sodium_bin2base64 writes.
  char out[sodium_base64_ENCODED_LEN(crypto_box_PUBLICKEYBYTES, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(out, sizeof out, pk.data(), pk.size(), sodium_base64_VARIANT_ORIGINAL);
  return out;
}

// Failures come back as the texts "(bad base64)" or "(does not open)" rather than as exceptions,
// so a test's comparison prints them.
std::string ClientKey::Open(const std::string& box_base64) const {
  // Decoded data is shorter than its base64 text, so a buffer of the text's length always
  // suffices.
  std::vector<unsigned char> box(box_base64.size());
  size_t len = 0;
  const char* end = nullptr;
  // The decoder stops quietly at a bad character: only the whole input counts.
  if (sodium_base642bin(box.data(), box.size(), box_base64.data(), box_base64.size(), nullptr, &len,
                        &end, sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != box_base64.data() + box_base64.size() || len < crypto_box_SEALBYTES)
    return "(bad base64)";
  // A sealed box is crypto_box_SEALBYTES longer than its plaintext, so subtracting that gives the
  // plaintext length.
  std::string plain(len - crypto_box_SEALBYTES, '\0');
  if (crypto_box_seal_open(reinterpret_cast<unsigned char*>(plain.data()), box.data(), len,
                           pk.data(), sk_.data()) != 0)
    return "(does not open)";
  return plain;
}

std::string FirstGroup(const std::string& text, const std::string& pattern) {
  std::smatch m;
  // No match, or a pattern without a group, gives an empty string; the pattern is compiled again
  // on each call.
  return std::regex_search(text, m, std::regex(pattern)) ? m[1].str() : "";
}

std::string CookiePair(std::string_view set_cookie) {
  // For "a=b; Path=/" this gives "a=b"; without a semicolon the whole header value is returned.
  return std::string(set_cookie.substr(0, set_cookie.find(';')));
}

}  // namespace tamrix::test
