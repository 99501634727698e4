#pragma once
// Programs in the background for the tests that run real binaries: the service on 127.0.0.1
// with its listening line waited for, and any other program (tamrix get, nginx, a socket
// activator) with its streams in files, signalled, stopped and reaped on destruction.

#include <sys/resource.h>
#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/support.hpp"

namespace tamrix::test {

/// Generous: CI is a loaded two-core box, and a wait ends as soon as its event is there.
inline constexpr std::chrono::seconds kProcessDeadline{60};

/// How to start a program in the background.
struct ProcessOptions {
  /// Set (value) or unset (nullopt) over this process's environment, from which proxies and a
  /// service manager's variables (NOTIFY_SOCKET, LISTEN_*, credentials) are dropped first.
  std::map<std::string, std::optional<std::string>> env = {};
  bool one_log = false;  ///< standard error into the standard output's file
  rlim_t nofile = 0;     ///< the child's descriptor limit, soft and hard; 0 keeps this one's
};

/// A program in the background, its standard input /dev/null, its standard output in
/// STEM.out and its standard error in STEM.err (both in STEM.log with `one_log`). Stopped
/// (SIGTERM, then SIGKILL after the deadline) and reaped on destruction.
class Process {
 public:
  /// Starts argv[0] (searched on PATH when it has no slash); pid() is -1 when it cannot.
  Process(const std::vector<std::string>& argv, const std::filesystem::path& stem,
          const ProcessOptions& options = {});
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  pid_t pid() const { return pid_; }
  /// Its standard output (both streams with `one_log`).
  std::string Out() const;
  /// Its standard error ("" with `one_log`).
  std::string Err() const;
  /// Everything it wrote: standard output, then standard error.
  std::string Log() const { return Out() + Err(); }

  /// True while it runs.
  bool Running();
  /// Sends `signal`.
  void Signal(int signal) const;
  /// The first group of the `count`th match of `pattern` in Log() (the whole match when it has
  /// no group); nullopt when the program ended first or `timeout` passed.
  std::optional<std::string> WaitFor(const std::string& pattern,
                                     std::chrono::milliseconds timeout = kProcessDeadline,
                                     size_t count = 1);
  /// Its exit status (128 + the signal when a signal ended it), waiting up to `timeout`;
  /// nullopt while it still runs.
  std::optional<int> Wait(std::chrono::milliseconds timeout);
  /// SIGTERM (SIGKILL after `timeout`), then the exit status as Wait gives it; -1 when it was
  /// never started.
  int Stop(std::chrono::milliseconds timeout = kProcessDeadline);

 private:
  pid_t pid_ = -1;
  std::optional<int> status_;
  std::filesystem::path out_, err_;
};

/// The built tamrix-service; TAMRIX_ATTACK_SERVICE names another build's, to run the same
/// tests against it for comparison.
std::filesystem::path ServiceBinary();

/// Runs the service binary with `args` (a command or serve's flags) to its end.
RunResult RunService(std::vector<std::string> args, const RunOptions& options = {});

/// tamrix-service in the background (see Process), its address read from its log.
class ServiceProcess : public Process {
 public:
  /// Starts the service with `args` after its program name; WaitListening() for its address.
  ServiceProcess(const std::vector<std::string>& args, const std::filesystem::path& stem,
                 const ProcessOptions& options = {});
  /// Waits for the "listening on" line; the port, or 0 when the service ended first (Wait()
  /// then holds its status) or `timeout` passed.
  int WaitListening(std::chrono::milliseconds timeout = kProcessDeadline);
  /// The port of the "metrics on" line, waited for as WaitListening does; 0 when none came.
  int WaitMetrics(std::chrono::milliseconds timeout = kProcessDeadline);
  /// The port WaitListening read; 0 before.
  int port() const { return port_; }
  /// "http://127.0.0.1:PORT" (https with TLS) as the service logged it; "" before.
  const std::string& url() const { return url_; }

 private:
  int port_ = 0;
  std::string url_;
};

/// Raises this process's descriptor limit to its hard limit: a test's floods and held calls
/// each take a socket here too.
void RaiseDescriptorLimit();

/// /proc/PID/status's `field` ("VmHWM", "VmRSS") in KiB; -1 when it cannot be read.
long StatusKiB(pid_t pid, const std::string& field);

/// The values of a text of one JSON value a line, as the audit's --json prints them (or of a
/// JSON array); a line that does not parse stands as a discarded value.
std::vector<nlohmann::json> JsonLines(const std::string& text);
/// `tamrix-service audit --data DATA --json` with `flags`, read while the service runs or
/// after; a failure of the command fails the test.
std::vector<nlohmann::json> AuditRows(const std::filesystem::path& data,
                                      std::vector<std::string> flags = {});

/// A self-signed certificate for 127.0.0.1 made by openssl, renamed into `dir`/cert.pem and
/// key.pem (key mode 0600) as a certificate robot does; the openssl error, or "" when made.
std::string MakeSelfSignedCertificate(const std::filesystem::path& dir, const std::string& serial,
                                      int days);

}  // namespace tamrix::test
