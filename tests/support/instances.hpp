#pragma once
// What the tests that restart, kill and multiply the service share: numbered bundles whose
// variables tell the terminals apart, approving through a page as a browser does, a socket
// passed as a service manager passes it, and Debian's nginx as the load balancer.

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/process.hpp"

namespace tamrix::test {

/// A bundle file of `count` variables V0000=value-0000, ... in `dir`.
std::filesystem::path WriteNumberedBundle(const std::filesystem::path& dir, int count);

/// The name and the line `tamrix get --keys NAME` prints for variable `i` of such a bundle.
std::string NumberedName(int i);
std::string NumberedExport(int i);

/// The pattern of the approval link's path (/a/TOKEN) in a terminal's prompt, for
/// Process::WaitFor.
inline constexpr const char* kLinkPattern = R"((/a/[A-Za-z0-9_-]+))";

/// `fd` passed to the program of `argv` as descriptor 3 with LISTEN_FDS=1, as a service manager
/// passes a socket: the argv of a real shell that sets LISTEN_PID to the pid the program keeps.
/// `fd` must stay open and is made inheritable.
std::vector<std::string> WithPassedSocket(int fd, std::vector<std::string> argv);

/// Approves the request of `link` (/a/TOKEN) on the service at 127.0.0.1:`port`
/// as a browser does: the page, then its form with the cookie. The form's HTTP status, or 0 when
/// the page could not be read.
int ApproveThroughPage(int port, const std::string& link);

/// The page's form of `link`, read from 127.0.0.1:`port`: the POST body and the cookie that
/// approve it. Empty when the page could not be read.
struct ApprovalForm {
  std::string link, body, cookie;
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
  std::unique_ptr<Process> nginx_;
};

/// The nginx binary, or empty when it is not installed.
std::filesystem::path NginxBinary();

}  // namespace tamrix::test
