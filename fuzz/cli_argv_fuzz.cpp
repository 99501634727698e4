// Any argument vector through the command-line layer, with tamrix's own command tree
// (cmd/tamrix/commands.cpp): a clear error or a result, never a crash. Arguments are separated by
// NUL bytes.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "cmd/tamrix/commands.hpp"
#include "internal/cli/cli.hpp"
#include "internal/stream.hpp"

using namespace tamrix;

namespace {

int actions = 0;

// tamrix's own command tree, with an action that only counts instead of making requests.
cli::Command& tree() {
  static const bool ready = [] {
    rootCommand().FindChild("get")->action = [](const cli::Context&) {
      ++actions;
      return Error();
    };
    return true;
  }();
  (void)ready;
  return rootCommand();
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
