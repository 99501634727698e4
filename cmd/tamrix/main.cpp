// The entry point: runs the command tree on the process's arguments; a failure is status 1.

#include <csignal>
#include <string>
#include <vector>

#include "cmd/tamrix/commands.hpp"
#include "internal/crypto/sealedbox.hpp"
#include "internal/stream.hpp"

int main(int argc, char** argv) {
  // A reader that goes away (| head) ends our writes, not the process with a signal.
  std::signal(SIGPIPE, SIG_IGN);
  std::vector<std::string> args(argv + 1, argv + argc);
  tamrix::FdStream out(1), err(2);
  if (tamrix::Error e = tamrix::crypto::StartSodium()) {
    err.Write("Error: " + e.message() + "\n");
    return 1;
  }
  if (tamrix::Error e = tamrix::cli::Execute(tamrix::rootCommand(), args, out, err)) {
    err.Write("Error: " + e.message() + "\n");
    return 1;
  }
  return 0;
}
