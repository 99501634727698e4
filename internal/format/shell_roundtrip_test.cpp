// Evaluates the renderings in real shells and reads every value back, byte for byte.

#include <cstdio>
#include <ostream>
#include <random>
#include <string>
#include <vector>

#include "gtest/gtest.h"
#include "internal/format/format.hpp"
#include "tests/support/support.hpp"

using tamrix::test::Visible;

namespace tamrix::format {
namespace {

using namespace std::string_literals;

// Values a shell could misread. NUL cannot live in a shell variable and is left out.
std::vector<std::string> TrickyValues() {
  std::vector<std::string> v;
  for (int b = 1; b < 256; ++b) {
    std::string c(1, static_cast<char>(b));
    v.push_back(c);
    v.push_back("a" + c + "z");
    v.push_back(c + c);
    v.push_back("=" + c);
    v.push_back(c + ":=" + c);
  }
  std::string all;
  for (int b = 1; b < 256; ++b) all += static_cast<char>(b);
  v.push_back(all);
  v.push_back(std::string(all.rbegin(), all.rend()));

  const std::vector<std::string> specials = {
      "",
      "'",
      "''",
      "'\\''",
      "\"",
      "\\",
      "\\\\",
      "\\'",
      "'\"'\"'",
      "$(echo pwned)",
      "`echo pwned`",
      "$((1+1))",
      "${HOME}",
      "$HOME",
      "$0",
      "$@",
      "!",
      "!!",
      "!$",
      "~",
      "~root",
      "~/bin",
      "a:~/bin",
      "x=~",
      "=ls",
      "==",
      "=",
      "a:=nosuch",
      "PATH:=ls",
      ":=",
      "a=b",
      "a=b=c",
      "a:b",
      "%",
      "%1",
      "-n",
      "-e",
      "--",
      "^x",
      "#",
      "a#b",
      "*",
      "?",
      "[a]",
      "{a,b}",
      "a b  c",
      " lead",
      "trail ",
      "\n",
      "\n\n",
      "a\n",
      "\na",
      "\r\n",
      "a\rb",
      "\t",
      "\x01\x7F",
      "\x1B[31mred",
      "h\xC3\xA9llo",
      "\xE2\x82\xAC",
      "\xF0\x9F\x98\x80",
      "\xF4\x8F\xBF\xBF",
      "\xEF\xBB\xBF",
      "caf\xE9",
      "\xC0\x80",
      "\xED\xA0\x80",
      "\xF4\x90\x80\x80",
      "\xFF\xFE",
      "\xE2\x82",
      "\x80",
      "\xC3\xA9'\xE9\"$`\\\n!~",
  };
  v.insert(v.end(), specials.begin(), specials.end());

  std::mt19937 rng(20240601);
  std::uniform_int_distribution<int> byte(1, 255), length(1, 300);
  for (int i = 0; i < 40; ++i) {
    std::string s(static_cast<size_t>(length(rng)), ' ');
    for (char& c : s) c = static_cast<char>(byte(rng));
    v.push_back(s);
  }
  return v;
}

struct Shell {
  std::string name;
  std::vector<std::string> argv;  // the script path is appended
  bool fish;
};

void PrintTo(const Shell& shell, std::ostream* os) { *os << shell.name; }

class ShellRoundTrip : public ::testing::TestWithParam<Shell> {};

std::string VarName(size_t i) {
  std::string digits = std::to_string(i);
  return "V" + std::string(digits.size() < 5 ? 5 - digits.size() : 0, '0') + digits;
}

TEST_P(ShellRoundTrip, EveryValueComesBackByteForByte) {
  const Shell& shell = GetParam();
  if (!test::HaveProgram(shell.argv[0])) GTEST_SKIP() << shell.argv[0] << " is not installed";

  const std::vector<std::string> values = TrickyValues();
  VariableSet vars;
  for (size_t i = 0; i < values.size(); ++i) vars.Add(VarName(i), values[i]);
  vars.Finish();

  test::TempDir dir;
  std::string script;
  if (shell.fish) {
    // The way a fish user takes the output in: piped into source.
    dir.Write("rendering", FormatFishExports(vars));
    script = "cat " + (dir.path() / "rendering").string() + " | source\nor exit 3\nprintf '%s\\0'";
    for (size_t i = 0; i < values.size(); ++i) script += " \"$" + VarName(i) + "\"";
  } else {
    // The way a POSIX shell user takes it in: eval "$(tamrix get ...)".
    dir.Write("rendering", FormatShellExports(vars));
    script = "eval \"$(cat '" + (dir.path() / "rendering").string() + "')\" || exit 3\n" +
             "printf '%s\\000'";
    for (size_t i = 0; i < values.size(); ++i) script += " \"$" + VarName(i) + "\"";
  }
  script += "\n";
  auto scriptPath = dir.Write("script", script);

  for (const char* locale : {"C.UTF-8", "C"}) {
    test::RunOptions options;
    options.env["LC_ALL"] = locale;
    options.env["BASH_ENV"] = std::nullopt;
    options.env["ENV"] = std::nullopt;
    std::vector<std::string> argv = shell.argv;
    argv.push_back(scriptPath.string());
    auto r = test::Run(argv, options);
    ASSERT_EQ(r.status, 0) << shell.name << " in " << locale << ": " << r.err;
    EXPECT_EQ(r.err, "") << shell.name << " in " << locale;

    std::vector<std::string> got;
    size_t start = 0;
    for (size_t nul; (nul = r.out.find('\0', start)) != std::string::npos; start = nul + 1)
      got.push_back(r.out.substr(start, nul - start));
    EXPECT_EQ(start, r.out.size()) << "trailing output";
    ASSERT_EQ(got.size(), values.size()) << shell.name << " in " << locale;
    int failures = 0;
    for (size_t i = 0; i < values.size() && failures < 20; ++i) {
      if (got[i] != values[i]) {
        ++failures;
        ADD_FAILURE() << shell.name << " in " << locale << ": value " << Visible(values[i])
                      << " came back as " << Visible(got[i]);
      }
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Shells, ShellRoundTrip,
                         ::testing::Values(Shell{"dash", {"dash"}, false},
                                           Shell{"bash", {"bash", "--norc", "--noprofile"}, false},
                                           Shell{"zsh", {"zsh", "-f"}, false},
                                           Shell{"fish", {"fish", "--no-config"}, true}),
                         [](const auto& p) { return p.param.name; });

}  // namespace
}  // namespace tamrix::format
