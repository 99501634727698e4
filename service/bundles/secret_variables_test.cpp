/*
 * Tests for the locked variable set, the .env reader and the bundles built on them. The
 * locked-memory check reads the process's own mappings, so it runs only on Linux and is skipped
 * under the sanitizers. The reader is tested three ways: against what format::FormatDotEnv writes,
 * against hand-written lines, and against errors that must name a line and never a value. The
 * bundle tests cover names, ids, file errors and how a bundle is picked by id, name or default.
 */
#include "service/bundles/secret_variables.hpp"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <fstream>

#include "internal/format/format.hpp"
#include "service/bundles/bundle.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

// The set of a parse that must succeed. On failure it records a non-fatal failure with the
// parser's message and returns an empty set, so a caller's later count("K") check fails instead of
// reading a moved-from Result.
SecretVariables Parsed(std::string_view text) {
  Result<DotEnv> env = ParseDotEnv(text);
  EXPECT_TRUE(env.ok()) << (env.ok() ? "" : env.error().message());
  return env.ok() ? std::move(env->values) : SecretVariables{};
}

// The entries, to compare with what was written.
std::vector<std::pair<std::string, std::string>> Entries(const auto& vars) {
  std::vector<std::pair<std::string, std::string>> out;
  // Copies each pair of views into owned strings, in the set's own order, so that two sets can be
  // compared by value with EXPECT_EQ.
  for (const auto& [name, value] : vars) out.emplace_back(name, value);
  return out;
}

// Whether the mapping that holds `p` is locked into memory ("lo" in its VmFlags).
bool InLockedMemory(const void* p) {
  // In smaps, each mapping starts with a "start-end perms ..." line in hex and ends with its
  // VmFlags line.
  const auto at = reinterpret_cast<uintptr_t>(p);
  std::ifstream smaps("/proc/self/smaps");
  bool inside = false;
  for (std::string line; std::getline(smaps, line);) {
    unsigned long lo = 0, hi = 0;
    // A header line decides whether the following fields, up to the next header, belong to the
    // mapping that holds `p` (lo inclusive, hi exclusive).
    if (std::sscanf(line.c_str(), "%lx-%lx ", &lo, &hi) == 2) {
      inside = lo <= at && at < hi;
    } else if (inside && line.rfind("VmFlags:", 0) == 0) {
      // The added space lets a flag that ends the line match too: "VmFlags: rd wr mr mw me lo"
      // becomes "... lo ", which contains " lo ".
      return (line + " ").find(" lo ") != std::string::npos;
    }
  }
  // Reached when no mapping holds `p`, or when smaps cannot be read.
  return false;
}

TEST(SecretVariables, KeepTheirTextInLockedMemoryAndCopyItIntoTheirOwn) {
  if (::tamrix::test::kSanitized) GTEST_SKIP() << "mlock cannot be seen under the sanitizers";
  Result<DotEnv> env = ParseDotEnv("A=\"first value\"\nB=second\n");
  ASSERT_TRUE(env.ok()) << env.error().message();
  const SecretVariables& vars = env->values;
  // The value's bytes, not just the set object, must sit in a locked mapping.
  EXPECT_TRUE(InLockedMemory(vars.at("A").data()));
  SecretVariables copy = vars;
  // A copy gets its own block, so its views point somewhere else.
  EXPECT_NE(copy.at("A").data(), vars.at("A").data());
  EXPECT_TRUE(InLockedMemory(copy.at("B").data()));
  // Replacing the Result destroys the parsed set and its block. The copy must still read its
  // values, which shows that it holds no views into the original.
  env = Error("dropped");
  EXPECT_EQ(copy.at("A"), "first value");
  EXPECT_EQ(copy.at("B"), "second");
  EXPECT_THROW((void)copy.at("C"), std::out_of_range);

  // The later K wins ("3"), and iteration follows the byte order of the names, so J comes before
  // K.
  const SecretVariables listed{{"K", "1"}, {"J", "2"}, {"K", "3"}};
  EXPECT_EQ(Entries(listed),
            (std::vector<std::pair<std::string, std::string>>{{"J", "2"}, {"K", "3"}}));
}

TEST(DotEnvReader, ReadsBackWhatTamrixWritesUnchanged) {
  VariableSet vars{
      {"PLAIN", "hello"},
      {"EMPTY", ""},
      {"SPACE", "hello world"},
      {"QUOTES", "say \"hi\" it's"},
      {"LINES", "line1\nline2\r\nline3"},
      {"TAB", "a\tb"},
      {"BACKSLASH_RAW", "a\\b"},
      {"BACKSLASH_QUOTED", "a\\b c\\"},
      {"DOLLAR", "$HOME/bin"},
      {"HASH", "a#b"},
      {"HASH_SPACE", "a #b"},
      {"EQUALS", "a=b==c"},
      {"URL", "postgres://u:p@h:5432/db?x=1&y=2"},
      {"UTF8", "h\xC3\xA9llo"},
      {"NOT_UTF8", "caf\xE9"},
      {"CONTROL", std::string("a\x01z", 3)},
      {"ONLY_QUOTE", "\""},
      {"ESCAPE_LOOKALIKE", "\\n is not a line feed"},
      {"", "the empty name"},
      {"lower.dotted-name", "x"},
  };
  // Round trip: every value FormatDotEnv writes, including an empty name, a CR LF inside a value,
  // a control byte and a byte that is not UTF-8, must parse back unchanged.
  std::string text = format::FormatDotEnv(vars);
  Result<DotEnv> env = ParseDotEnv(text);
  ASSERT_TRUE(env.ok()) << env.error().message();
  EXPECT_EQ(Entries(env->values), Entries(vars));
  // Each name was given once, so the first-appearance list has one name per variable.
  EXPECT_EQ(env->names.size(), vars.size());
}

TEST(DotEnvReader, HandWrittenForms) {
  struct Case {
    const char* what;
    std::string text;
    std::string want;  // the value of K
  };
  const Case cases[] = {
      {"raw value", "K=v", "v"},
      {"empty value", "K=", ""},
      {"equals signs in the value", "K=a=b=", "a=b="},
      {"double quotes with every escape", R"(K="a\\b\"c\nd\re")", "a\\b\"c\nd\re"},
      {"tab escape", R"(K="a\tb")", "a\tb"},
      {"unknown escape kept as written", R"(K="a\qb")", "a\\qb"},
      {"export prefix", "export K=v", "v"},
      {"export prefix with blanks and quotes", "export \t K=\"a b\"", "a b"},
      {"raw blanks, hash, dollar inside quotes", "K=\"a \t#$'b\"", "a \t#$'b"},
      {"comment after a closing quote", "K=\"v\"  # note", "v"},
      {"single quotes are literal", R"(K='a\n"b')", "a\\n\"b"},
      {"comment after a raw value", "K=v # note", "v"},
      {"hash without a blank before it stays", "K=v#1", "v#1"},
      {"blanks around a raw value", "K=  v \t", "v"},
      {"CRLF line end", "K=v\r\nL=w\r\n", "v"},
      {"CRLF after a quoted value", "K=\"v\"\r\n", "v"},
      {"comments and blank lines are skipped", "# head\n\n  \t\n  # indented\nK=v\n", "v"},
      {"a later line wins", "K=first\nK=second", "second"},
  };
  // ASSERT ends the loop at the first case whose text yields no K; the case's description names
  // the failing form.
  for (const auto& c : cases) {
    SecretVariables got = Parsed(c.text);
    ASSERT_TRUE(got.count("K")) << c.what;
    EXPECT_EQ(got.at("K"), c.want) << c.what;
  }
}

TEST(DotEnvReader, KeepsFirstAppearanceOrder) {
  // B is set twice. It keeps its first place in `names`, ahead of A, but takes the value "3" from
  // its later line.
  Result<DotEnv> env = ParseDotEnv("B=1\nA=2\nB=3\nC=4");
  ASSERT_TRUE(env.ok());
  EXPECT_EQ(env->names, (std::vector<std::string>{"B", "A", "C"}));
  EXPECT_EQ(env->values.at("B"), "3");
}

TEST(DotEnvReader, ErrorsNameTheLineAndNeverTheValue) {
  struct Case {
    std::string text;
    std::string want;
  };
  const Case cases[] = {
      {"A=1\nnot a pair", "line 2: expected NAME=VALUE"},
      {"A=\"secret-value", "line 1: missing closing double quote"},
      {"A=1\n\nB='secret-value", "line 3: missing closing single quote"},
      {"A=\"secret\"value", "line 1: unexpected text after the closing quote"},
  };
  for (const auto& c : cases) {
    Result<DotEnv> env = ParseDotEnv(c.text);
    ASSERT_FALSE(env.ok()) << c.text;
    EXPECT_EQ(env.error().message(), c.want);
  }
}

// The bundle's name is the file stem, and its id is 32 lowercase hex digits that depend on that
// name alone. Two staging.env files in different directories share one id, prod.env gets another,
// and an empty file is a bundle with no variables.
TEST(Bundles, NamedAfterTheStemWithAnIdThatDependsOnTheNameOnly) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "elsewhere");
  auto a = dir.Write("staging.env", "A=1\nB=\"two words\"");
  auto b = dir.Write("elsewhere/staging.env", "C=3");
  auto c = dir.Write("prod.env", "");

  Result<Bundle> first = LoadBundle(a);
  Result<Bundle> moved = LoadBundle(b);
  Result<Bundle> other = LoadBundle(c);
  ASSERT_TRUE(first.ok() && moved.ok() && other.ok());
  EXPECT_EQ(first->name, "staging");
  EXPECT_EQ(first->names, (std::vector<std::string>{"A", "B"}));
  EXPECT_EQ(first->values.at("B"), "two words");
  EXPECT_EQ(first->id, moved->id);
  EXPECT_NE(first->id, other->id);
  EXPECT_EQ(first->id.size(), 32u);
  EXPECT_EQ(first->id.find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_TRUE(other->names.empty());
}

// Stems must be unique across all files loaded together, wherever they sit.
TEST(Bundles, TwoFilesWithOneStemAreRefused) {
  test::TempDir dir;
  std::filesystem::create_directory(dir.path() / "x");
  auto a = dir.Write("app.env", "A=1");
  auto b = dir.Write("x/app.env", "A=2");
  Result<std::vector<Bundle>> bundles = LoadBundles({a, b});
  ASSERT_FALSE(bundles.ok());
  EXPECT_NE(bundles.error().message().find("two bundles named \"app\""), std::string::npos);
}

// The line-2 error comes from the reader, prefixed with the path. rfind(want, 0) == 0 checks only
// that the message starts with `want`.
TEST(Bundles, LoadErrorsStartWithThePath) {
  test::TempDir dir;
  auto bad = dir.Write("bad.env", "A=1\nB");
  struct Case {
    std::filesystem::path path;
    std::string want;
  };
  const Case cases[] = {
      {dir.path() / "missing.env", (dir.path() / "missing.env").string() + ": no such file"},
      {bad, bad.string() + ": line 2: expected NAME=VALUE"},
      {dir.path(), dir.path().string() + ": is a directory"},
  };
  for (const auto& c : cases) {
    Result<Bundle> b = LoadBundle(c.path);
    ASSERT_FALSE(b.ok()) << c.path;
    EXPECT_EQ(b.error().message().rfind(c.want, 0), 0u) << b.error().message();
  }
}

// Resolution: an empty key picks the first bundle; otherwise the key is matched against ids and
// names, case-sensitively ("TWO" finds nothing), and an unknown key gives null.
TEST(Bundles, ResolvedByIdThenNameWithTheFirstAsDefault) {
  test::TempDir dir;
  Result<std::vector<Bundle>> bundles =
      LoadBundles({dir.Write("one.env", "A=1"), dir.Write("two.env", "B=2")});
  ASSERT_TRUE(bundles.ok());
  const auto& list = *bundles;
  EXPECT_EQ(ResolveBundle(list, ""), &list[0]);
  EXPECT_EQ(ResolveBundle(list, "two"), &list[1]);
  EXPECT_EQ(ResolveBundle(list, list[1].id), &list[1]);
  EXPECT_EQ(ResolveBundle(list, "three"), nullptr);
  EXPECT_EQ(ResolveBundle(list, "TWO"), nullptr);
}

}  // namespace
}  // namespace tamrix::service
