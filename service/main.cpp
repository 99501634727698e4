// tamrix-service: the approval service for tamrix get, and its administration commands.

#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "internal/stream.hpp"
#include "service/admin/admin.hpp"
#include "service/approvals/audit_text.hpp"
#include "service/args.hpp"
#include "service/bundles/bundle.hpp"
#include "service/commands.hpp"
#include "service/store/store.hpp"
#include "service/tls/tls.hpp"
#include "service/web/service.hpp"

using namespace tamrix;

namespace {

// The longest log line: a line quotes text from outside now and then, and one call must not
// write a 64 KiB line.
constexpr size_t kMaxLogLine = 2048;

void LogLine(std::string_view line) {
  // Inert, whatever a caller put in: no line feed or escape sequence forges a line or drives
  // the terminal that reads the log.
  const std::string text = service::InertText(line, kMaxLogLine, nullptr);
  static std::mutex log_mutex;
  std::lock_guard<std::mutex> lock(log_mutex);
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  FdStream(2).Write("tamrix-service: " + std::string(stamp) + " " + text + "\n");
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

// Serves until a signal stops it. Start-up refusals exit 2, as a usage error does.
int Serve(service::Args* args, Stream& err) {
  if (sodium_init() < 0) {
    err.Write("tamrix-service: libsodium failed to start\n");
    return 1;
  }
  if (args->options.auto_approve) {
    err.Write(
        "tamrix-service: WARNING: --auto-approve is on. Every request is approved without "
        "asking anyone.\n"
        "tamrix-service: WARNING: this is for benchmarks and tests only; never serve real "
        "secrets like this.\n");
  }

  // Signals go to one thread that stops the server; every other thread keeps them
  // blocked, the store's writer among them, so it is started after this.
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
  // With PostgreSQL, first that notifications arrive (a pooler in transaction mode drops
  // them); the approvals layer gives the watcher its work, re-reading what it holds.
  if (!args->database.empty()) {
    if (Error e = (*store)->WatchRequests([](std::string_view) {})) {
      err.Write("tamrix-service: " + e.message() + "\n");
      return 2;
    }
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
    summary +=
        "tamrix-service: age identity from " + (*age)->path.string() + ": " + recipients + "\n";
  }
  Result<std::vector<service::Bundle>> bundles =
      service::LoadBundles(args->bundles, *age ? &(*age)->identities : nullptr);
  age->reset();  // needed for nothing else: wiped now rather than at exit
  if (!bundles) {
    err.Write("tamrix-service: " + bundles.error().message() + "\n");
    return 2;
  }
  for (const auto& b : *bundles) {
    summary += "tamrix-service: bundle \"" + b.name + "\" (id " + b.id +
               "): " + std::to_string(b.names.size()) + " variable(s) from " + b.path.string() +
               (b.recipient.empty() ? "" : ", encrypted to " + b.recipient) + "\n";
    if (!b.warning.empty()) summary += "tamrix-service: warning: " + b.warning + "\n";
  }
  if (bundles->empty()) {
    // Only directories can come up empty (a named file is a bundle or an error). The service
    // runs all the same, so that a packaged unit started before any bundle is put in place
    // neither fails nor restarts in a loop.
    std::string dirs;
    for (const auto& p : args->bundles) dirs += (dirs.empty() ? "" : ", ") + p.string();
    summary = "tamrix-service: nothing to serve: no .env or .env.age file in " + dirs +
              "; every create is refused as for an unknown bundle until one is added and the "
              "service restarted\n";
  }
  err.Write(summary);

  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();
  const size_t room = service::http::DescriptorRoom();
  if (args->options.max_connections > room) {
    err.Write(
        "tamrix-service: --max-connections " + std::to_string(args->options.max_connections) +
        " is more than the descriptor limit (RLIMIT_NOFILE) leaves room for; serving at most " +
        std::to_string(room) + "\n");
  }

  const std::string host = args->options.host;
  const std::string metrics_host = args->options.metrics_host;
  const bool public_url_given = !args->options.public_url.empty();
  args->options.log = LogLine;
  service::Service service(std::move(bundles.value()), std::move(args->options), store->get(),
                           service::SystemNow, tls, store->get());
  Result<int> port = service.Listen();
  if (!port) {
    err.Write("tamrix-service: " + port.error().message() + "\n");
    return 1;
  }
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  // The URI is shown without a password (one in it was refused).
  err.Write("tamrix-service: data in " +
            ((*store)->path().empty() ? (*store)->Describe() : (*store)->path().string()) + "\n");
  err.Write(std::string("tamrix-service: listening on ") + (tls ? "https://" : "http://") + shown +
            ":" + std::to_string(*port) + "\n");
  if (service.metrics_port() > 0) {
    const bool v6 = metrics_host.find(':') != std::string::npos;
    err.Write("tamrix-service: metrics on http://" +
              (v6 ? "[" + metrics_host + "]" : metrics_host) + ":" +
              std::to_string(service.metrics_port()) + "/metrics\n");
  }
  if (public_url_given) err.Write("tamrix-service: public URL " + service.public_url() + "\n");

  std::atomic<bool> done{false};
  std::thread waiter([&service, &done, stop_signals] {
    // Polls, so that the thread also ends when Run ends on its own.
    const timespec tick{0, 200 * 1000 * 1000};
    while (!done) {
      if (sigtimedwait(&stop_signals, nullptr, &tick) > 0) {
        service.Stop();
        return;
      }
    }
  });
  service.Run();
  done = true;
  waiter.join();
  if (Error e = (*store)->Flush())
    err.Write("tamrix-service: audit not written: " + e.message() + "\n");
  err.Write("tamrix-service: stopped\n");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  FdStream out(1), err(2);
  service::CommandLine line(service::ProcessEnvironment(), out, err);
  line.serve = [&err](service::Args& args) { return Serve(&args, err); };
  return line.Run(std::vector<std::string>(argv + 1, argv + argc));
}
