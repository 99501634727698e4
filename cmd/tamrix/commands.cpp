// The command tree of tamrix and its flag variables.

#include "cmd/tamrix/commands.hpp"

#include <string>
#include <vector>

#include "cmd/tamrix/flags.hpp"
#include "cmd/tamrix/get.hpp"

namespace tamrix {

/// The release, set by the build.
std::string version = TAMRIX_VERSION;

// Their defaults are given where the flags are declared, below.
std::string apiBaseFlag;
std::string bundleFlag;
std::vector<std::string> keysFlag;
std::string formatFlag;
std::string writeFlag;

namespace {

cli::Command rootCmd("tamrix", "Local-first environment variable delivery system",
                     "tamrix delivers environment variables securely to your shell via "
                     "device-approval flow.");

cli::Command getCmd("get", "Get environment variables",
                    "Get environment variables from the approval service.\n"
                    "\t\n"
                    "The CLI will display a URL and QR code for approval in your browser.\n"
                    "After approval, the variables will be output in the specified format.");

// Fills in the records, in this order: version, get's flags, get.
bool setUpCommands() {
  rootCmd.version = version;

  getCmd.action = [](const cli::Context& c) { return runGet(c.args); };
  getCmd.StringFlag(&apiBaseFlag, "api-base", "http://localhost:8888", "API base URL");
  getCmd.StringFlag(&bundleFlag, "bundle", "", "Bundle ID or name to get");
  getCmd.StringsFlag(&keysFlag, "keys", {}, "Specific keys to get (comma-separated)");
  getCmd.StringFlag(&formatFlag, "format", "sh", "Output format: sh, fish, or .env").choices = {
      {"sh", "POSIX shell export lines"},
      {"fish", "fish set -x lines"},
      {".env", "dotenv lines"},
  };
  getCmd
      .StringFlag(&writeFlag, "write", "",
                  "Write output to file instead of stdout (implies --format .env)")
      .completeFiles = true;

  rootCmd.AddCommand(&getCmd);
  return true;
}

}  // namespace

cli::Command& rootCommand() {
  static const bool ready = setUpCommands();
  (void)ready;
  return rootCmd;
}

}  // namespace tamrix
