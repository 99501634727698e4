// Any argument vector through the command-line layer, with tamrix's own command tree: a
// clear error or a result, never a crash. Arguments are separated by NUL bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "internal/cli/cli.hpp"
#include "internal/stream.hpp"

using namespace tamrix;

namespace {

std::string apiBase, bundle, format, write;
std::vector<std::string> keys;
int actions = 0;

// The same records as cmd/tamrix/main.cpp; the action only counts.
cli::Command& tree() {
  static cli::Command root("tamrix", "Local-first environment variable delivery system",
                           "tamrix delivers environment variables securely to your shell via "
                           "device-approval flow.");
  static cli::Command get("get", "Get environment variables",
                          "Get environment variables from the approval service.");
  static const bool ready = [] {
    root.version = "v0.0.0-fuzz";
    get.action = [](const cli::Context&) {
      ++actions;
      return Error();
    };
    get.StringFlag(&apiBase, "api-base", "http://localhost:8888", "API base URL");
    get.StringFlag(&bundle, "bundle", "", "Bundle ID or name to get");
    get.StringsFlag(&keys, "keys", {}, "Specific keys to get (comma-separated)");
    get.StringFlag(&format, "format", "sh", "Output format: sh, fish, or .env").choices = {
        {"sh", "POSIX shell export lines"},
        {"fish", "fish set -x lines"},
        {".env", "dotenv lines"},
    };
    get.StringFlag(&write, "write", "",
                   "Write output to file instead of stdout (implies --format .env)")
        .completeFiles = true;
    root.AddCommand(&get);
    return true;
  }();
  (void)ready;
  return root;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > 4096) return 0;
  std::vector<std::string> args;
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  if (!in.empty()) {
    for (size_t start = 0;;) {
      const size_t end = in.find('\0', start);
      args.emplace_back(in.substr(start, end - start));
      if (end == std::string_view::npos) break;
      start = end + 1;
    }
  }
  if (args.size() > 64) return 0;

  cli::Command& root = tree();
  cli::Invocation inv = cli::Parse(root, args);
  if (inv.error && inv.error.message().empty()) std::abort();
  if (!inv.command) std::abort();

  StringStream out, err;
  Error e = cli::Execute(root, args, out, err);
  // The layer reports every failure itself, in an "Error: " line.
  if (e && err.str().find("Error: ") == std::string::npos) std::abort();
  return 0;
}
