// The configuration file and the command tree, against the real tamrix-service binary: bad
// files stop it with the file and line, the administration commands use the file's data
// directory and public URL, check-config reports, --version answers.
#include <gtest/gtest.h>

#include <filesystem>
#include <string>
#include <vector>

#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;

// Runs the service with no default configuration file and HOME in the test's directory.
test::RunResult Service(const std::vector<std::string>& args, const fs::path& home) {
  // HOME points into the test's own directory, so any default data directory would be made under
  // it, which the first test checks for; XDG_STATE_HOME is given no value.
  test::RunOptions options;
  options.env = {{"TAMRIX_SERVICE_DEFAULT_CONFIG", ""},
                 {"HOME", home.string()},
                 {"XDG_STATE_HOME", std::nullopt}};
  return test::RunService(args, options);
}

TEST(ServiceConfig, ABadFileStopsEveryCommandNamingTheFileAndLine) {
  test::TempDir tmp;
  // One bad file, each command it is run with, and the error expected from it.
  struct Case {
    std::string what;
    std::string text;
    // Searched for as the text after ": " plus the file's path plus ":", so it begins with the
    // line number, or with line and column for a file that does not parse, as in "1:10: ".
    std::string message;  // after "PATH:"
  };
  const Case cases[] = {
      {"an unknown key", "listen = \"127.0.0.1:0\"\n\nintreval = 5\n",
       "3: unknown key \"intreval\" (did you mean interval?)"},
      {"a key of no flag", "port = 8888\n", "1: unknown key \"port\""},
      {"a table", "[listen]\nhost = \"x\"\n", "1: listen wants a string, not a table"},
      {"a string for a number", "interval = \"5\"\n", "1: interval wants an integer, not a string"},
      {"a number for a string", "\n listen = 8888\n", "2: listen wants a string, not an integer"},
      {"a string for a list", "trusted_proxy = \"10.0.0.1\"\n",
       "1: trusted_proxy wants an array of strings, not a string"},
      {"a list of numbers", "allow_host = [1]\n",
       "1: allow_host wants an array of strings, not an array holding an integer"},
      {"a fraction", "expires = 1.5\n",
       "1: expires wants an integer, not a number with a fraction"},
      {"a value out of range", "max_hold = 31\n",
       "1: max_hold wants whole seconds from 1 to 30, not \"31\""},
      {"a bad public URL", "public_url = \"https://x/path\"\n",
       "1: public_url wants http://HOST[:PORT] or https://HOST[:PORT], not \"https://x/path\""},
      {"no TOML", "listen = \n", "1:10: "},
      {"a flag-only setting", "auto_approve = true\n", "1: unknown key \"auto_approve\""},
  };
  // Each case rewrites the same config.toml, so no earlier case's text can leak into a later one.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const fs::path file = tmp.Write("config.toml", c.text);
    // A serve with a bundle and three administration commands: every one must refuse the file with
    // status 2, an empty stdout and the same located message.
    for (const std::vector<std::string>& command :
         {std::vector<std::string>{"--config", file.string(), "a.env"},
          {"check-config", "--config", file.string()},
          {"audit", "--config", file.string()},
          {"approver", "invite", "alice", "--all-bundles", "--config", file.string()}}) {
      test::RunResult r = Service(command, tmp.path());
      EXPECT_EQ(r.status, 2) << r.err;
      EXPECT_NE(r.err.find(": " + file.string() + ":" + c.message), std::string::npos)
          << command[0] << ": " << r.err;
      EXPECT_EQ(r.out, "");
    }
  }
  // With HOME in tmp, a command that went past the bad file and made its default data directory
  // would leave a .local directory here.
  EXPECT_FALSE(fs::exists(tmp.path() / ".local")) << "a refused command made the data directory";
}

// The relative data path ends up under tmp, where the file is, and the invite link is built from
// public_url.
TEST(ServiceConfig, TheAdministrationCommandsUseTheFilesDataAndPublicUrl) {
  test::TempDir tmp;
  const fs::path file = tmp.Write("config.toml",
                                  "data = \"state\"\n"
                                  "public_url = \"https://approve.example.org/\"\n");
  test::RunResult invite = Service(
      {"approver", "invite", "alice", "--bundles", "prod", "--config", file.string()}, tmp.path());
  ASSERT_EQ(invite.status, 0) << invite.err;
  // The link begins on its own line, and the file's trailing slash is not doubled before /enroll/.
  EXPECT_NE(invite.out.find("\nhttps://approve.example.org/enroll/"), std::string::npos)
      << invite.out;
  // The invite made the database in the file's data directory.
  EXPECT_TRUE(fs::exists(tmp.path() / "state" / "tamrix-service.db"));

  test::RunResult list = Service({"approver", "list", "--config", file.string()}, tmp.path());
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\nalice "), std::string::npos) << list.out;
  // A flag wins over the file.
  const fs::path other_dir = tmp.path() / "other";
  // The --data flag replaces the file's data, so the list fails at run time (status 1, not the
  // usage status 2) on a directory that was never made.
  test::RunResult other = Service(
      {"approver", "list", "--config", file.string(), "--data", other_dir.string()}, tmp.path());
  EXPECT_EQ(other.status, 1);
  EXPECT_NE(other.err.find("data directory " + other_dir.string() + " does not exist"),
            std::string::npos)
      << other.err;

  // Without public_url, the link is the service's own address for the file's listen and TLS.
  const fs::path tls = tmp.Write("tls.toml",
                                 "data = \"state\"\nlisten = \"0.0.0.0:8443\"\n"
                                 "tls_cert = \"c.pem\"\ntls_key = \"k.pem\"\n");
  // The file's TLS settings make the scheme https and its listen address gives host and port, even
  // though c.pem and k.pem do not exist.
  test::RunResult own =
      Service({"approver", "invite", "bob", "--all-bundles", "--config", tls.string()}, tmp.path());
  ASSERT_EQ(own.status, 0) << own.err;
  EXPECT_NE(own.out.find("\nhttps://0.0.0.0:8443/enroll/"), std::string::npos) << own.out;

  test::RunResult audit = Service({"audit", "--config", file.string()}, tmp.path());
  ASSERT_EQ(audit.status, 0) << audit.err;
  // The audit of the file's data directory shows the invite made above.
  EXPECT_NE(audit.out.find("  invited  "), std::string::npos) << audit.out;
}

// check-config prints each setting with its source (file, flag or default), then every path it
// checks, either readable or still to be made.
TEST(ServiceConfig, CheckConfigShowsEachSettingsSourceAndTheFiles) {
  test::TempDir tmp;
  const fs::path bundle = tmp.Write("team.env", "A=1\n");
  const fs::path file = tmp.Write("config.toml",
                                  "interval = 7\n"
                                  "bundles = [\"team.env\"]\n"
                                  "data = \"state\"\n");
  test::RunResult ok =
      Service({"check-config", "--config", file.string(), "--expires", "60"}, tmp.path());
  EXPECT_EQ(ok.status, 0) << ok.out << ok.err;
  // The bundle's relative name in the file comes back as the full path beside the file, and
  // expires shows the --expires flag's 60 over the default.
  for (const std::string& line : std::vector<std::string>{
           "interval = 7  # file\n", "expires = 60  # flag\n", "max_hold = 30  # default\n",
           "listen = \"127.0.0.1:8888\"  # default\n",
           "public_url = \"http://localhost:8888\"  # default\n",
           "bundles = [\"" + bundle.string() + "\"]  # file\n",
           "# tls_cert is not set  # default\n", "readable: config " + file.string() + "\n",
           "readable: bundles " + bundle.string() + "\n",
           "to be made: data " + (tmp.path() / "state").string() + "\n"})
    EXPECT_NE(ok.out.find(line), std::string::npos) << line << " not in:\n" << ok.out;

  test::RunResult missing =
      Service({"check-config", "--config", file.string(), "--tls-cert",
               (tmp.path() / "gone.pem").string(), "--tls-key", bundle.string()},
              tmp.path());
  // An unreadable file that is named gives status 1 and a report on stdout. The key here is the
  // bundle file, which exists, so only tls_cert is reported.
  EXPECT_EQ(missing.status, 1) << missing.out << missing.err;
  EXPECT_NE(missing.out.find("not readable: tls_cert " + (tmp.path() / "gone.pem").string() +
                             ": no such file or directory\n"),
            std::string::npos)
      << missing.out;
}

TEST(ServiceConfig, VersionHelpAndTheBareInvocation) {
  test::TempDir tmp;
  test::RunResult v = Service({"--version"}, tmp.path());
  EXPECT_EQ(v.status, 0);
  // TAMRIX_VERSION is a string literal joined to the expected text at compile time.
  EXPECT_EQ(v.out, "tamrix-service " TAMRIX_VERSION "\n");

  test::RunResult help = Service({"--help"}, tmp.path());
  EXPECT_EQ(help.status, 0);
  for (const char* command : {"\n  serve ", "\n  check-config ", "\n  audit ", "\n  approver "})
    EXPECT_NE(help.out.find(command), std::string::npos) << command << " not in:\n" << help.out;
  test::RunResult serve_help = Service({"serve", "--help"}, tmp.path());
  // The serve help lists the per-client limit and does not mention auto-approve.
  EXPECT_NE(serve_help.out.find("--max-open-per-client string"), std::string::npos)
      << serve_help.out;
  EXPECT_EQ(serve_help.out.find("auto-approve"), std::string::npos) << serve_help.out;

  // Bare or with serve, the same settings; no bundle is a usage error.
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{}, {"serve"}, {"--listen", "127.0.0.1:0"}}) {
    // With no .env file, the bare call, serve and a listen flag alone all stop with the same usage
    // error.
    test::RunResult r = Service(args, tmp.path());
    EXPECT_EQ(r.status, 2);
    // rfind with start 0 equals 0 only when the expected text is a prefix of stderr, so the error
    // must come first, followed by the serve usage.
    EXPECT_EQ(r.err.rfind("tamrix-service: no bundle given: name at least one .env file\n\n"
                          "Usage:\n  tamrix-service serve ",
                          0),
              0u)
        << r.err;
  }
  // An unknown flag stops the call with status 2 even when a bundle is given.
  test::RunResult unknown = Service({"--port", "1", "a.env"}, tmp.path());
  EXPECT_EQ(unknown.status, 2);
  EXPECT_EQ(unknown.err.rfind("tamrix-service: unknown flag --port\n", 0), 0u) << unknown.err;
}

}  // namespace
}  // namespace tamrix
