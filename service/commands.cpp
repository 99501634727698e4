/*
 * Builds the service's command tree on the cli layer and runs one command line through it. Run
 * parses, answers parse failures, help and version, passes the layer's own commands back to it,
 * resolves the service settings, and then either serves, prints the check-config report or fills
 * an AdminCall for one of the administration commands. The Tree owns every command and the
 * variables its flags write. `shared` holds the service settings that each command registers by
 * name. Before an administration command touches a data directory, AsUnitUser may stop root and
 * print the systemd-run command that runs it as the unit's dynamic user instead.
 */
#include "service/commands.hpp"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <filesystem>

#include "internal/shell_word.hpp"
#include "service/approvals/audit_text.hpp"
#include "service/net/site.hpp"

namespace tamrix::service {

namespace fs = std::filesystem;

namespace {

// The packaged unit's user (User= beside DynamicUser=yes) and the group that reads the
// bundles, named when its dynamic user has no name to look up (the service is stopped).
constexpr char kUnitUser[] = "tamrixd";
constexpr char kBundlesGroup[] = "tamrix-service";
// Where systemd keeps the StateDirectory= of a unit with DynamicUser=yes.
constexpr std::string_view kDynamicStateRoot = "/var/lib/private/";

// Root running an administration command on the unit's state directory: the store would
// refuse it (root's -wal and -shm files would lock the service out), and the owner is a
// dynamic user that exists only for the units systemd runs as it, so runuser cannot become
// it. Returns the command that runs `args` as that user, through systemd; empty when the
// directory is not such a one or the caller may use it.
std::string AsUnitUser(const fs::path& data, const std::vector<std::string>& args) {
  // Nothing to redirect unless we are root and the directory exists with a non-root owner.
  struct stat st {};
  if (::geteuid() != 0 || ::stat(data.c_str(), &st) != 0 || st.st_uid == 0) return "";
  std::error_code ec;
  // canonical resolves symlinks, so a path that leads into the private state root is still
  // recognised there. Resolution failure, or any other real location, means the caller may use the
  // directory as it is.
  const std::string real = fs::canonical(data, ec).string();
  if (ec || real.rfind(kDynamicStateRoot, 0) != 0) return "";
  std::string user = kUnitUser;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // While the service runs, its dynamic uid has a name to look up. Otherwise, or when the lookup
  // fails, the unit's User= name is used.
  if (::getpwuid_r(st.st_uid, &pw, buf, sizeof buf, &found) == 0 && found && found->pw_name)
    user = found->pw_name;
  // The same binary runs in the transient unit. If /proc cannot tell us its path, the command
  // names the program instead.
  std::string self = fs::read_symlink("/proc/self/exe", ec).string();
  if (ec) self = "tamrix-service";
  // StateDirectory= takes the path below the private root: /var/lib/private/tamrix-service gives
  // "tamrix-service". --pipe passes the terminal's streams through, and --wait returns the
  // command's exit status.
  std::string command =
      "systemd-run --quiet --pipe --wait --collect -p DynamicUser=yes -p User=" + ShellWord(user) +
      " -p StateDirectory=" + ShellWord(real.substr(kDynamicStateRoot.size())) +
      // As the unit has them: systemd would make the directory 0755 otherwise.
      " -p StateDirectoryMode=0700 -p UMask=0077 -p SupplementaryGroups=" + kBundlesGroup + " " +
      ShellWord(self);
  // Each of the caller's words is shell-quoted, so the printed command repeats this run as given.
  for (const std::string& a : args) command += " " + ShellWord(a);
  // The whole explanation is returned, not just the command. The caller prints it after the
  // command's name and exits 1.
  return data.string() + " belongs to the service's dynamic user (uid " +
         std::to_string(st.st_uid) +
         "), and root's files in it would lock the service out; run the command as that "
         "user, through systemd:\n  " +
         command;
}

// Shared by the root and serve, so the bare invocation and "serve --help" describe the same thing.
constexpr char kServeHelp[] =
    "A local approval service for tamrix get. Each .env file is one bundle, named after the\n"
    "file without its extension; the first is the default bundle. A NAME.env.age file is\n"
    "bundle NAME encrypted with age, opened at start with the service's identity. Requests\n"
    "are approved or denied in a browser at the link that tamrix get prints.\n"
    "\n"
    "Every flag is also a key of the configuration file (its name with _ for -); a flag given\n"
    "here wins over the file.";

constexpr char kAuditHelp[] =
    "Prints the service's audit trail, oldest first: one line per request opened, page\n"
    "viewed, approval, denial, delivery, expiry, refused call (past ten from one network\n"
    "in a minute, one line counts the rest) and passkey enrolled, and each change to the\n"
    "approvers; \"pruned\" for rows deleted past the retention, \"outage\" for a time when\n"
    "events could not be written. Works while the service runs.";

constexpr char kApproverHelp[] =
    "Approvers approve requests with a passkey. Once one has enrolled a passkey, every\n"
    "approval needs one, and keeps needing one when the approvers are removed, until\n"
    "open-links; before that, anyone with a request's link may approve it.\n"
    "\n"
    "Each change is recorded in the audit trail, with the command and the local user.";

}  // namespace

// The commands and the variables their own flags write; the service's settings go to `shared`.
struct CommandLine::Tree {
  cli::Command root{"tamrix-service", "The approval service for tamrix get", kServeHelp};
  cli::Command serve{"serve [BUNDLE.env|BUNDLE.env.age|DIR]...", "Serve the bundles (the default)",
                     kServeHelp};
  cli::Command check{"check-config [BUNDLE.env|BUNDLE.env.age|DIR]...",
                     "Print the effective settings and check the files they name",
                     "Prints each setting as the service would use it, where it came from (flag,\n"
                     "file or default), and whether each file named can be read. Exit status 0\n"
                     "when all is well, 1 when a file cannot be read, 2 for a bad setting."};
  cli::Command audit{"audit", "Print the audit trail", kAuditHelp};
  cli::Command backup{
      "backup DEST", "Write a consistent copy of the database to a new file",
      "Writes a copy of the data directory's database to DEST, a new file of mode 0600, while\n"
      "the service runs: it holds every event and change committed when the copy began. An\n"
      "existing DEST is left alone. To restore: stop the service, put the copy in the data\n"
      "directory as tamrix-service.db (owned by the service's user, mode 0600, no -wal or\n"
      "-shm file beside it) and start it. A PostgreSQL database is backed up with pg_dump."};
  cli::Command approver{"approver", "Invite, list and remove approvers", kApproverHelp};
  cli::Command invite{"invite NAME", "Print a one-time enrollment link for NAME",
                      "Records a one-time enrollment for NAME and prints its link and QR code:\n"
                      "valid for 15 minutes, once. Inviting an existing approver adds a passkey\n"
                      "and sets its bundles; its older unused links stop working. The link\n"
                      "starts with the service's public URL."};
  cli::Command list{"list", "List the approvers, or with --passkeys each passkey"};
  cli::Command remove{"remove NAME", "Remove an approver, its passkeys and its pending links",
                      "Removes an approver, its passkeys and its pending links, or with --passkey\n"
                      "one of its passkeys."};
  cli::Command open_links{"open-links", "Let anyone with a request's link approve it again",
                          "Lets anyone with a request's link approve it again, once no approver\n"
                          "has a passkey."};
  // The service settings: Register attaches the named settings' flags to one command, and
  // ResolveArgs later merges them with the configuration file and the defaults.
  FlagValues shared;
  // Written only by the administration commands' own flags. Run copies the string ones into the
  // AdminCall only when they were given.
  std::string bundles, passkey, limit, since, until, event, request, who;
  bool all_bundles = false, passkeys = false, yes = false, json = false;

  Tree() {
    root.version = TAMRIX_VERSION;
    // serve and check-config take every setting. The administration commands take only where the
    // store is (invite also needs public-url to build its link).
    shared.Register(serve, ServeFlagNames());
    shared.Register(check, ServeFlagNames());
    shared.Register(audit, {"config", "data", "database"});
    audit.BoolFlag(&json, "json", false,
                   "one JSON object per line, with the keys time, event, request, bundle, who, "
                   "from and detail");
    audit.StringFlag(&limit, "limit", "", "only the last N events (of those that match)");
    audit.StringFlag(&since, "since", "",
                     "only events at or after TIME (RFC 3339, or a date: from its start, UTC)");
    audit.StringFlag(&until, "until", "",
                     "only events at or before TIME (RFC 3339, or a date: to its end, UTC)");
    audit.StringFlag(&event, "event", "", "only events of this kind (approved, refused, ...)");
    audit.StringFlag(&request, "request", "", "only events of this request id");
    audit.StringFlag(&who, "who", "", "only events by this approver or command");
    shared.Register(backup, {"config", "data", "database"});
    shared.Register(invite, {"config", "data", "database", "public-url"});
    invite.StringFlag(&bundles, "bundles", "", "the bundles NAME may approve (A,B)");
    invite.BoolFlag(&all_bundles, "all-bundles", false, "NAME may approve every bundle");
    shared.Register(list, {"config", "data", "database"});
    list.BoolFlag(&passkeys, "passkeys", false, "list each passkey with its id instead");
    shared.Register(remove, {"config", "data", "database"});
    remove.StringFlag(&passkey, "passkey", "",
                      "the passkey to remove, as list --passkeys shows it");
    shared.Register(open_links, {"config", "data", "database"});
    open_links.BoolFlag(&yes, "yes", false, "confirms open-links");
    // Run never calls these actions: it dispatches these commands itself before reaching any
    // action. An action must still be set, because Run treats a command outside the tree's own
    // that has none as help-only.
    for (cli::Command* c : {&serve, &check, &audit, &backup, &invite, &list, &remove, &open_links})
      c->action = [](const cli::Context&) { return Error(); };
    root.AddCommand(&serve);
    root.AddCommand(&check);
    root.AddCommand(&audit);
    root.AddCommand(&backup);
    root.AddCommand(&approver);
    approver.AddCommand(&invite);
    approver.AddCommand(&list);
    approver.AddCommand(&remove);
    approver.AddCommand(&open_links);
    // With no subcommand, the parse lands on serve or stays on the root; Run treats both as
    // serving.
    root.defaultChild = &serve;
  }
};

CommandLine::CommandLine(Environment env, Stream& out, Stream& err)
    : tree_(std::make_unique<Tree>()), env_(std::move(env)), out_(out), err_(err) {}

CommandLine::~CommandLine() = default;

int CommandLine::Run(const std::vector<std::string>& args) {
  Tree& t = *tree_;
  cli::Invocation inv = cli::Parse(t.root, args);
  cli::Command& command = *inv.command;
  // Messages name the command, except for serving: that is the bare invocation.
  const bool serving = &command == &t.serve || &command == &t.root;
  const std::string name = serving ? "" : command.path().substr(t.root.name().size() + 1);
  // The clock is read once, so one command stamps every audit row with the same time.
  const AdminContext ctx{env_, out_, err_, now(), user, cli::Usage(command)};
  // Serving prints its error with the full usage and exits 2. Other commands report through
  // UsageError, under their own name.
  auto usage_error = [&](const std::string& message) {
    if (serving) {
      err_.Write("tamrix-service: " + message + "\n\n" + ctx.usage);
      return 2;
    }
    return UsageError(ctx, name, message);
  };

  switch (inv.failure) {
    case cli::Invocation::Failure::kUnknownCommand: {
      // Offers the visible subcommands of the command where parsing stopped, leaving out hidden
      // ones, help and completion, for example "serve, check-config, audit, backup, approver".
      std::string names;
      for (const cli::Command* c : command.children())
        if (!c->hidden && !c->helpCommand && c->name() != "completion")
          names += (names.empty() ? "" : ", ") + c->name();
      return usage_error("unknown subcommand " + InertText(inv.unknownWord) + " (" + names + ")");
    }
    case cli::Invocation::Failure::kFlag: {
      using P = cli::Invocation::FlagProblem;
      // FindFlag points into the list, so the list must outlive `flag`.
      const std::vector<cli::Flag> flags = command.EffectiveFlags();
      const cli::Flag* flag = cli::FindFlag(flags, inv.flagName);
      std::string message = inv.error.message();
      // Three problems get a message in the service's wording; anything else keeps the layer's own
      // message.
      if (inv.flagProblem == P::kUnknown && !inv.flagName.empty())
        message = "unknown flag --" + InertText(inv.flagName);
      else if (inv.flagProblem == P::kNeedsValue && flag)
        message = "--" + flag->name + " needs a value";
      else if (inv.flagProblem == P::kBadValue && flag && flag->type == cli::FlagType::kBool)
        message = "--" + flag->name + " takes no value";
      return usage_error(message);
    }
    case cli::Invocation::Failure::kNone:
      break;
  }
  // Help and version are answered before any settings are read, so a broken configuration file
  // cannot block them.
  if (inv.help) {
    out_.Write(cli::Help(command));
    return 0;
  }
  if (inv.version) {
    out_.Write(t.root.name() + " " + t.root.version + "\n");
    return 0;
  }
  // approver is only a group, and runs nothing by itself.
  if (&command == &t.approver)
    return usage_error("give a subcommand: invite, list, remove or open-links");
  // The commands this file dispatches; anything else was added by the cli layer.
  const bool ours = &command == &t.serve || &command == &t.check || &command == &t.audit ||
                    &command == &t.backup || command.parent() == &t.approver;
  if (!ours) {
    // The layer's own commands: help, completion and its requests.
    if (!command.action) {
      out_.Write(cli::Help(command));
      return 0;
    }
    Error e = command.action(cli::Context{command, inv.args, out_, err_});
    if (e) err_.Write("tamrix-service: " + e.message() + "\n");
    // A failure in one of the layer's commands counts as a usage error.
    return e ? 2 : 0;
  }

  // Only serve and check-config read their words as bundle paths; invite's NAME, for instance,
  // must not be taken for one.
  const bool takes_bundles = &command == &t.serve || &command == &t.check;
  Result<Args> settings =
      ResolveArgs(t.shared, inv.given, takes_bundles ? inv.args : std::vector<std::string>{}, env_);
  // A bad flag value or configuration file exits 2, as a usage error does.
  if (!settings) return usage_error(settings.error().message());
  if (&command == &t.serve) {
    // The tree outlives serving, and the flags' values are not written again.
    settings->reread = [&t, given = inv.given, bundles = inv.args, env = env_] {
      return ResolveArgs(t.shared, given, bundles, env);
    };
    if (settings->bundles.empty())
      return usage_error("no bundle given: name at least one .env file");
    // Exits 1 when no serving function was set on this CommandLine.
    return serve ? serve(*settings) : 1;
  }
  if (&command == &t.check) {
    bool ok = true;
    out_.Write(CheckConfigReport(*settings, env_, ok));
    return ok ? 0 : 1;
  }

  // The administration commands: the service's data directory and public URL.
  AdminCall call;
  call.words = inv.args;
  call.data = settings->data_dir;
  call.database = settings->database;
  // With neither a data directory nor a database set, the default data directory is used; if it
  // cannot be found, the command fails with exit 1.
  if (call.data.empty() && call.database.empty()) {
    Result<fs::path> d = DefaultDataDir(env_);
    if (!d) {
      err_.Write("tamrix-service " + name + ": " + d.error().message() + "\n");
      return 1;
    }
    call.data = *d;
  }
  if (call.database.empty()) {
    // Only a store in a data directory can hit the root-ownership problem, so a database setting
    // skips the check. The original words are passed so that the printed command repeats them.
    if (const std::string how = AsUnitUser(call.data, args); !how.empty()) {
      err_.Write("tamrix-service " + name + ": " + how + "\n");
      return 1;
    }
  }
  call.public_url = settings->options.public_url;
  // Without a public URL, the link origin comes from host and port, and the scheme from whether a
  // TLS certificate is set.
  if (call.public_url.empty())
    call.public_url = net::DefaultSite(settings->options.host, settings->options.port,
                                       !settings->tls_cert.empty())
                          .origin;
  // Whether a flag was named on the command line. The string fields are copied only then, so the
  // AdminCall's own defaults stay otherwise, while the booleans are copied as they are, false
  // unless given.
  auto given = [&inv](const char* flag) {
    return std::find(inv.given.begin(), inv.given.end(), flag) != inv.given.end();
  };
  if (given("bundles")) call.bundles = t.bundles;
  call.all_bundles = t.all_bundles;
  call.passkeys = t.passkeys;
  if (given("passkey")) call.passkey = t.passkey;
  call.yes = t.yes;
  call.json = t.json;
  if (given("limit")) call.limit = t.limit;
  if (given("since")) call.since = t.since;
  if (given("until")) call.until = t.until;
  if (given("event")) call.event = t.event;
  if (given("request")) call.request = t.request;
  if (given("who")) call.who = t.who;
  if (&command == &t.audit) return RunAudit(call, ctx);
  if (&command == &t.backup) return RunBackup(call, ctx);
  if (&command == &t.invite) return RunInvite(call, ctx);
  if (&command == &t.list) return RunList(call, ctx);
  if (&command == &t.remove) return RunRemove(call, ctx);
  // Every other command has been handled above, so this is open-links.
  return RunOpenLinks(call, ctx);
}

namespace {

const char* SourceName(Source s) {
  switch (s) {
    case Source::kFlag:
      return "flag";
    case Source::kFile:
      return "file";
    case Source::kDefault:
      return "default";
  }
  // Only for a value outside the enum.
  return "";
}

// "readable", or why not. A directory must be searchable too; `writable` asks for writing.
std::string Readable(const fs::path& path, bool writable) {
  std::error_code ec;
  const bool dir = fs::is_directory(path, ec);
  // A directory must also allow search to be used. For example, a writable directory asks for R_OK
  // | X_OK | W_OK.
  int mode = R_OK | (dir ? X_OK : 0) | (writable ? W_OK : 0);
  // access() checks against the real user and group ids, so the report reflects the user who runs
  // check-config.
  if (::access(path.c_str(), mode) != 0) return errnoReason(errno);
  // Success is the empty string; check() prints it as "readable".
  return "";
}

}  // namespace

std::string CheckConfigReport(const Args& args, const Environment& env, bool& ok) {
  std::string out;
  for (const ShownSetting& s : args.shown) {
    std::string value = s.value;
    Source source = s.source;
    // An unset data directory shows the default the service would use, quoted like the other
    // values. If there is none, the setting prints as not set.
    if (s.key == "data" && value.empty()) {
      Result<fs::path> d = DefaultDataDir(env);
      value = d ? "\"" + d->string() + "\"" : "";
    }
    // The public URL shows the origin the service would derive from host, port and TLS.
    if (s.key == "public_url" && value.empty())
      value =
          "\"" +
          net::DefaultSite(args.options.host, args.options.port, !args.tls_cert.empty()).origin +
          "\"";
    // The lines read as configuration syntax: an unset key is commented out, as in "# tls_cert is
    // not set  # default", and a set one reads "port = 8443  # flag".
    out += value.empty() ? "# " + s.key + " is not set  # " + SourceName(source) + "\n"
                         : s.key + " = " + value + "  # " + SourceName(source) + "\n";
  }
  out += "\n";
  // Adds one line per file and clears `ok` on the first failure, so every file is still reported.
  auto check = [&](const std::string& what, const fs::path& path, bool writable) {
    const std::string why = Readable(path, writable);
    if (!why.empty()) ok = false;
    out += why.empty() ? "readable: " + what + " " + path.string() + "\n"
                       : "not readable: " + what + " " + path.string() + ": " + why + "\n";
  };
  out += args.config.empty() ? "no configuration file\n" : "";
  if (!args.config.empty()) check("config", args.config, false);
  if (!args.tls_cert.empty()) check("tls_cert", args.tls_cert, false);
  if (!args.tls_key.empty()) check("tls_key", args.tls_key, false);
  if (!args.age_identity.empty()) check("age_identity", args.age_identity, false);
  // Bundle paths may be directories, which Readable also requires to be searchable.
  for (const fs::path& b : args.bundles) check("bundles", b, false);
  // check-config fails without a bundle, as serve would refuse to start.
  if (args.bundles.empty()) {
    ok = false;
    out += "no bundle given\n";
  }
  fs::path data = args.data_dir;
  if (data.empty()) {
    Result<fs::path> d = DefaultDataDir(env);
    // Without a data directory there is nothing more to check, so the report ends here with `ok`
    // false.
    if (!d) {
      ok = false;
      out += "no data directory: " + d.error().message() + "\n";
      return out;
    }
    data = *d;
  }
  std::error_code ec;
  if (fs::exists(data, ec)) {
    // An existing data directory must also be writable: the store writes into it.
    check("data", data, true);
  } else {
    // The service makes it at start: the nearest existing parent must let it.
    fs::path parent = data.parent_path();
    // Walks up to the nearest existing ancestor, stopping at the root (its own parent) or at an
    // empty path. For /var/lib/a/b with only /var/lib present, /var/lib is checked for write and
    // search.
    while (!parent.empty() && !fs::exists(parent, ec) && parent != parent.parent_path())
      parent = parent.parent_path();
    const std::string why = Readable(parent, true);
    if (!why.empty()) ok = false;
    out += why.empty() ? "to be made: data " + data.string() + "\n"
                       : "cannot be made: data " + data.string() + ": " + parent.string() + ": " +
                             why + "\n";
  }
  // `ok` has been updated through the reference, and the caller maps it to exit status 0 or 1.
  return out;
}

}  // namespace tamrix::service
