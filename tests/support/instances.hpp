#pragma once
// Real tamrix-service instances and real tamrix get terminals as child processes, for the tests
// that restart, kill and multiply the service: each child's output in files, every wait bounded.

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace tamrix::test {

/// A child process with its standard output and error in files; killed if still running at
/// the end. `listen_fd` >= 0 is passed as descriptor 3 with LISTEN_FDS=1, as a service manager
/// passes a socket.
class ChildProcess {
 public:
  ChildProcess(std::vector<std::string> argv, const std::filesystem::path& out,
               const std::filesystem::path& err, const std::map<std::string, std::string>& env = {},
               int listen_fd = -1);
  ~ChildProcess();
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t pid() const { return pid_; }
  /// Sends `signal`.
  void Signal(int signal) const;
  /// The exit status (128 + signal when killed), waiting up to `timeout`; nullopt while it runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  std::string Out() const;
  std::string Err() const;

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

/// Waits (up to `timeout`) until `file` holds `text`; false when it never did or `child` ended.
bool WaitForText(ChildProcess& child, const std::filesystem::path& file, const std::string& text,
                 std::chrono::milliseconds timeout);

/// The port of the "listening on http://127.0.0.1:PORT" line of a service's log, waiting up to
/// `timeout`; 0 when none came.
int WaitListening(ChildProcess& service, std::chrono::milliseconds timeout);

/// A bundle file of `count` variables V0000=value-0000, ... in `dir`.
std::filesystem::path WriteNumberedBundle(const std::filesystem::path& dir, int count);

/// The name and the line `tamrix get --keys NAME` prints for variable `i` of such a bundle.
std::string NumberedName(int i);
std::string NumberedExport(int i);

/// The approval link's path and query (/approve/ID?secret=...) in a terminal's prompt; waits
/// up to `timeout` for it.
std::string WaitForLink(ChildProcess& terminal, std::chrono::milliseconds timeout);

/// Approves the request of `link` (/approve/ID?secret=...) on the service at 127.0.0.1:`port`
/// as a browser does: the page, then its form with the cookie. The form's HTTP status, or 0 when
/// the page could not be read.
int ApproveThroughPage(int port, const std::string& link);

/// The page's form of `link`, read from 127.0.0.1:`port`: the POST body and the cookie that
/// approve it. Empty when the page could not be read.
struct ApprovalForm {
  std::string id, body, cookie;
};
ApprovalForm ReadApprovalForm(int port, const std::string& link);
/// Posts `form` to 127.0.0.1:`port`; the HTTP status, 0 without an answer.
int PostApprovalForm(int port, const ApprovalForm& form);

/// Debian's nginx as a load balancer on a free port of 127.0.0.1 before `upstreams` (ports of
/// 127.0.0.1), trying the next one on an error or time-out. Why it cannot run, in `why`.
class Balancer {
 public:
  Balancer(const std::filesystem::path& dir, const std::vector<int>& upstreams);
  ~Balancer();
  Balancer(const Balancer&) = delete;
  Balancer& operator=(const Balancer&) = delete;
  /// Empty when nginx runs and answers.
  const std::string& why() const { return why_; }
  int port() const { return port_; }
  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  std::string why_;
  int port_ = 0;
  std::unique_ptr<ChildProcess> nginx_;
};

/// The nginx binary, or empty when it is not installed.
std::filesystem::path NginxBinary();

}  // namespace tamrix::test
