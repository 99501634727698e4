#pragma once
// The service's administration commands: `audit` and `approver invite|list|remove|open-links`.
// Each takes its parsed command line and returns the exit status: 0, 1 when the work failed, 2
// for a usage error. A change to the approvers is audited with the command as who and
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

/// Everything an administration command needs from its world.
struct AdminContext {
  Environment env;
  Stream& out;
  Stream& err;
  std::chrono::system_clock::time_point now;
  std::string user;   ///< who runs the command, for the audit; empty: "admin"
  std::string usage;  ///< the command's usage block, shown after a usage error
};

/// What the command line gave an administration command, its flags parsed. `data` and
/// `public_url` are the service's own, from its flags, its configuration file or defaults.
struct AdminCall {
  std::vector<std::string> words;  ///< the positional words
  std::filesystem::path data;
  std::string database;                ///< a postgresql:// URI in place of `data`
  std::string public_url;              ///< invite: the origin links start with
  std::optional<std::string> bundles;  ///< invite: --bundles
  bool all_bundles = false;            ///< invite: --all-bundles
  bool passkeys = false;               ///< list: --passkeys
  std::optional<std::string> passkey;  ///< remove: --passkey
  bool yes = false;                    ///< open-links: --yes
  bool json = false;                   ///< audit: --json
  std::optional<std::string> limit;    ///< audit: --limit
  std::optional<std::string> since;    ///< audit: --since, RFC 3339 or a date
  std::optional<std::string> until;    ///< audit: --until, RFC 3339 or a date
  std::optional<std::string> event;    ///< audit: --event
  std::optional<std::string> request;  ///< audit: --request
  std::optional<std::string> who;      ///< audit: --who
};

/// The FormatTime text that bounds `--since` (from) or `--until` (before) for `text`: RFC 3339
/// ("2026-12-16T14:05:09Z", "2026-12-16 16:05:09.5+02:00") or a date ("2026-12-16", UTC).
/// A time's --until keeps its own millisecond; a date's keeps its whole day.
Result<std::string> AuditTimeBound(const std::string& text, bool until);

/// `tamrix-service audit`: the audit trail, oldest first.
int RunAudit(const AdminCall& call, const AdminContext& ctx);
/// `tamrix-service backup DEST`: a consistent copy of the data directory's database.
int RunBackup(const AdminCall& call, const AdminContext& ctx);
/// `tamrix-service approver invite NAME`: an enrollment link for NAME.
int RunInvite(const AdminCall& call, const AdminContext& ctx);
/// `tamrix-service approver list`: the approvers, or with passkeys each passkey.
int RunList(const AdminCall& call, const AdminContext& ctx);
/// `tamrix-service approver remove NAME`: an approver, or one of its passkeys.
int RunRemove(const AdminCall& call, const AdminContext& ctx);
/// `tamrix-service approver open-links --yes`: approving with the link alone again.
int RunOpenLinks(const AdminCall& call, const AdminContext& ctx);

/// Writes "tamrix-service COMMAND: MESSAGE", an empty line and the usage block to err;
/// returns 2, the status of a usage error.
int UsageError(const AdminContext& ctx, const std::string& command, const std::string& message);

}  // namespace tamrix::service
