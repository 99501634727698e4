// tamrix-service: the approval service for tamrix get, and its administration commands.

#include <pthread.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <optional>

#include "internal/crypto/sealedbox.hpp"
#include "internal/stream.hpp"
#include "service/admin/admin.hpp"
#include "service/approvals/audit_text.hpp"
#include "service/args.hpp"
#include "service/bundles/bundle.hpp"
#include "service/commands.hpp"
#include "service/store/store.hpp"
#include "service/systemd/listen.hpp"
#include "service/systemd/log.hpp"
#include "service/systemd/notify.hpp"
#include "service/tls/tls.hpp"
#include "service/web/service.hpp"

using namespace tamrix;

namespace {

// The longest log line: a line quotes text from outside now and then, and one call must not
// write a 64 KiB line.
constexpr size_t kMaxLogLine = 2048;

// Set once, before the first line is logged.
service::systemd::LogFormat log_format = service::systemd::LogFormat::kPlain;

// Standard error, where every line goes; the loop's info lines once per turn of the loop.
service::systemd::LineWriter& Lines() {
  static service::systemd::LineWriter lines([](std::string_view out) { FdStream(2).Write(out); });
  return lines;
}

void LogLine(std::string_view line) {
  // Inert, whatever a caller put in: no line feed or escape sequence forges a line or drives
  // the terminal that reads the log.
  const std::string text = service::InertText(line, kMaxLogLine, nullptr);
  const service::systemd::Level level = service::systemd::LevelOf(text);
  Lines().Add(
      service::systemd::FormatLogLine(log_format, level, std::chrono::system_clock::now(), text),
      level);
}

// Logs each line of `lines` (with their line feeds).
void LogLines(std::string_view lines) {
  while (!lines.empty()) {
    const size_t nl = lines.find('\n');
    LogLine(lines.substr(0, nl));
    lines = nl == std::string_view::npos ? std::string_view() : lines.substr(nl + 1);
  }
}

// Tells the service manager, when there is one; a failure is logged and changes nothing.
void Notify(const std::string& message) {
  if (Error e = service::systemd::Notify(message)) LogLine("warning: " + e.message());
}

// Every connection is a descriptor: take all that the system allows, so that the default
// connection table (what the soft limit leaves room for) is as large as it may be.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

// What a reload reads of the configuration file, on the reload's thread: the settings that
// may change while running, or the file's first mistake (file:line: key ...), which keeps
// the settings in place. Passkeys are turned on in the store before the loop takes them up,
// and never off: only `approver open-links` does that.
std::function<Result<service::ReloadedSettings>()> ReadSettings(
    std::shared_ptr<service::Args> in_place, service::Store* store) {
  if (!in_place->reread) return nullptr;
  return [in_place, store]() -> Result<service::ReloadedSettings> {
    Result<service::Args> now = in_place->reread();
    if (!now) return now.take_error();
    if (!in_place->config.empty() && now->config.empty())
      return Error(in_place->config.string() + ": no longer there");
    service::SettingsChange change = service::CompareSettings(*in_place, *now);
    if (now->options.require_passkeys && !in_place->options.require_passkeys) {
      Result<bool> set = store->RequirePasskeys(
          std::chrono::system_clock::now(), {"tamrix-service reload", service::LocalUserName()},
          "require_passkeys turned on in " + now->config.string());
      if (!set) return Error::Wrap("require_passkeys", set.error());
    } else if (!now->options.require_passkeys && in_place->options.require_passkeys) {
      now->options.require_passkeys = true;
      std::erase_if(change.changed,
                    [](const std::string& c) { return c.rfind("require_passkeys ", 0) == 0; });
      change.need_restart.push_back(
          "require_passkeys = false (passkeys stay required: tamrix-service approver open-links "
          "turns them off)");
    }
    service::ReloadedSettings out;
    out.options = now->options;
    out.bundles = now->bundles;
    out.age_identity = now->age_identity;
    out.tls_cert = now->tls_cert;
    out.tls_key = now->tls_key;
    out.changed = std::move(change.changed);
    out.need_restart = std::move(change.need_restart);
    // Keys that need a restart are compared with what runs, not what the file said last.
    for (const service::ShownSetting& s : in_place->shown) {
      auto it = std::find_if(now->shown.begin(), now->shown.end(),
                             [&](const service::ShownSetting& n) { return n.key == s.key; });
      if (it != now->shown.end() &&
          std::any_of(out.need_restart.begin(), out.need_restart.end(),
                      [&](const std::string& c) { return c.rfind(s.key + " = ", 0) == 0; }))
        *it = s;
    }
    std::function<Result<service::Args>()> reread = std::move(in_place->reread);
    *in_place = std::move(now.value());
    in_place->reread = std::move(reread);
    return out;
  };
}

// Serves until a signal stops it. Start-up refusals exit 2, as a usage error does.
int Serve(service::Args* args, Stream& err) {
  const service::systemd::Getenv getenv = service::systemd::ProcessGetenv();
  Result<service::systemd::LogFormat> format = service::systemd::ParseLogFormat(
      args->log_format, service::systemd::IsJournalStream(getenv, 2));
  if (!format) {
    err.Write("tamrix-service: " + format.error().message() + "\n");
    return 2;
  }
  log_format = *format;
  if (args->options.auto_approve) {
    LogLine("WARNING: --auto-approve is on. Every request is approved without asking anyone.");
    LogLine("WARNING: this is for benchmarks and tests only; never serve real secrets like this.");
  }

  // Signals are handled on the loop, in this thread; every other thread keeps them blocked,
  // the store's writer among them, so it is started after this.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);

  // Start-up refusals (how to listen, TLS files, the data directory) exit 2 with nothing
  // served: the command line or the files it names need fixing, as with a usage error.
  service::ListenPlan plan{args->options.host, args->tls_cert, args->tls_key, args->insecure_http};
  if (Error e = service::CheckListenPolicy(plan)) {
    err.Write("tamrix-service: " + e.message() + "\n");
    return 2;
  }
  std::shared_ptr<boost::asio::ssl::context> tls;
  if (!args->tls_cert.empty()) {
    auto loaded = service::LoadTlsContext(args->tls_cert, args->tls_key);
    if (!loaded) {
      err.Write("tamrix-service: " + loaded.error().message() + "\n");
      return 2;
    }
    tls = std::move(loaded.value());
  }
  std::filesystem::path data_dir = args->data_dir;
  if (data_dir.empty() && args->database.empty()) {
    Result<std::filesystem::path> d = service::DefaultDataDir(service::ProcessEnvironment());
    if (!d) {
      err.Write("tamrix-service: " + d.error().message() + "; give --data DIR\n");
      return 2;
    }
    data_dir = *d;
  }
  // A file size limit (systemd's LimitFSIZE=) then fails a write like a full disk, which the
  // store reports and survives, instead of killing the service.
  std::signal(SIGXFSZ, SIG_IGN);
  service::StoreOptions store_options;
  store_options.log = LogLine;
  store_options.retention = std::chrono::hours(24 * args->options.audit_retention_days);
  Result<std::unique_ptr<service::Store>> store =
      args->database.empty() ? service::Store::Open(data_dir, store_options)
                             : service::OpenStore(args->database, store_options);
  if (!store) {
    err.Write("tamrix-service: " + store.error().message() + "\n");
    return 2;
  }
  if (args->options.require_passkeys) {
    Result<bool> set =
        (*store)->RequirePasskeys(std::chrono::system_clock::now(),
                                  {"tamrix-service --require-passkeys", service::LocalUserName()},
                                  "started with --require-passkeys");
    if (!set) {
      err.Write("tamrix-service: " + set.error().message() + "\n");
      return 2;
    }
  }

  // A bundle that cannot be read or opened is a start-up refusal too.
  Result<std::optional<service::AgeKeys>> age = service::LoadAgeIdentities(
      args->age_identity, service::ProcessEnvironment()("CREDENTIALS_DIRECTORY").value_or(""));
  if (!age) {
    err.Write("tamrix-service: " + age.error().message() + "\n");
    return 2;
  }
  std::string summary;
  if (*age) {
    std::string recipients;
    for (const std::string& r : (*age)->identities.Recipients())
      recipients += (recipients.empty() ? "" : ", ") + r;
    summary += "age identity from " + (*age)->path.string() + ": " + recipients + "\n";
  }
  Result<std::vector<service::Bundle>> bundles =
      service::LoadBundles(args->bundles, *age ? &(*age)->identities : nullptr);
  age->reset();  // needed for nothing else: wiped now rather than at exit
  if (!bundles) {
    err.Write("tamrix-service: " + bundles.error().message() + "\n");
    return 2;
  }
  for (const auto& b : *bundles) {
    summary += "bundle \"" + b.name + "\" (id " + b.id + "): " + std::to_string(b.names.size()) +
               " variable(s) from " + b.path.string() +
               (b.recipient.empty() ? "" : ", encrypted to " + b.recipient) + "\n";
    if (!b.warning.empty()) summary += "warning: " + b.warning + "\n";
  }
  if (bundles->empty()) {
    // Only directories can come up empty (a named file is a bundle or an error). The service
    // runs all the same, so that a packaged unit started before any bundle is put in place
    // neither fails nor restarts in a loop.
    std::string dirs;
    for (const auto& p : args->bundles) dirs += (dirs.empty() ? "" : ", ") + p.string();
    summary = "nothing to serve: no .env or .env.age file in " + dirs +
              "; every create is refused as for an unknown bundle until one is added and the "
              "service restarted\n";
  }
  LogLines(summary);

  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  const size_t room = service::http::DescriptorRoom();
  if (args->options.max_connections > room) {
    LogLine("warning: --max-connections " + std::to_string(args->options.max_connections) +
            " is more than the descriptor limit (RLIMIT_NOFILE) leaves room for; serving at "
            "most " +
            std::to_string(room));
  }

  // Sockets the service manager opened for us are served instead of --listen: connections
  // made while the service restarts wait in their queue.
  Result<std::vector<int>> passed = service::systemd::ListenFds(getenv, getpid());
  if (!passed) {
    err.Write("tamrix-service: " + passed.error().message() + "\n");
    return 2;
  }
  // What a reload compares the configuration file with: the settings in place.
  auto in_place = std::make_shared<service::Args>(*args);
  const std::string host = args->options.host;
  const std::string metrics_host = args->options.metrics_host;
  const bool public_url_given = !args->options.public_url.empty();
  args->options.log = LogLine;
  service::Service service(std::move(bundles.value()), std::move(args->options), store->get(),
                           service::SystemNow, tls, store->get());
  // With PostgreSQL, first that notifications arrive (a pooler in transaction mode drops
  // them); then every decision of another instance is read again where a wait is held.
  if (!args->database.empty()) {
    if (Error e = (*store)->WatchRequests(service.DecisionWatcher())) {
      err.Write("tamrix-service: " + e.message() + "\n");
      return 2;
    }
  }
  service.SetReloadSources({args->bundles, args->age_identity,
                            getenv("CREDENTIALS_DIRECTORY").value_or(""), args->tls_cert,
                            args->tls_key, ReadSettings(in_place, store->get())});
  Result<int> port = service.Adopt(*passed);
  if (!port) {
    err.Write("tamrix-service: " + port.error().message() + "\n");
    return 1;
  }
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The URI is shown without a password (one in it was refused).
  LogLine("data in " +
          ((*store)->path().empty() ? (*store)->Describe() : (*store)->path().string()));
  if (passed->empty()) {
    LogLine(std::string("listening on ") + (tls ? "https://" : "http://") + shown + ":" +
            std::to_string(*port));
  } else {
    LogLine("listening on " + std::to_string(passed->size()) +
            " socket(s) passed by the service manager, the first on port " + std::to_string(*port));
  }
  if (service.metrics_port() > 0) {
    const bool v6 = metrics_host.find(':') != std::string::npos;
    LogLine("metrics on http://" + (v6 ? "[" + metrics_host + "]" : metrics_host) + ":" +
            std::to_string(service.metrics_port()) + "/metrics");
  }
  if (public_url_given) LogLine("public URL " + service.public_url());

  service.OnSignals({SIGTERM, SIGINT, SIGHUP}, [&service](int signal) {
    if (signal != SIGHUP) {
      Notify("STOPPING=1\nSTATUS=stopping");
      service.Stop();
      return;
    }
    Notify(service::systemd::ReloadingMessage(std::chrono::steady_clock::now()) +
           "\nSTATUS=reloading");
    service.Reload([](bool ok) {
      Notify(std::string("READY=1\nSTATUS=") +
             (ok ? "serving" : "serving; the last reload kept some files as they were"));
    });
  });
  pthread_sigmask(SIG_UNBLOCK, &stop_signals, nullptr);
  if (auto every = service::systemd::WatchdogInterval(getenv, getpid()))
    service.Every(*every, [] { Notify("WATCHDOG=1"); });
  Notify("READY=1\nSTATUS=serving");
  Lines().KeepOnThisThread([&service](std::function<void()> fn) { service.Post(std::move(fn)); });
  service.Run();
  Lines().StopKeeping();
  if (Error e = (*store)->Flush()) LogLine("audit not written: " + e.message());
  LogLine("stopped");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FdStream out(1), err(2);
  if (Error e = crypto::StartSodium()) {
    err.Write("tamrix-service: " + e.message() + "\n");
    return 1;
  }
  service::CommandLine line(service::ProcessEnvironment(), out, err);
  line.serve = [&err](service::Args& args) { return Serve(&args, err); };
  return line.Run(std::vector<std::string>(argv + 1, argv + argc));
}
