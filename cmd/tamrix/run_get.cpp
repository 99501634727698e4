// The action of `tamrix get` in the real process: real streams, real sleeps, and the
// process-wide flag variables.

#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>

#include "cmd/tamrix/commands.hpp"
#include "cmd/tamrix/flags.hpp"
#include "cmd/tamrix/get.hpp"

namespace tamrix {

namespace {

// Sleeps whole seconds, resuming after signals.
void sleepSeconds(int64_t seconds) {
  if (seconds <= 0) return;
  timespec left{static_cast<time_t>(seconds), 0};
  while (nanosleep(&left, &left) != 0 && errno == EINTR) {
  }
}

// While the process holds the private key it must not leave it in a core dump, nor let
// another process of the same user read its memory through ptrace or /proc.
void protectProcessMemory() {
  rlimit none{0, 0};
  setrlimit(RLIMIT_CORE, &none);
  prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
}

}  // namespace

Error runGet(const std::vector<std::string>&) {
  // Output goes to pipes that may close early (tamrix get | head -1): carry on regardless.
  signal(SIGPIPE, SIG_IGN);
  protectProcessMemory();

  FdStream out(STDOUT_FILENO);
  FdStream err(STDERR_FILENO);
  GetWorld world{out, err, sleepSeconds};
  world.user_agent = "tamrix/" + version;
  // With standard output captured (eval "$(tamrix get)") and a person at the terminal on
  // standard error, the prompt goes where the person can see it and stdout stays pure shell.
  // In every other arrangement it goes to standard output.
  if (!isatty(STDOUT_FILENO) && isatty(STDERR_FILENO)) world.prompt = &err;
  GetFlags flags{apiBaseFlag, bundleFlag, keysFlag, formatFlag, writeFlag};
  return runGetWith(flags, world);
}

}  // namespace tamrix
