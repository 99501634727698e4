/*
 * Starts and watches child processes for the tests. Process forks and sends stdin to /dev/null and
 * stdout and stderr to files named after a stem. It execs with the test's environment, filtered by
 * Inherited and adjusted per call. Wait reaps the child once and caches its status, which Running,
 * Signal and Stop consult, and WaitFor polls the output for a regex. ServiceProcess adds the
 * service binary and a private state directory and reads its ports from its start-up lines.
 */
#include "tests/support/process.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <regex>
#include <sstream>
#include <thread>

extern char** environ;

namespace tamrix::test {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// A variable of the test's own surroundings that no child should inherit: a proxy would take
// the loopback calls elsewhere, a service manager's variables would make the child talk to it.
bool Inherited(const std::string& name) {
  std::string lower = name;
  for (char& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  // Lower-casing catches http_proxy, HTTPS_PROXY and NO_PROXY alike.
  if (lower.find("proxy") != std::string::npos) return false;
  if (name == "NOTIFY_SOCKET" || name == "JOURNAL_STREAM" || name == "CREDENTIALS_DIRECTORY")
    return false;
  return name.rfind("LISTEN_", 0) != 0 && name.rfind("WATCHDOG_", 0) != 0;
}

std::vector<std::string> ChildEnvironment(
    const std::map<std::string, std::optional<std::string>>& changes) {
  std::vector<std::string> out;
  for (char** e = environ; *e; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    // A name listed in changes is never inherited: the change replaces it, and a nullopt value
    // removes it outright.
    if (!changes.count(name) && Inherited(name)) out.push_back(entry);
  }
  for (const auto& [name, value] : changes)
    if (value) out.push_back(name + "=" + *value);
  return out;
}

// `program` as execve wants it: searched on PATH when it has no slash.
std::string Resolve(const std::string& program) {
  if (program.find('/') != std::string::npos) return program;
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  for (std::string dir; std::getline(dirs, dir, ':');) {
    // An empty PATH entry means the current directory. If no entry holds the program, the bare
    // name goes to execve, which fails, and the child exits 127.
    const fs::path candidate = fs::path(dir.empty() ? "." : dir) / program;
    if (access(candidate.c_str(), X_OK) == 0) return candidate.string();
  }
  return program;
}

}  // namespace

Process::Process(const std::vector<std::string>& argv, const fs::path& stem,
                 const ProcessOptions& options)
    : out_(stem.string() + (options.one_log ? ".log" : ".out")),
      err_(options.one_log ? fs::path() : fs::path(stem.string() + ".err")) {
  // The copy's buffers stay alive and writable until execve, which wants char*.
  std::vector<std::string> args = argv;
  std::vector<char*> argp;
  for (auto& a : args) argp.push_back(a.data());
  argp.push_back(nullptr);
  std::vector<std::string> env = ChildEnvironment(options.env);
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  const std::string program = Resolve(args.at(0));

  const int null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  const int out = open(out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  const int err =
      options.one_log ? out : open(err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  // When any of the files fails to open, no child is forked.
  if (null >= 0 && out >= 0 && err >= 0) {
    pid_ = fork();
    if (pid_ == 0) {
      // Only async-signal-safe calls between fork and exec.
      if (options.nofile > 0) {
        const rlimit limit{options.nofile, options.nofile};
        setrlimit(RLIMIT_NOFILE, &limit);
      }
      dup2(null, 0);
      dup2(out, 1);
      // dup2 gives descriptors 0 to 2 without close-on-exec, while the O_CLOEXEC originals vanish
      // at exec.
      dup2(err, 2);
      execve(program.c_str(), argp.data(), envp.data());
      // _exit skips atexit handlers and the stdio buffers that fork copied; the 127 becomes the
      // status Wait reports.
      _exit(127);
    }
  }
  // With one_log, err is the same descriptor as out, so it is left out here and is not closed
  // twice.
  for (int fd : {null, out, options.one_log ? -1 : err})
    if (fd >= 0) close(fd);
}

Process::~Process() { Stop(); }

std::string Process::Out() const { return ReadFile(out_); }

std::string Process::Err() const { return err_.empty() ? "" : ReadFile(err_); }

bool Process::Running() { return pid_ > 0 && !Wait(0ms); }

void Process::Signal(int signal) const {
  // Once the child is reaped, its pid may belong to another process, so no signal is sent.
  if (pid_ > 0 && !status_) kill(pid_, signal);
}

std::optional<int> Process::Wait(std::chrono::milliseconds timeout) {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (!status_ && pid_ > 0) {
    int ws = 0;
    if (waitpid(pid_, &ws, WNOHANG) == pid_) {
      // An exit code is kept as is, a signal becomes 128 plus its number: SIGKILL, 9, gives 137.
      // The cached status_ ends every later Wait at once.
      status_ = WIFEXITED(ws) ? WEXITSTATUS(ws) : 128 + WTERMSIG(ws);
      break;
    }
    if (std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(10ms);  // polling a child's exit; not a timing assumption
  }
  return status_;
}

std::optional<std::string> Process::WaitFor(const std::string& pattern,
                                            std::chrono::milliseconds timeout, size_t count) {
  const std::regex re(pattern);
  const auto until = std::chrono::steady_clock::now() + timeout;
  // Bounded by the deadline; the count bounds it too should the clock stall.
  for (int round = 0; round < 100000; ++round) {
    // Read before asking whether it ended, so that its last words are seen.
    const bool ended = !Running();
    const std::string log = Log();
    size_t seen = 0;
    for (auto it = std::sregex_iterator(log.begin(), log.end(), re); it != std::sregex_iterator();
         ++it) {
      // count picks the count-th match in the whole output, so 2 returns the second occurrence.
      // The first capture group is returned when the pattern has one, else the whole match.
      if (++seen == count) return it->size() > 1 ? (*it)[1].str() : (*it)[0].str();
    }
    if (ended || std::chrono::steady_clock::now() >= until) break;
    std::this_thread::sleep_for(20ms);  // polling the log; not a timing assumption
  }
  return std::nullopt;
}

int Process::Stop(std::chrono::milliseconds timeout) {
  if (pid_ <= 0) return -1;
  if (!status_) {
    kill(pid_, SIGTERM);
    // SIGTERM comes first, and SIGKILL only when the child has not exited within timeout; each
    // wait uses the same timeout.
    if (!Wait(timeout)) {
      kill(pid_, SIGKILL);
      Wait(timeout);
    }
  }
  return status_.value_or(-1);
}

fs::path ServiceBinary() {
  const char* other = std::getenv("TAMRIX_ATTACK_SERVICE");
  // A non-empty TAMRIX_ATTACK_SERVICE replaces the built service binary.
  if (other && *other) return other;
  return BinaryDir() / "service" / "tamrix-service";
}

RunResult RunService(std::vector<std::string> args, const RunOptions& options) {
  args.insert(args.begin(), ServiceBinary().string());
  return Run(args, options);
}

ServiceProcess::ServiceProcess(const std::vector<std::string>& args, const fs::path& stem,
                               const ProcessOptions& options)
    : Process(
          [&] {
            // The argv and options are built by lambdas because the base class must be initialised
            // before the constructor body runs.
            std::vector<std::string> argv = args;
            argv.insert(argv.begin(), ServiceBinary().string());
            return argv;
          }(),
          stem,
          [&] {
            // A service started without --data keeps its state beside its logs, never in the
            // state directory of whoever runs the tests (shared by parallel tests, and by
            // whatever schema another build left there).
            ProcessOptions o = options;
            // A test that sets HOME or XDG_STATE_HOME chooses the state place itself; otherwise
            // stem foo gets foo.state.
            if (!o.env.count("HOME") && !o.env.count("XDG_STATE_HOME"))
              o.env["XDG_STATE_HOME"] = stem.string() + ".state";
            return o;
          }()) {}

int ServiceProcess::WaitListening(std::chrono::milliseconds timeout) {
  // After the first success the port is cached, so later calls do not rescan the output.
  if (port_ != 0) return port_;
  // The log line begins with its time and level; the address follows "listening on".
  const std::optional<std::string> url =
      WaitFor(R"(listening on (https?://127\.0\.0\.1:\d+))", timeout);
  if (!url) return 0;
  url_ = *url;
  port_ = std::stoi(url_.substr(url_.rfind(':') + 1));
  return port_;
}

int ServiceProcess::WaitMetrics(std::chrono::milliseconds timeout) {
  const std::optional<std::string> port =
      WaitFor(R"(metrics on http://127\.0\.0\.1:(\d+)/metrics)", timeout);
  // Not cached, unlike WaitListening; 0 means no such line before the timeout or the child's exit.
  return port ? std::stoi(*port) : 0;
}

long StatusKiB(pid_t pid, const std::string& field) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(in, line);)
    if (line.rfind(field + ":", 0) == 0) return std::stol(line.substr(field.size() + 1));
  return -1;
}

std::vector<nlohmann::json> JsonLines(const std::string& text) {
  std::vector<nlohmann::json> rows;
  // Parsing without exceptions yields a discarded value on bad input. So a JSON array is taken
  // whole, and any other text is read one line at a time.
  const nlohmann::json all = nlohmann::json::parse(text, nullptr, false);
  if (all.is_array()) return all.get<std::vector<nlohmann::json>>();
  for (size_t start = 0; start < text.size();) {
    const size_t nl = std::min(text.find('\n', start), text.size());
    // A blank or malformed line becomes a discarded value in rows. A trailing newline adds no row,
    // since start then reaches the text's end.
    rows.push_back(nlohmann::json::parse(text.substr(start, nl - start), nullptr, false));
    start = nl + 1;
  }
  return rows;
}

std::vector<nlohmann::json> AuditRows(const fs::path& data, std::vector<std::string> flags) {
  flags.insert(flags.begin(), {"audit", "--data", data.string(), "--json"});
  const RunResult r = RunService(flags);
  // EXPECT_EQ records a failure but lets the test go on with whatever rows were printed.
  EXPECT_EQ(r.status, 0) << r.err;
  return JsonLines(r.out);
}

std::string MakeSelfSignedCertificate(const fs::path& dir, const std::string& serial, int days) {
  RunOptions o;
  o.cwd = dir;
  const RunResult r = Run({"openssl",
                           "req",
                           "-x509",
                           "-newkey",
                           "ec",
                           "-pkeyopt",
                           "ec_paramgen_curve:P-256",
                           "-nodes",
                           "-keyout",
                           "key.new",
                           "-out",
                           "cert.new",
                           "-subj",
                           "/CN=127.0.0.1",
                           "-addext",
                           "subjectAltName=IP:127.0.0.1",
                           "-set_serial",
                           serial,
                           "-days",
                           std::to_string(days)},
                          o);
  if (r.status != 0) return "openssl req: " + r.err;
  // The key is restricted before its rename, so key.pem never appears with wider permissions.
  chmod((dir / "key.new").c_str(), 0600);
  // Renamed into place: a reader never sees half a file.
  fs::rename(dir / "key.new", dir / "key.pem");
  fs::rename(dir / "cert.new", dir / "cert.pem");
  return "";
}

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    // The soft limit goes up to the hard one, the most an unprivileged process may set.
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace tamrix::test
