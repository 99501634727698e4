#pragma once
// The service's command tree on internal/cli: serve (also the bare invocation), check-config,
// audit and approver invite|list|remove|open-links, with --version and help. Every command
// takes its service settings from the one table in args.hpp, the configuration file included.

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "internal/stream.hpp"
#include "service/admin/admin.hpp"
#include "service/args.hpp"

namespace tamrix::service {

/// One run of the command line: parses, answers help and usage errors, runs the command.
class CommandLine {
 public:
  CommandLine(Environment env, Stream& out, Stream& err);
  ~CommandLine();
  CommandLine(const CommandLine&) = delete;
  CommandLine& operator=(const CommandLine&) = delete;

  /// Runs the service with the effective settings; returns the exit status. Set by main, so
  /// that tests of the tree need no server.
  std::function<int(Args&)> serve;
  /// The administration commands' clock and user, for the audit.
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
  std::string user = LocalUserName();

  /// Runs `args` (without the program name) and returns the exit status: 0, 1 when the work
  /// failed, 2 for a usage error or a bad configuration file.
  int Run(const std::vector<std::string>& args);

 private:
  struct Tree;
  std::unique_ptr<Tree> tree_;
  Environment env_;
  Stream& out_;
  Stream& err_;
};

/// What check-config prints for `args`: one `key = value  # source` line per setting, then
/// one line per file named in them saying whether it can be read. `ok` is false when one cannot.
std::string CheckConfigReport(const Args& args, const Environment& env, bool& ok);

}  // namespace tamrix::service
