#pragma once
// The service's administration commands: `audit` and `approver invite|list|remove|open-links`.
// Each takes the arguments after its own name and returns the exit status: 0, 1 when the work
// failed, 2 for a usage error. A change to the approvers is audited with the command as who and
// the local user as from.

#include <chrono>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "internal/errors.hpp"
#include "internal/stream.hpp"

namespace tamrix::service {

/// Reads one environment variable; nullopt when unset.
using Environment = std::function<std::optional<std::string>(const std::string& name)>;

/// The process's own environment.
Environment ProcessEnvironment();

/// The name of the user the process runs as, or its uid as text.
std::string LocalUserName();

/// $XDG_STATE_HOME/tamrix-service when that is an absolute path, else
/// $HOME/.local/state/tamrix-service; an error when neither is set.
Result<std::filesystem::path> DefaultDataDir(const Environment& env);

/// The public URL an invite's link starts with when --public-url is not given.
inline constexpr std::string_view kDefaultPublicUrl = "http://localhost:8888";

/// Everything an administration command needs from its world.
struct AdminContext {
  Environment env;
  Stream& out;
  Stream& err;
  std::chrono::system_clock::time_point now;
  std::string user;  ///< who runs the command, for the audit; empty: "admin"
};

/// `tamrix-service audit [--data DIR] [--json] [--limit N]`.
int RunAuditCommand(const std::vector<std::string>& args, const AdminContext& ctx);

/// `tamrix-service approver invite|list|remove|open-links ...`.
int RunApproverCommand(const std::vector<std::string>& args, const AdminContext& ctx);

/// The help texts.
std::string AuditUsage();
std::string ApproverUsage();

}  // namespace tamrix::service
