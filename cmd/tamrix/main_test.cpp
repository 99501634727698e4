// The tamrix binary's command line: help, version, failures and exit statuses, and its shell
// completion driven through real shells. Nothing here runs get's action.

#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <sstream>

#include "tests/support/support.hpp"

namespace tamrix::test {
namespace {

using Strings = std::vector<std::string>;

const std::string kRootHelp =
    "tamrix delivers environment variables securely to your shell via device-approval flow.\n"
    "\n"
    "Usage:\n"
    "  tamrix [command]\n"
    "\n"
    "Available Commands:\n"
    "  completion  Generate the autocompletion script for the specified shell\n"
    "  get         Get environment variables\n"
    "  help        Help about any command\n"
    "\n"
    "Flags:\n"
    "  -h, --help      help for tamrix\n"
    "  -v, --version   version for tamrix\n"
    "\n"
    "Use \"tamrix [command] --help\" for more information about a command.\n";

const std::string kRootUsage = kRootHelp.substr(kRootHelp.find("Usage:"));

const std::string kGetUsage =
    "Usage:\n"
    "  tamrix get [flags]\n"
    "\n"
    "Flags:\n"
    "      --api-base string   API base URL (default \"http://localhost:8888\")\n"
    "      --bundle string     Bundle ID or name to get\n"
    "      --format string     Output format: sh, fish, or .env (default \"sh\")\n"
    "  -h, --help              help for get\n"
    "      --keys strings      Specific keys to get (comma-separated)\n"
    "      --write string      Write output to file instead of stdout (implies --format .env)\n";

const std::string kGetHelp =
    "Get environment variables from the approval service.\n"
    "\t\n"
    "The CLI will display a URL and QR code for approval in your browser.\n"
    "After approval, the variables will be output in the specified format.\n"
    "\n" +
    kGetUsage;

RunResult Tamrix(const Strings& args, RunOptions options = {}) {
  Strings argv = {TamrixBinary().string()};
  argv.insert(argv.end(), args.begin(), args.end());
  return tamrix::test::Run(argv, options);
}

TEST(Tamrix, HelpAndVersionPrintToStandardOutputAndSucceed) {
  struct Case {
    Strings args;
    std::string out;
  };
  const Case cases[] = {
      {{}, kRootHelp},
      {{"--help"}, kRootHelp},
      {{"-h"}, kRootHelp},
      {{"help"}, kRootHelp},
      {{"get", "--help"}, kGetHelp},
      {{"get", "-h"}, kGetHelp},
      {{"help", "get"}, kGetHelp},
      {{"get", "one", "--help", "two"}, kGetHelp},
      {{"--version"}, "tamrix version " TAMRIX_VERSION "\n"},
      {{"-v"}, "tamrix version " TAMRIX_VERSION "\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Tamrix(c.args);
    std::string what = c.args.empty() ? "(no words)" : c.args[0];
    EXPECT_EQ(r.status, 0) << what;
    EXPECT_EQ(r.out, c.out) << what;
    EXPECT_EQ(r.err, "") << what;
  }
}

TEST(Tamrix, FlagErrorsShowTheUsageThenMainsLineAndExitOne) {
  struct Case {
    Strings args;
    std::string message;
    const std::string& usage;
  };
  const Case cases[] = {
      {{"get", "--version"}, "unknown flag: --version", kGetUsage},
      {{"get", "-v"}, "unknown shorthand flag: 'v' in -v", kGetUsage},
      {{"get", "--format"}, "flag needs an argument: --format", kGetUsage},
      {{"get", "--bundle", "x", "--format"}, "flag needs an argument: --format", kGetUsage},
      {{"get", "--keys", "A\"B"},
       "invalid argument \"A\\\"B\" for \"--keys\" flag: parse error on line 1, column 2: bare "
       "\" in non-quoted-field",
       kGetUsage},
      {{"get", "--keys", "\"A\"B"},
       "invalid argument \"\\\"A\\\"B\" for \"--keys\" flag: parse error on line 1, column 3: "
       "extraneous or missing \" in quoted-field",
       kGetUsage},
      {{"-x"}, "unknown shorthand flag: 'x' in -x", kRootUsage},
      {{"-hx"}, "unknown shorthand flag: 'x' in -hx", kRootUsage},
      {{"---x"}, "bad flag syntax: ---x", kRootUsage},
      {{"get", "---x"}, "bad flag syntax: ---x", kGetUsage},
      {{"--format", "sh", "get"}, "unknown flag: --format", kRootUsage},
  };
  for (const Case& c : cases) {
    RunResult r = Tamrix(c.args);
    EXPECT_EQ(r.status, 1) << c.message;
    EXPECT_EQ(r.out, "") << c.message;
    EXPECT_EQ(r.err, "Error: " + c.message + "\n" + c.usage + "\n" + "Error: " + c.message + "\n");
  }
}

TEST(Tamrix, UnknownCommandsGetTheHintAndSuggestions) {
  struct Case {
    Strings args;
    std::string message, path = "tamrix";
  };
  const Case cases[] = {
      {{"gte"}, "unknown command \"gte\" for \"tamrix\"\n\nDid you mean this?\n\tget\n"},
      {{"Get"}, "unknown command \"Get\" for \"tamrix\"\n\nDid you mean this?\n\tget\n"},
      {{"complet"},
       "unknown command \"complet\" for \"tamrix\"\n\nDid you mean this?\n\tcompletion\n"},
      {{"nosuch"}, "unknown command \"nosuch\" for \"tamrix\""},
      {{"-"}, "unknown command \"-\" for \"tamrix\""},
      {{"help", "nosuch"}, "unknown command \"nosuch\" for \"tamrix\""},
      {{"help", "gte"}, "unknown command \"gte\" for \"tamrix\"\n\nDid you mean this?\n\tget\n"},
      {{"help", "__complete"}, "unknown command \"__complete\" for \"tamrix\""},
      {{"completion", "fsh"},
       "unknown command \"fsh\" for \"tamrix completion\"\n\nDid you mean this?\n\tbash\n"
       "\tfish\n\tzsh\n",
       "tamrix completion"},
  };
  for (const Case& c : cases) {
    RunResult r = Tamrix(c.args);
    EXPECT_EQ(r.status, 1) << c.args.back();
    EXPECT_EQ(r.out, "") << c.args.back();
    EXPECT_EQ(r.err, "Error: " + c.message + "\nRun '" + c.path + " --help' for usage.\n" +
                         "Error: " + c.message + "\n");
  }
}

TEST(Tamrix, CompletionCommandsSayHowToLoadTheirScripts) {
  struct Case {
    std::string shell, load;
  };
  const Case cases[] = {
      {"bash", "\tsource <(tamrix completion bash)\n"},
      {"zsh", "\tsource <(tamrix completion zsh)\n"},
      {"fish", "\ttamrix completion fish | source\n"},
      {"powershell", "\ttamrix completion powershell | Out-String | Invoke-Expression\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Tamrix({"completion", c.shell, "--help"});
    EXPECT_EQ(r.status, 0);
    EXPECT_TRUE(r.out.starts_with("Generate the autocompletion script for " + c.shell + ".\n"));
    EXPECT_NE(r.out.find(c.load), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("      --no-descriptions   disable completion descriptions\n"),
              std::string::npos);
    RunResult script = Tamrix({"completion", c.shell});
    EXPECT_EQ(script.status, 0);
    EXPECT_TRUE(script.out.starts_with("# ") || script.out.starts_with("#compdef tamrix"));
  }
  RunResult r = Tamrix({"completion"});
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(r.out.find("  bash        Generate the autocompletion script for bash\n"),
            std::string::npos);
}

TEST(Tamrix, HelpVersionAndCompletionNeverTouchTheNetwork) {
  // A listening socket that every address and proxy points at: nothing may connect to it.
  int listener = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(listen(listener, 16), 0);
  socklen_t len = sizeof addr;
  getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
  std::string url = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));

  RunOptions options;
  for (const char* var : {"http_proxy", "https_proxy", "HTTPS_PROXY", "ALL_PROXY", "all_proxy"})
    options.env[var] = url;
  options.env["no_proxy"] = std::nullopt;
  options.env["NO_PROXY"] = std::nullopt;
  const Strings cases[] = {
      {},
      {"--version"},
      {"help", "get"},
      {"get", "--api-base", url, "--help"},
      {"get", "--api-base", url, "--version"},
      {"get", "--api-base", url, "--keys", "\"bad"},
      {"get", "--api-base", url, "--format"},
      {"completion", "bash"},
      {"__complete", "get", "--api-base", url, "--format", ""},
  };
  for (const Strings& args : cases) Tamrix(args, options);
  int accepted = accept(listener, nullptr, nullptr);
  int error = errno;
  EXPECT_LT(accepted, 0) << "something connected";
  EXPECT_TRUE(error == EAGAIN || error == EWOULDBLOCK) << error;
  close(listener);
}

// Runs a shell (argv) with the tamrix under test first on PATH, in `dir`.
RunResult InShell(Strings argv, const TempDir& dir) {
  RunOptions options;
  options.env["PATH"] = std::filesystem::absolute(TamrixBinary()).parent_path().string() + ":" +
                        (std::getenv("PATH") ? std::getenv("PATH") : "/usr/bin:/bin");
  options.env["HOME"] = dir.path().string();
  options.env["XDG_CONFIG_HOME"] = (dir.path() / ".config").string();
  options.env["XDG_DATA_HOME"] = (dir.path() / ".local").string();
  options.env["COLUMNS"] = std::nullopt;
  options.cwd = dir.path();
  options.timeout = std::chrono::seconds(20);
  return tamrix::test::Run(argv, options);
}

// Splits the shells' answers, one case per block ending in a line "--".
std::vector<Strings> Blocks(const std::string& out) {
  std::vector<Strings> blocks(1);
  std::istringstream in(out);
  std::string line;
  while (std::getline(in, line)) {
    if (line == "--") {
      blocks.emplace_back();
    } else {
      blocks.back().push_back(line);
    }
  }
  blocks.pop_back();
  return blocks;
}

std::string SingleQuoted(const std::string& s) {
  std::string out = "'";
  for (char c : s) out += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return out + "'";
}

struct FilesFixture {
  TempDir dir;
  FilesFixture() {
    dir.Write("out.env", "");
    dir.Write("other", "");
    dir.Write("zeta", "");
  }
};

TEST(Completion, BashCompletesThroughTheLoadedScript) {
  if (!HaveProgram("bash")) GTEST_SKIP() << "no bash";
  FilesFixture files;
  struct Case {
    std::string line;
    Strings words;  // as bash splits the line, at COMP_WORDBREAKS too
    Strings reply;
    bool descriptions = true;
  };
  const Case cases[] = {
      {"tamrix ",
       {"tamrix", ""},
       {"completion  (Generate the autocompletion script for the specified shell)",
        "get         (Get environment variables)", "help        (Help about any command)"}},
      {"tamrix g", {"tamrix", "g"}, {"get"}},
      {"tamrix get --fo", {"tamrix", "get", "--fo"}, {"--format"}},
      {"tamrix get --format ",
       {"tamrix", "get", "--format", ""},
       {"sh    (POSIX shell export lines)", "fish  (fish set -x lines)", ".env  (dotenv lines)"}},
      {"tamrix get --format ", {"tamrix", "get", "--format", ""}, {"sh", "fish", ".env"}, false},
      {"tamrix get --format=",
       {"tamrix", "get", "--format", "="},
       {"sh    (POSIX shell export lines)", "fish  (fish set -x lines)", ".env  (dotenv lines)"}},
      {"tamrix get --format=f", {"tamrix", "get", "--format", "=", "f"}, {"fish"}},
      {"tamrix get --format sh --k", {"tamrix", "get", "--format", "sh", "--k"}, {"--keys"}},
      {"tamrix get --format=sh --f", {"tamrix", "get", "--format", "=", "sh", "--f"}, {}},
      {"tamrix get --write o", {"tamrix", "get", "--write", "o"}, {"other", "out.env"}},
      {"tamrix get --write=z", {"tamrix", "get", "--write", "=", "z"}, {"zeta"}},
      {"tamrix get --bundle ", {"tamrix", "get", "--bundle", ""}, {}},
      {"tamrix completion z", {"tamrix", "completion", "z"}, {"zsh"}},
      {"tamrix completion ",
       {"tamrix", "completion", ""},
       {"bash", "fish", "powershell", "zsh"},
       false},
      {"tamrix help com", {"tamrix", "help", "com"}, {"completion"}},
      {"tamrix __comp", {"tamrix", "__comp"}, {}},
  };
  std::string script;
  for (bool descriptions : {true, false}) {
    script += descriptions ? "source <(tamrix completion bash)\n"
                           : "source <(tamrix completion bash --no-descriptions)\n";
    for (const Case& c : cases) {
      if (c.descriptions != descriptions) continue;
      script += "COMP_LINE=" + SingleQuoted(c.line) + "; COMP_POINT=${#COMP_LINE}; COMP_WORDS=(";
      for (const std::string& w : c.words) script += SingleQuoted(w) + " ";
      script += "); COMP_CWORD=" + std::to_string(c.words.size() - 1) +
                "; COMPREPLY=(); __tamrix_complete; printf '%s\\n' \"${COMPREPLY[@]}\" | sort; "
                "echo --\n";
    }
  }
  RunResult r = InShell({"bash", "--norc", "--noprofile", "-c", script}, files.dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Strings> blocks = Blocks(r.out);
  size_t at = 0;
  for (bool descriptions : {true, false}) {
    for (const Case& c : cases) {
      if (c.descriptions != descriptions) continue;
      ASSERT_LT(at, blocks.size()) << r.out << r.err;
      Strings want = c.reply;
      std::sort(want.begin(), want.end());
      if (want.empty()) want = {""};  // printf prints one empty line for no reply
      EXPECT_EQ(blocks[at++], want) << c.line;
    }
  }
}

TEST(Completion, FishCompletesThroughTheLoadedScript) {
  if (!HaveProgram("fish")) GTEST_SKIP() << "no fish";
  FilesFixture files;
  struct Case {
    std::string line;
    Strings candidates;
  };
  const Case cases[] = {
      {"tamrix ",
       {"completion\tGenerate the autocompletion script for the specified shell",
        "get\tGet environment variables", "help\tHelp about any command"}},
      {"tamrix get --fo", {"--format\tOutput format: sh, fish, or .env"}},
      // fish itself hides candidates that begin with a dot until the word does.
      {"tamrix get --format ", {"fish\tfish set -x lines", "sh\tPOSIX shell export lines"}},
      {"tamrix get --format .", {".env\tdotenv lines"}},
      {"tamrix get --format=f", {"--format=fish\tfish set -x lines"}},
      {"tamrix get --write o", {"other", "out.env"}},
      {"tamrix get --write=z", {"--write=zeta"}},
      {"tamrix completion p", {"powershell\tGenerate the autocompletion script for powershell"}},
      {"tamrix help g", {"get\tGet environment variables"}},
      {"tamrix get --keys A --",
       {"--api-base\tAPI base URL", "--bundle\tBundle ID or name to get",
        "--format\tOutput format: sh, fish, or .env", "--help\thelp for get",
        "--keys\tSpecific keys to get (comma-separated)",
        "--write\tWrite output to file instead of stdout (implies "
        "--format .env)"}},
  };
  std::string script = "tamrix completion fish | source\n";
  for (const Case& c : cases)
    script += "complete -C " + SingleQuoted(c.line) + " | sort; printf '%s\\n' --\n";
  script +=
      "tamrix completion fish --no-descriptions | source\n"
      "complete -C 'tamrix get --format s'; printf '%s\\n' --\n";
  RunResult r = InShell({"fish", "--no-config", "-c", script}, files.dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Strings> blocks = Blocks(r.out);
  ASSERT_EQ(blocks.size(), std::size(cases) + 1) << r.out << r.err;
  for (size_t i = 0; i < std::size(cases); ++i) {
    Strings want = cases[i].candidates;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(blocks[i], want) << cases[i].line;
  }
  EXPECT_EQ(blocks.back(), Strings{"sh"});
}

// Drives an interactive zsh on a pseudo-terminal: loads the script after compinit, types
// each line and a tab, and reports what the completion system was given to offer (values,
// and the display strings that carry the descriptions). A key bound to "finish" ends each
// line, so every read stops by itself.
constexpr char kZshDriver[] = R"ZSH(
zmodload zsh/zpty || exit 2
zpty z zsh -f -i
zpty -w z 'PROMPT=; RPROMPT=; autoload -U compinit; compinit -u -D'
zpty -w z 'source <(tamrix completion zsh)'
zpty -w z 'compadd() {
  local -a hits
  builtin compadd -A hits "$@"
  local h i=${@[(i)-d]}
  for h in "${hits[@]}"; do print -r -- "HIT""::$h::"; done
  if (( i < $# )); then for h in "${(@P)${@[i+1]}}"; do print -r -- "HIT""::d=$h::"; done; fi
  builtin compadd "$@"
}'
zpty -w z 'finish() { print -r -- "<<""END>>"; zle kill-whole-line; }; zle -N finish; bindkey "^X" finish'
local typed line
for typed in "$@"; do
  # A word starting with "!" is a command to run first, not a line to complete.
  if [[ $typed == '!'* ]]; then
    zpty -w z "${typed#!}"
    continue
  fi
  zpty -n -w z "$typed"$'\t\C-x'
  while zpty -r z line; do
    [[ $line == *'<<END>>'* ]] && break
    while [[ $line == *HIT::*::* ]]; do
      line=${line#*HIT::}
      print -r -- "${line%%::*}"
      line=${line#*::}
    done
  done | sort -u
  print -r -- --
done
zpty -d z
)ZSH";

TEST(Completion, ZshCompletesThroughTheLoadedScript) {
  if (!HaveProgram("zsh")) GTEST_SKIP() << "no zsh";
  FilesFixture files;
  struct Case {
    std::string line;
    Strings offered;
  };
  const Case cases[] = {
      {"tamrix ",
       {"completion", "d=completion  -- Generate the autocompletion script for the specified shell",
        "d=get         -- Get environment variables", "d=help        -- Help about any command",
        "get", "help"}},
      {"tamrix get --fo", {"--format", "d=--format  -- Output format: sh, fish, or .env"}},
      {"tamrix get --format ",
       {".env", "d=.env  -- dotenv lines", "d=fish  -- fish set -x lines",
        "d=sh    -- POSIX shell export lines", "fish", "sh"}},
      {"tamrix get --format=f", {"--format=fish", "d=--format=fish  -- fish set -x lines"}},
      {"tamrix get --write o", {"other", "out.env"}},
      {"tamrix get --write=z", {"zeta"}},
      {"tamrix completion p",
       {"d=powershell  -- Generate the autocompletion script for powershell", "powershell"}},
      {"tamrix get --bundle ", {}},
  };
  Strings argv = {"zsh", "-f", "-c", kZshDriver, "zsh"};
  for (const Case& c : cases) argv.push_back(c.line);
  argv.push_back("!source <(tamrix completion zsh --no-descriptions)");
  argv.push_back("tamrix get --format ");
  RunResult r = InShell(argv, files.dir);
  ASSERT_EQ(r.status, 0) << r.err;
  std::vector<Strings> blocks = Blocks(r.out);
  ASSERT_EQ(blocks.size(), std::size(cases) + 1) << r.out << r.err;
  for (size_t i = 0; i < std::size(cases); ++i)
    EXPECT_EQ(blocks[i], cases[i].offered) << cases[i].line;
  EXPECT_EQ(blocks.back(), (Strings{".env", "d=.env", "d=fish", "d=sh", "fish", "sh"}));
}

TEST(Completion, ScriptsAreValidShellSyntax) {
  struct Case {
    std::string shell;
    Strings check;
  };
  const Case cases[] = {
      {"bash", {"bash", "-n"}},
      {"zsh", {"zsh", "-n"}},
      {"fish", {"fish", "--no-execute"}},
  };
  TempDir dir;
  for (const Case& c : cases) {
    if (!HaveProgram(c.check[0])) continue;
    for (const char* extra : {"", "--no-descriptions"}) {
      Strings args = {"completion", c.shell};
      if (*extra) args.push_back(extra);
      std::filesystem::path file = dir.Write(c.shell + "-script", Tamrix(args).out);
      Strings argv = c.check;
      argv.push_back(file.string());
      RunResult r = tamrix::test::Run(argv);
      EXPECT_EQ(r.status, 0) << c.shell << extra << ": " << r.err;
    }
  }
}

}  // namespace
}  // namespace tamrix::test
