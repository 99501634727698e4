// The bundle reader: .env text from a file, as the service loads it at start, and what tamrix's
// own .env writer writes, which must read back unchanged.
//
// Input: byte 0 even: the rest is a .env file; it is parsed, loaded from a file, and its
// variables written out again and read back. Odd: names and values through FuzzedDataProvider,
// written by the .env writer and read back.

#include <fuzzer/FuzzedDataProvider.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <string_view>

#include "internal/format/format.hpp"
#include "internal/varset.hpp"
#include "service/bundles/bundle.hpp"
#include "service/bundles/secret_variables.hpp"

using namespace tamrix;

namespace {

[[noreturn]] void fail(const char* what) {
  std::fprintf(stderr, "bundle oracle: %s\n", what);
  std::abort();
}

// A name the writer can put on a line of its own and the reader give back: not split by "=" or
// a line break, not read as a comment or as an "export NAME" line.
bool writableName(std::string_view name) {
  if (name.find_first_of("=\n") != std::string_view::npos) return false;
  const size_t first = name.find_first_not_of(" \t");
  if (first != std::string_view::npos && name[first] == '#') return false;
  if (name.size() >= 7 && name.substr(0, 6) == "export" && (name[6] == ' ' || name[6] == '\t'))
    return false;
  return true;
}

// The same names with the same values; both sets keep their entries in name order.
template <typename A, typename B>
bool sameVariables(const A& a, const B& b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
}

bool allWritable(const VariableSet& vars) {
  for (const auto& [name, value] : vars)
    if (!writableName(name)) return false;
  return true;
}

// The writer's text read back must give the same variables.
void readsBack(const VariableSet& vars) {
  if (!allWritable(vars)) return;
  const std::string text = format::FormatDotEnv(vars);
  Result<service::DotEnv> back = service::ParseDotEnv(text);
  if (!back) fail("the reader refuses what the writer wrote");
  if (!sameVariables(back->values, vars)) fail("the writer's text reads back as other variables");
  if (back->names.size() != vars.size()) fail("names read back more than once");
}

// Errors name the line and what is wrong, and never quote a value.
void checkError(const Error& e) {
  static const std::regex kForm(
      "line [0-9]+: (expected NAME=VALUE|missing closing double quote|missing closing single "
      "quote|unexpected text after the closing quote)");
  if (!std::regex_match(e.message(), kForm)) fail("an error says more than line and reason");
}

// A file of the process's own, removed when it exits.
const std::filesystem::path& scratchFile() {
  static std::filesystem::path dir;
  static const std::filesystem::path path = [] {
    char name[] = "/tmp/tamrix-fuzz-bundle-XXXXXX";
    if (!mkdtemp(name)) std::abort();
    dir = name;
    std::atexit([] {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
    });
    return dir / "app.env";
  }();
  return path;
}

void file(std::string_view text) {
  Result<service::DotEnv> env = service::ParseDotEnv(text);
  if (!env) {
    checkError(env.error());
  } else {
    if (env->names.size() != env->values.size()) fail("names and values differ in number");
    for (const std::string& name : env->names)
      if (!env->values.count(name)) fail("a name without a value");
    VariableSet vars;
    for (const auto& [name, value] : env->values) vars.Add(name, value);
    vars.Finish();
    readsBack(vars);
  }

  const std::filesystem::path& path = scratchFile();
  {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) std::abort();
  }
  Result<service::Bundle> bundle = service::LoadBundle(path);
  if (bool(bundle) != bool(env)) fail("the file loads otherwise than its text parses");
  if (!bundle) {
    if (bundle.error().message() != path.string() + ": " + env.error().message())
      fail("a load error that is not the parse error behind the path");
    return;
  }
  if (bundle->name != "app" || bundle->id != service::BundleId("app")) fail("name or id");
  if (bundle->names != env->names || !sameVariables(bundle->values, env->values))
    fail("the file loads other variables than its text parses to");
}

void variables(FuzzedDataProvider& fdp) {
  VariableSet vars;
  const size_t count = fdp.ConsumeIntegralInRange<size_t>(0, 16);
  for (size_t i = 0; i < count && fdp.remaining_bytes() > 0; ++i) {
    const std::string name = fdp.ConsumeRandomLengthString(24);
    const std::string value = fdp.ConsumeRandomLengthString(256);
    vars.Add(name, value);
  }
  vars.Finish();
  readsBack(vars);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1 || size > 65536) return 0;
  if (data[0] % 2 == 0) {
    file(std::string_view(reinterpret_cast<const char*>(data) + 1, size - 1));
  } else {
    FuzzedDataProvider fdp(data + 1, size - 1);
    variables(fdp);
  }
  return 0;
}
