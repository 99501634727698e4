/*
 * Checks the command-line layer through its public functions: the comma-separated record reader,
 * quoting, edit distance, and then a small command tree driven through Execute, Parse and
 * Complete. The Program fixture builds a root "prog" with a version, a `get` command with string
 * and list flags, and a hidden `secret`. The `get` action stores its positional words in `ran` and
 * fails with `failWith` when that is set. Exec runs Execute with fresh string streams so each case
 * can compare the returned error with both outputs. Cases are tables looped over with the
 * offending words as failure labels.
 */
#include "internal/cli/cli.hpp"

#include <gtest/gtest.h>

#include <optional>

namespace tamrix::cli {
namespace {

using Strings = std::vector<std::string>;

TEST(ParseRecord, SplitsQuotesAndKeepsBlanksAndEmptyNames) {
  struct Case {
    std::string value;
    Strings names;
  };
  // No trimming (" B" keeps its blank), an empty value gives no names while "," gives two empty
  // ones, invalid UTF-8 bytes pass through, and a single trailing \n or \r\n ends the record even
  // after a quoted name or a trailing comma.
  const Case cases[] = {
      {"A,B", {"A", "B"}},
      {"A, B", {"A", " B"}},
      {"", {}},
      {"A,,B", {"A", "", "B"}},
      {",", {"", ""}},
      {"A,", {"A", ""}},
      {" ", {" "}},
      {"\"A,B\",C", {"A,B", "C"}},
      {"\"say \"\"hi\"\"\"", {"say \"hi\""}},
      {"\"\"", {""}},
      {"\"\",\"\"", {"", ""}},
      {"\"two\nlines\"", {"two\nlines"}},
      {"caf\xc3\xa9,\xff", {"caf\xc3\xa9", "\xff"}},
      // The record's own line terminator.
      {"A\n", {"A"}},
      {"A,B\r\n", {"A", "B"}},
      {"\"A\"\n", {"A"}},
      {"A,\n", {"A", ""}},
  };
  for (const Case& c : cases) {
    Result<Strings> got = ParseRecord(c.value);
    // ASSERT rather than EXPECT, so a failed parse stops before `*got` reads a result that holds
    // an error.
    ASSERT_TRUE(got.ok()) << Quote(c.value) << ": " << got.error().message();
    EXPECT_EQ(*got, c.names) << Quote(c.value);
  }
}

// Lines and columns count from 1 and point at the offending character: "A\"B" fails at column 2,
// its bare quote, while "\"AB" fails at column 4, one past the end, where the closing quote is
// missing.
TEST(ParseRecord, RefusesMalformedRecordsSayingWhere) {
  struct Case {
    std::string value;
    std::string message;
  };
  const Case cases[] = {
      {"A\"B", "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"A,B\"", "parse error on line 1, column 4: bare \" in non-quoted-field"},
      {" \"A\"", "parse error on line 1, column 2: bare \" in non-quoted-field"},
      {"\"A\"B", "parse error on line 1, column 3: extraneous or missing \" in quoted-field"},
      {"\"AB", "parse error on line 1, column 4: extraneous or missing \" in quoted-field"},
      {"\"", "parse error on line 1, column 2: extraneous or missing \" in quoted-field"},
      {"\"a\nb\"x", "parse error on line 2, column 2: extraneous or missing \" in quoted-field"},
      // A second line would be a second record: refused rather than silently dropped.
      {"A\nB", "parse error on line 1, column 2: line break in non-quoted-field"},
      {"\"A\"\nB", "parse error on line 1, column 4: line break in non-quoted-field"},
      {"A\n\n", "parse error on line 1, column 2: line break in non-quoted-field"},
  };
  for (const Case& c : cases) {
    Result<Strings> got = ParseRecord(c.value);
    ASSERT_FALSE(got.ok()) << Quote(c.value);
    EXPECT_EQ(got.error().message(), c.message) << Quote(c.value);
  }
}

TEST(Quote, EscapesWhatDoesNotPrintAndKeepsTheRest) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"get", "\"get\""},
      {"", "\"\""},
      {"a\"b\\c", "\"a\\\"b\\\\c\""},
      {"\n\t\r\a\b\f\v", "\"\\n\\t\\r\\a\\b\\f\\v\""},
      {std::string("\x01\x1b\x7f", 3), "\"\\x01\\x1b\\x7f\""},
      {std::string("\0", 1), "\"\\x00\""},
      {"\xff\xc3", "\"\\xff\\xc3\""},
      {"\xc0\xaf", "\"\\xc0\\xaf\""},           // overlong '/'
      {"\xed\xa0\x80", "\"\\xed\\xa0\\x80\""},  // a surrogate
      {"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x91",
       "\"caf\xc3\xa9 \xe2\x9c\x93 \xf0\x9f\x94\x91\""},
      {"\xc2\xa0", "\"\\u00a0\""},
      {"\xe2\x80\xae", "\"\\u202e\""},  // right-to-left override
      {"\xe2\x80\x8b", "\"\\u200b\""},  // zero-width space
      {"\xef\xbb\xbf", "\"\\ufeff\""},
      {"\xf3\xa0\x80\x81", "\"\\U000e0001\""},
      {"'", "\"'\""},
  };
  for (const Case& c : cases) EXPECT_EQ(Quote(c.in), c.out) << c.out;
}

// Only the first character is kept, a multibyte UTF-8 sequence stays whole, a lone invalid byte is
// escaped, and a single quote is backslashed while a double quote is not.
TEST(Quote, OneCharacterGoesInSingleQuotes) {
  EXPECT_EQ(QuoteChar("x"), "'x'");
  EXPECT_EQ(QuoteChar("xyz"), "'x'");
  EXPECT_EQ(QuoteChar("'"), "'\\''");
  EXPECT_EQ(QuoteChar("\""), "'\"'");
  EXPECT_EQ(QuoteChar("\xc3\xa9t\xc3\xa9"), "'\xc3\xa9'");
  EXPECT_EQ(QuoteChar("\xff"), "'\\xff'");
  EXPECT_EQ(QuoteChar("\n"), "'\\n'");
}

// "gte" to "get" costs 2, two substitutions with no swap step; "g\xc3\xa9t" to "get" costs 1
// because the two-byte é counts as one character.
TEST(EditDistance, CountsCharactersIgnoringCase) {
  EXPECT_EQ(EditDistance("get", "get"), 0u);
  EXPECT_EQ(EditDistance("GET", "get"), 0u);
  EXPECT_EQ(EditDistance("gte", "get"), 2u);
  EXPECT_EQ(EditDistance("", "abc"), 3u);
  EXPECT_EQ(EditDistance("kitten", "sitting"), 3u);
  EXPECT_EQ(EditDistance("g\xc3\xa9t", "get"), 1u);
}

// A tree shaped like a small program: a root with a version and one working command whose
// action records what it saw.
class Program : public ::testing::Test {
 protected:
  Program() : root("prog", "A program", "prog does things.\n\n"), run("get", "Get things") {
    root.version = "v9.8.7";
    // The trailing blanks and the tab-only line exercise how Help trims each line of a long
    // description.
    run.longDesc = "Get things from somewhere.\n\t\nSecond paragraph.  \n";
    run.StringFlag(&api, "api-base", "http://localhost:8888", "API base URL");
    run.StringFlag(&bundle, "bundle", "", "Bundle ID or name to get");
    run.StringsFlag(&keys, "keys", {}, "Specific keys to get (comma-separated)");
    // These choices are what completion offers for --format, and completeFiles makes completion of
    // --write answer with the file directive ":1".
    run.StringFlag(&format, "format", "sh", "Output format").choices = {
        {"sh", "POSIX shell"}, {"fish", "fish shell"}, {".env", "dotenv"}};
    run.StringFlag(&write, "write", "", "Write output to file").completeFiles = true;
    // Stores a copy of the words, so an empty optional means "not run" as distinct from "ran with
    // no words".
    run.action = [this](const Context& c) {
      ran = c.args;
      return failWith.empty() ? Error() : Error(failWith);
    };
    secret.hidden = true;
    secret.action = [](const Context&) { return Error(); };
    // AddCommand does not take ownership; `run` and `secret` are fixture members that outlive
    // every call.
    root.AddCommand(&run);
    root.AddCommand(&secret);
  }

  struct Outcome {
    Error error;
    std::string out, err;
  };
  Outcome Exec(const Strings& args) {
    StringStream out, err;
    Error e = Execute(root, args, out, err);
    return {e, out.str(), err.str()};
  }
  Command& Find(const std::string& name) { return *root.FindChild(name); }

  Command root;
  Command run;
  Command secret{"secret", "Not shown"};
  std::string api, bundle, format, write;
  Strings keys;
  std::optional<Strings> ran;
  std::string failWith;
};

// Flags and words may interleave; after "--" every word is positional, so "--write" reaches the
// action and `write` keeps its empty default.
TEST_F(Program, MixesFlagsAndWordsUntilDoubleDash) {
  Outcome o = Exec({"get", "a", "--bundle", "x", "b", "--format=fish", "--", "--write", "c"});
  ASSERT_FALSE(o.error) << o.error.message();
  EXPECT_EQ(ran, (Strings{"a", "b", "--write", "c"}));
  EXPECT_EQ(bundle, "x");
  EXPECT_EQ(format, "fish");
  EXPECT_EQ(write, "");
  EXPECT_EQ(api, "http://localhost:8888");
}

// The last value of a string flag wins, and text after the first '=' is the value ("y=z"). An
// empty value is accepted, and a next word starting with dashes is taken as the value ("--format
// --bundle"). List values accumulate across repeats, an empty list value adds nothing, and
// `--help=false` lets the action run.
TEST_F(Program, FlagValuesFollowTheDocumentedRules) {
  struct Case {
    Strings args;
    std::string bundle, format;
    Strings keys;
  };
  const Case cases[] = {
      {{"get"}, "", "sh", {}},
      {{"get", "--bundle", "x", "--bundle", "y"}, "y", "sh", {}},
      {{"get", "--bundle=x", "--bundle", "y=z"}, "y=z", "sh", {}},
      {{"get", "--format="}, "", "", {}},
      {{"get", "--format", ""}, "", "", {}},
      {{"get", "--format", "--bundle"}, "", "--bundle", {}},
      {{"get", "--bundle", "-"}, "-", "sh", {}},
      {{"get", "--keys", "A,B", "--keys", "D"}, "", "sh", {"A", "B", "D"}},
      {{"get", "--keys", "A, B"}, "", "sh", {"A", " B"}},
      {{"get", "--keys", ""}, "", "sh", {}},
      {{"get", "--keys", "A", "--keys", ""}, "", "sh", {"A"}},
      {{"get", "--keys=", "--keys=\"x,y\""}, "", "sh", {"x,y"}},
      {{"--help=false", "get", "--help=0"}, "", "sh", {}},
  };
  // The fixture lives across the loop, so `ran` is cleared for each case; the flag variables need
  // no reset because every parse restores the defaults.
  for (const Case& c : cases) {
    ran.reset();
    Outcome o = Exec(c.args);
    ASSERT_FALSE(o.error) << c.args.back() << ": " << o.error.message();
    ASSERT_TRUE(ran.has_value()) << c.args.back();
    EXPECT_EQ(bundle, c.bundle) << c.args.back();
    EXPECT_EQ(format, c.format) << c.args.back();
    EXPECT_EQ(keys, c.keys) << c.args.back();
  }
}

TEST_F(Program, PositionalWordsReachTheActionWithNoLimit) {
  EXPECT_FALSE(Exec({"get", "one", "two", "-"}).error);
  EXPECT_EQ(ran, (Strings{"one", "two", "-"}));
}

TEST_F(Program, ActionErrorIsReportedWithTheUsageBlock) {
  failWith = "get: boom";
  Outcome o = Exec({"get"});
  ASSERT_TRUE(o.error);
  EXPECT_EQ(o.error.message(), "get: boom");
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "Error: get: boom\n" + Usage(run) + "\n");
}

// atRoot tells whose usage block is expected: words before `get` are parsed against the root's
// flags, so "--bundle y get" is an unknown flag. Only the root has --version, "-hx" is read as the
// cluster h then x, and the é in "-\xc3\xa9" is reported whole.
TEST_F(Program, FlagErrorsStopBeforeTheActionAndShowThatCommandsUsage) {
  struct Case {
    Strings args;
    std::string message;
    bool atRoot;
  };
  const Case cases[] = {
      {{"get", "--version"}, "unknown flag: --version", false},
      {{"get", "--nope=1"}, "unknown flag: --nope", false},
      {{"get", "-v"}, "unknown shorthand flag: 'v' in -v", false},
      {{"get", "--format"}, "flag needs an argument: --format", false},
      {{"get", "--keys", "A\"B"},
       "invalid argument \"A\\\"B\" for \"--keys\" flag: parse error on line 1, column 2: bare "
       "\" in non-quoted-field",
       false},
      {{"get", "--keys", "ok", "--keys", "\"x"},
       "invalid argument \"\\\"x\" for \"--keys\" flag: parse error on line 1, column 3: "
       "extraneous or missing \" in quoted-field",
       false},
      {{"get", "--help=maybe"},
       "invalid argument \"maybe\" for \"-h, --help\" flag: expected true or false",
       false},
      {{"get", "--help", "--format"}, "flag needs an argument: --format", false},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", true},
      {{"-hx"}, "unknown shorthand flag: 'x' in -hx", true},
      {{"-\xc3\xa9"}, "unknown shorthand flag: '\xc3\xa9' in -\xc3\xa9", true},
      {{"---x"}, "bad flag syntax: ---x", true},
      {{"--=x"}, "bad flag syntax: --=x", true},
      {{"--format", "x"}, "unknown flag: --format", true},
      {{"--bundle", "y", "get"}, "unknown flag: --bundle", true},
      {{"-hx", "get"}, "unknown shorthand flag: 'x' in -hx", true},
  };
  for (const Case& c : cases) {
    ran.reset();
    Outcome o = Exec(c.args);
    ASSERT_TRUE(o.error) << c.message;
    EXPECT_EQ(o.error.message(), c.message);
    EXPECT_FALSE(ran.has_value()) << c.message;
    EXPECT_EQ(o.out, "");
    EXPECT_EQ(o.err, "Error: " + c.message + "\n" + Usage(c.atRoot ? root : run) + "\n");
  }
}

// Suggestions ignore case, accept prefixes ("g", "comp") and close spellings ("gte"), skip help
// and hidden commands, and list matches in sorted order (bash, fish, zsh for "bsh"). After "--"
// even "get" is a word that names no command.
TEST_F(Program, UnknownCommandsGetSuggestionsAndTheHint) {
  struct Case {
    Strings args;
    std::string word, suggestions, path = "prog";
  };
  const Case cases[] = {
      {{"gte"}, "gte", "\n\nDid you mean this?\n\tget\n"},
      {{"GET"}, "GET", "\n\nDid you mean this?\n\tget\n"},
      {{"comp"}, "comp", "\n\nDid you mean this?\n\tcompletion\n"},
      {{"g"}, "g", "\n\nDid you mean this?\n\tget\n"},
      {{"ge", "--bundle", "x"}, "ge", "\n\nDid you mean this?\n\tget\n"},
      {{"hepl"}, "hepl", ""},    // help is never suggested
      {{"secre"}, "secre", ""},  // nor hidden commands
      {{"xyzzy"}, "xyzzy", ""},
      {{"-"}, "-", ""},
      {{"--", "get"}, "get", "\n\nDid you mean this?\n\tget\n"},
      {{"--help", "gte"}, "gte", "\n\nDid you mean this?\n\tget\n"},
      {{"help", "gte"}, "gte", "\n\nDid you mean this?\n\tget\n"},
      {{"help", "nosuch"}, "nosuch", ""},
      {{"help", "secret"}, "secret", ""},
      {{"help", "get", "more"}, "more", "", "prog get"},
      {{"completion", "bsh"},
       "bsh",
       "\n\nDid you mean this?\n\tbash\n\tfish\n\tzsh\n",
       "prog completion"},
  };
  for (const Case& c : cases) {
    Outcome o = Exec(c.args);
    std::string message =
        "unknown command " + Quote(c.word) + " for " + Quote(c.path) + c.suggestions;
    ASSERT_TRUE(o.error) << c.word;
    EXPECT_EQ(o.error.message(), message);
    EXPECT_EQ(o.err, "Error: " + message + "\nRun '" + c.path + " --help' for usage.\n");
    EXPECT_EQ(o.out, "");
  }
}

// Help and version write only to out and never run the action. A refused flag value wins over
// --help, so `get --help --keys "bad` fails.
TEST_F(Program, HelpAndVersionGoToStandardOutputWithoutRunningTheAction) {
  AddDefaultCommands(root);
  struct Case {
    Strings args;
    std::string out;
  };
  const Case cases[] = {
      {{}, Help(root)},
      {{"--help"}, Help(root)},
      {{"-h"}, Help(root)},
      {{"help"}, Help(root)},
      {{"-vh"}, Help(root)},
      {{"get", "--help"}, Help(run)},
      {{"get", "-h", "extra"}, Help(run)},
      {{"--help", "get"}, Help(run)},
      {{"help", "get"}, Help(run)},
      {{"get", "--help", "--keys", "\"bad"}, ""},  // the refused value wins: see below
      {{"help", "completion", "fish"}, Help(*Find("completion").FindChild("fish"))},
      {{"completion"}, Help(Find("completion"))},
      {{"--version"}, "prog version v9.8.7\n"},
      {{"-v"}, "prog version v9.8.7\n"},
  };
  for (const Case& c : cases) {
    ran.reset();
    Outcome o = Exec(c.args);
    EXPECT_FALSE(ran.has_value());
    // An empty expected output marks the one case that must fail instead of printing.
    if (c.out.empty()) {
      EXPECT_TRUE(o.error);
      continue;
    }
    EXPECT_FALSE(o.error) << o.error.message();
    EXPECT_EQ(o.out, c.out);
    EXPECT_EQ(o.err, "");
  }
}

// Commands and flags are listed by name, not in the order they were added, and help is merged
// among them. A string default shows only when it is not empty, and blanks at the end of
// description lines are dropped.
TEST_F(Program, HelpTextsHaveTheirSectionsInOrder) {
  AddDefaultCommands(root);
  EXPECT_EQ(Help(root),
            "prog does things.\n"
            "\n"
            "Usage:\n"
            "  prog [command]\n"
            "\n"
            "Available Commands:\n"
            "  completion  Generate the autocompletion script for the specified shell\n"
            "  get         Get things\n"
            "  help        Help about any command\n"
            "\n"
            "Flags:\n"
            "  -h, --help      help for prog\n"
            "  -v, --version   version for prog\n"
            "\n"
            "Use \"prog [command] --help\" for more information about a command.\n");
  EXPECT_EQ(Help(run),
            "Get things from somewhere.\n"
            "\t\n"
            "Second paragraph.\n"
            "\n"
            "Usage:\n"
            "  prog get [flags]\n"
            "\n"
            "Flags:\n"
            "      --api-base string   API base URL (default \"http://localhost:8888\")\n"
            "      --bundle string     Bundle ID or name to get\n"
            "      --format string     Output format (default \"sh\")\n"
            "  -h, --help              help for get\n"
            "      --keys strings      Specific keys to get (comma-separated)\n"
            "      --write string      Write output to file\n");
}

// The bool flag carries no type word, its default prints as true, a list default prints as [x,y],
// and a string default goes through Quote.
TEST(Usage, ShowsDefaultsOfEveryKindQuoted) {
  Command c("c", "C");
  c.action = [](const Context&) { return Error(); };
  std::string s;
  Strings l;
  bool b;
  c.StringFlag(&s, "s", "a\"b", "text");
  c.StringsFlag(&l, "l", {"x", "y"}, "list");
  c.BoolFlag(&b, "b", true, "switch");
  EXPECT_EQ(Usage(c),
            "Usage:\n"
            "  c [flags]\n"
            "\n"
            "Flags:\n"
            "      --b           switch (default true)\n"
            "  -h, --help        help for c\n"
            "      --l strings   list (default [x,y])\n"
            "      --s string    text (default \"a\\\"b\")\n");
}

// The second run starts from the defaults, so the omitted --bundle is back to "" and --keys holds
// only "B", not "A" and "B".
TEST_F(Program, ParsingAgainStartsFromTheDefaults) {
  ASSERT_FALSE(Exec({"get", "--bundle", "x", "--keys", "A"}).error);
  ASSERT_FALSE(Exec({"get", "--keys", "B"}).error);
  EXPECT_EQ(bundle, "");
  EXPECT_EQ(keys, Strings{"B"});
}

// Parse already writes the flag variables, which is why `bundle` is "x" although the action never
// ran.
TEST_F(Program, ParseRunsNothing) {
  Invocation inv = Parse(root, {"get", "--bundle", "x", "w"});
  EXPECT_EQ(inv.failure, Invocation::Failure::kNone);
  EXPECT_EQ(inv.command, &run);
  EXPECT_EQ(inv.args, Strings{"w"});
  EXPECT_EQ(bundle, "x");
  EXPECT_FALSE(ran.has_value());
}

// Repeated flags appear once, in the order they were first given. An unknown shorthand has no long
// name, so flagName stays empty.
TEST_F(Program, ParseTellsWhichFlagsWereGivenAndWhatWasWrong) {
  Invocation given = Parse(root, {"get", "--keys", "A", "--bundle=x", "--keys", "B"});
  EXPECT_EQ(given.given, (Strings{"keys", "bundle"}));
  struct Case {
    Strings args;
    Invocation::FlagProblem problem;
    std::string flag;
  };
  const Case cases[] = {
      {{"get", "--nope"}, Invocation::FlagProblem::kUnknown, "nope"},
      {{"get", "-x"}, Invocation::FlagProblem::kUnknown, ""},
      {{"get", "--bundle"}, Invocation::FlagProblem::kNeedsValue, "bundle"},
      {{"get", "--help=maybe"}, Invocation::FlagProblem::kBadValue, "help"},
      {{"get", "--keys", "\"a"}, Invocation::FlagProblem::kBadValue, "keys"},
      {{"get", "---x"}, Invocation::FlagProblem::kSyntax, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    Invocation inv = Parse(root, c.args);
    EXPECT_EQ(inv.failure, Invocation::Failure::kFlag);
    EXPECT_EQ(inv.flagProblem, c.problem);
    EXPECT_EQ(inv.flagName, c.flag);
  }
  Invocation unknown = Parse(root, {"gte"});
  EXPECT_EQ(unknown.failure, Invocation::Failure::kUnknownCommand);
  EXPECT_EQ(unknown.unknownWord, "gte");
}

// With a default child, words that name no command go to `run`, even "get" after "--", while a
// named child such as `secret` still wins. Root-level flags like --bundle are parsed against
// `run`, and only help and version stay with the root.
TEST_F(Program, ADefaultChildTakesEveryWordThatNamesNoCommand) {
  root.defaultChild = &run;
  struct Case {
    Strings args;
    Command* command;
    Strings words;
  };
  const Case cases[] = {
      {{}, &run, {}},
      {{"a", "b"}, &run, {"a", "b"}},
      {{"--bundle", "x", "a"}, &run, {"a"}},
      {{"--", "get"}, &run, {"get"}},
      {{"get", "a"}, &run, {"a"}},
      {{"secret"}, &secret, {}},
      {{"--help"}, &root, {}},
      {{"-v"}, &root, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::PrintToString(c.args));
    Invocation inv = Parse(root, c.args);
    EXPECT_EQ(inv.failure, Invocation::Failure::kNone) << inv.error.message();
    EXPECT_EQ(inv.command, c.command);
    EXPECT_EQ(inv.args, c.words);
  }
  EXPECT_TRUE(Parse(root, {"--version"}).version);
}

TEST_F(Program, HiddenFlagsParseButNeverShow) {
  std::string quiet;
  run.StringFlag(&quiet, "quiet-mode", "", "not for people").hidden = true;
  EXPECT_EQ(Parse(root, {"get", "--quiet-mode=yes"}).failure, Invocation::Failure::kNone);
  EXPECT_EQ(quiet, "yes");
  EXPECT_EQ(Help(run).find("quiet-mode"), std::string::npos);
  // Completion of "--qu" must not reveal the hidden flag even though its name matches the prefix.
  EXPECT_EQ(Complete(root, {"get", "--qu"}, true).find("quiet-mode"), std::string::npos);
}

TEST_F(Program, HiddenCommandsNeverShowButStillRun) {
  AddDefaultCommands(root);
  for (const Command* c : {&root, &Find("completion")}) {
    EXPECT_EQ(Help(*c).find("secret"), std::string::npos);
    EXPECT_EQ(Help(*c).find("__complete"), std::string::npos);
  }
  EXPECT_EQ(Complete(root, {""}, true).find("secret"), std::string::npos);
  EXPECT_FALSE(Exec({"secret"}).error);
}

// Each script calls back through the request command matching its description setting, and each
// shell's help text shows its own load command.
TEST_F(Program, CompletionScriptsComeFromTheCompletionCommand) {
  for (const std::string& shell : CompletionShells()) {
    Outcome o = Exec({"completion", shell});
    ASSERT_FALSE(o.error);
    EXPECT_EQ(o.out, CompletionScript(shell, "prog", true));
    EXPECT_NE(o.out.find("__complete"), std::string::npos) << shell;
    o = Exec({"completion", shell, "--no-descriptions"});
    EXPECT_EQ(o.out, CompletionScript(shell, "prog", false));
    EXPECT_NE(o.out.find("__completeNoDesc"), std::string::npos) << shell;
    std::string help = Exec({"completion", shell, "--help"}).out;
    EXPECT_NE(help.find("prog completion " + shell), std::string::npos) << help;
  }
}

// ":0" means use the candidates, while ":1" asks the shell for file names (--write). A word
// starting with "-" offers long and one-letter names, a flag already given is not offered again
// except the list flag --keys, and "--format=." keeps its prefix in the answer. Nothing is offered
// after "--", under an unknown command, or under the hidden `secret`.
TEST_F(Program, CompletionRequestsAnswerWithCandidatesAndADirective) {
  struct Case {
    Strings words;
    std::string answer;
  };
  const Case cases[] = {
      {{""},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "get\tGet things\nhelp\tHelp about any command\n:0\n"},
      {{"g"}, "get\tGet things\n:0\n"},
      {{"x"}, ":0\n"},
      {{"nosuch", ""}, ":0\n"},
      {{"-"},
       "--help\thelp for prog\n-h\thelp for prog\n--version\tversion for prog\n"
       "-v\tversion for prog\n:0\n"},
      {{"get", "--f"}, "--format\tOutput format\n:0\n"},
      {{"get", "--format", ""}, "sh\tPOSIX shell\nfish\tfish shell\n.env\tdotenv\n:0\n"},
      {{"get", "--format", "f"}, "fish\tfish shell\n:0\n"},
      {{"get", "--format=."}, "--format=.env\tdotenv\n:0\n"},
      {{"get", "--format", "sh", "--f"}, ":0\n"},  // given already
      {{"get", "--keys", "A", "--k"}, "--keys\tSpecific keys to get (comma-separated)\n:0\n"},
      {{"get", "--write", ""}, ":1\n"},
      {{"get", "--write=out"}, ":1\n"},
      {{"get", "--bundle", ""}, ":0\n"},
      {{"get", "--", ""}, ":0\n"},
      {{"get", "--", "--f"}, ":0\n"},
      {{"--help", "get", "--b"}, "--bundle\tBundle ID or name to get\n:0\n"},
      {{"completion", ""},
       "bash\tGenerate the autocompletion script for bash\n"
       "fish\tGenerate the autocompletion script for fish\n"
       "powershell\tGenerate the autocompletion script for powershell\n"
       "zsh\tGenerate the autocompletion script for zsh\n:0\n"},
      {{"completion", "fish", "--"},
       "--help\thelp for fish\n"
       "--no-descriptions\tdisable completion descriptions\n:0\n"},
      {{"help", ""},
       "completion\tGenerate the autocompletion script for the specified shell\n"
       "get\tGet things\n:0\n"},
      {{"help", "completion", "b"}, "bash\tGenerate the autocompletion script for bash\n:0\n"},
      {{"secret", ""}, ":0\n"},
  };
  for (const Case& c : cases) EXPECT_EQ(Complete(root, c.words, true), c.answer) << c.words.back();
  EXPECT_EQ(Complete(root, {"get", "--format", ""}, false), "sh\nfish\n.env\n:0\n");
  // An empty word list is answered like a single empty word, here without descriptions.
  EXPECT_EQ(Complete(root, {}, false), "completion\nget\nhelp\n:0\n");
}

// Because the request command takes raw words, "--h" is completed rather than parsed as a flag of
// the request itself, and nothing reaches err.
TEST_F(Program, CompletionRequestIsAHiddenCommandTakingEveryWordAsIs) {
  Outcome o = Exec({"__complete", "get", "--format", ""});
  ASSERT_FALSE(o.error);
  EXPECT_EQ(o.out, "sh\tPOSIX shell\nfish\tfish shell\n.env\tdotenv\n:0\n");
  o = Exec({"__completeNoDesc", "--h"});
  EXPECT_EQ(o.out, "--help\n:0\n");
  EXPECT_EQ(o.err, "");
}

}  // namespace
}  // namespace tamrix::cli
