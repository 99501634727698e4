// tamrix-service: a local approval service for tamrix get.

#include <pthread.h>
#include <signal.h>
#include <sodium.h>
#include <sys/resource.h>
#include <time.h>

#include <atomic>
#include <csignal>
#include <mutex>
#include <thread>

#include "internal/stream.hpp"
#include "service/args.hpp"
#include "service/bundle.hpp"
#include "service/service.hpp"

using namespace tamrix;

namespace {

void LogLine(std::string_view line) {
  static std::mutex log_mutex;
  std::lock_guard<std::mutex> lock(log_mutex);
  time_t now = time(nullptr);
  struct tm tm {};
  localtime_r(&now, &tm);
  char stamp[16];
  std::strftime(stamp, sizeof stamp, "%H:%M:%S", &tm);
  FdStream(2).Write("tamrix-service: " + std::string(stamp) + " " + std::string(line) + "\n");
}

// Every held wait call is an open socket: take all the descriptors the system allows.
void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

}  // namespace

int main(int argc, char** argv) {
  FdStream out(1), err(2);
  Result<service::Args> args = service::ParseArgs(std::vector<std::string>(argv + 1, argv + argc));
  if (!args) {
    err.Write("tamrix-service: " + args.error().message() + "\n\n" + service::UsageText());
    return 2;
  }
  if (args->help) {
    out.Write(service::UsageText());
    return 0;
  }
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

  Result<std::vector<service::Bundle>> bundles = service::LoadBundles(args->bundles);
  if (!bundles) {
    err.Write("tamrix-service: " + bundles.error().message() + "\n");
    return 1;
  }
  std::string summary;
  for (const auto& b : *bundles) {
    summary += "tamrix-service: bundle \"" + b.name + "\" (id " + b.id +
               "): " + std::to_string(b.names.size()) + " variable(s) from " + b.path.string() +
               "\n";
  }
  err.Write(summary);

  // Signals go to one thread that stops the server; every other thread keeps them blocked.
  sigset_t stop_signals;
  sigemptyset(&stop_signals);
  sigaddset(&stop_signals, SIGINT);
  sigaddset(&stop_signals, SIGTERM);
  sigaddset(&stop_signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &stop_signals, nullptr);
  std::signal(SIGPIPE, SIG_IGN);
  RaiseDescriptorLimit();

  std::string host = args->options.host;
  args->options.log = LogLine;
  service::Service service(std::move(bundles.value()), std::move(args->options));
  Result<int> port = service.Listen();
  if (!port) {
    err.Write("tamrix-service: " + port.error().message() + "\n");
    return 1;
  }
  std::string shown = host.find(':') != std::string::npos ? "[" + host + "]" : host;
  err.Write("tamrix-service: listening on http://" + shown + ":" + std::to_string(*port) + "\n");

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
  err.Write("tamrix-service: stopped\n");
  return 0;
}
