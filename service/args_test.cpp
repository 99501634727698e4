// The settings' table: flag beats file beats default, and the mistakes of either place.
#include "service/args.hpp"

#include <gtest/gtest.h>

#include <map>

#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

Environment NoDefaultFile() {
  return [](const std::string& name) -> std::optional<std::string> {
    if (name == "TAMRIX_SERVICE_DEFAULT_CONFIG") return std::string();
    return std::nullopt;
  };
}

// Parses `argv` as the serve command does and resolves the settings.
Result<Args> Resolve(const std::vector<std::string>& argv,
                     const Environment& env = NoDefaultFile()) {
  cli::Command command("serve", "");
  FlagValues flags;
  flags.Register(command, ServeFlagNames());
  command.action = [](const cli::Context&) { return Error(); };
  cli::Invocation inv = cli::Parse(command, argv);
  if (inv.failure != cli::Invocation::Failure::kNone) return inv.error;
  return ResolveArgs(flags, inv.given, inv.args, env);
}

ShownSetting Shown(const Args& a, const std::string& key) {
  for (const ShownSetting& s : a.shown)
    if (s.key == key) return s;
  ADD_FAILURE() << key << " not shown";
  return {};
}

TEST(ServiceSettings, AFlagBeatsTheFileAndTheFileBeatsTheDefault) {
  test::TempDir tmp;
  const std::string config = tmp.Write("config.toml",
                                       "# the service\n"
                                       "listen = \"0.0.0.0:9000\"\n"
                                       "interval = 7\n"
                                       "trusted_proxy = [\"10.0.0.0/8\", \"fd00::/8\"]\n"
                                       "require_passkeys = true\n"
                                       "bundles = [\"team.env\", \"/srv/b\"]\n"
                                       "tls_cert = \"cert.pem\"\n")
                                 .string();
  struct Case {
    std::string what;
    std::vector<std::string> argv;
    std::string key;
    std::string value;  // as check-config shows it
    Source source;
  };
  const std::string dir = tmp.path().string();
  const Case cases[] = {
      {"default", {}, "expires", "300", Source::kDefault},
      {"default with a file", {"--config", config}, "max_hold", "30", Source::kDefault},
      {"file", {"--config", config}, "listen", "\"0.0.0.0:9000\"", Source::kFile},
      {"flag", {"--interval", "2"}, "interval", "2", Source::kFlag},
      {"flag over file", {"--config", config, "--interval=3"}, "interval", "3", Source::kFlag},
      {"flag over file, before --config",
       {"--interval=3", "--config", config},
       "interval",
       "3",
       Source::kFlag},
      {"list from the file",
       {"--config", config},
       "trusted_proxy",
       "[\"10.0.0.0/8\", \"fd00::/8\"]",
       Source::kFile},
      {"a list flag replaces the file's list",
       {"--config", config, "--trusted-proxy", "127.0.0.1"},
       "trusted_proxy",
       "[\"127.0.0.1\"]",
       Source::kFlag},
      {"switch from the file", {"--config", config}, "require_passkeys", "true", Source::kFile},
      {"switch turned off by a flag",
       {"--config", config, "--require-passkeys=false"},
       "require_passkeys",
       "false",
       Source::kFlag},
      {"relative paths in the file are the file's neighbours",
       {"--config", config},
       "tls_cert",
       "\"" + dir + "/cert.pem\"",
       Source::kFile},
      {"bundles from the file",
       {"--config", config},
       "bundles",
       "[\"" + dir + "/team.env\", \"/srv/b\"]",
       Source::kFile},
      {"bundles on the command line win",
       {"--config", config, "a.env"},
       "bundles",
       "[\"a.env\"]",
       Source::kFlag},
      {"not set", {}, "tls_key", "", Source::kDefault},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    Result<Args> a = Resolve(c.argv);
    ASSERT_TRUE(a.ok()) << a.error().message();
    ShownSetting s = Shown(*a, c.key);
    EXPECT_EQ(s.value, c.value);
    EXPECT_EQ(s.source, c.source);
  }

  Result<Args> a = Resolve({"--config", config, "--listen", "[::1]:0", "--expires=60"});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->options.host, "::1");
  EXPECT_EQ(a->options.port, 0);
  EXPECT_EQ(a->options.interval, 7);
  EXPECT_EQ(a->options.expires, 60);
  EXPECT_TRUE(a->options.require_passkeys);
  ASSERT_EQ(a->options.trusted_proxies.size(), 2u);
  EXPECT_EQ(a->options.trusted_proxies[1].bits, 8);
  EXPECT_EQ(a->config, config);

  EXPECT_EQ(a->options.metrics_host, "");  // no metrics listener unless asked
  Result<Args> m = Resolve({"--metrics-listen", "127.0.0.1:9464"});
  ASSERT_TRUE(m.ok()) << m.error().message();
  EXPECT_EQ(m->options.metrics_host, "127.0.0.1");
  EXPECT_EQ(m->options.metrics_port, 9464);
  EXPECT_EQ(m->options.port, 8888);  // the public listener as it was
}

TEST(ServiceSettings, ADatabaseFlagReplacesTheFilesDataDirectoryAndTheOtherWayRound) {
  test::TempDir tmp;
  const std::string with_data = tmp.Write("data.toml", "data = \"/var/lib/x\"\n").string();
  const std::string with_db =
      tmp.Write("db.toml", "database = \"postgresql://u@127.0.0.1/db\"\n").string();
  Result<Args> a = Resolve({"--config", with_data, "--database", "postgresql://u@127.0.0.1/other"});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->database, "postgresql://u@127.0.0.1/other");
  EXPECT_TRUE(a->data_dir.empty());
  Result<Args> b = Resolve({"--config", with_db, "--data", "/srv/state"});
  ASSERT_TRUE(b.ok()) << b.error().message();
  EXPECT_TRUE(b->database.empty());
  EXPECT_EQ(b->data_dir, "/srv/state");
  const std::string both = tmp.Write("both.toml",
                                     "data = \"/var/lib/x\"\n"
                                     "database = \"postgresql://u@127.0.0.1/db\"\n")
                               .string();
  Result<Args> c = Resolve({"--config", both});
  ASSERT_FALSE(c.ok());
  EXPECT_EQ(c.error().message(), "give --data DIR or --database URL, not both");
}

TEST(ServiceSettings, TheDefaultsShownAreTheDefaultsUsed) {
  // The help and check-config show the table's defaults; reading each back as a flag must give
  // the same settings as giving nothing.
  Result<Args> none = Resolve({});
  ASSERT_TRUE(none.ok());
  for (const ShownSetting& s : none->shown) {
    if (s.value.empty() || s.key == "bundles") continue;
    std::string flag = s.key;
    std::replace(flag.begin(), flag.end(), '_', '-');
    std::string value = s.value;
    if (value.front() == '"') value = value.substr(1, value.size() - 2);
    SCOPED_TRACE(flag + "=" + value);
    Result<Args> again = Resolve({"--" + flag + "=" + value});
    ASSERT_TRUE(again.ok()) << again.error().message();
    EXPECT_EQ(again->options.host, none->options.host);
    EXPECT_EQ(again->options.port, none->options.port);
    EXPECT_EQ(again->options.interval, none->options.interval);
    EXPECT_EQ(again->options.expires, none->options.expires);
    EXPECT_EQ(again->options.max_hold, none->options.max_hold);
    EXPECT_EQ(again->options.max_open, none->options.max_open);
    EXPECT_EQ(again->options.max_open_per_client, none->options.max_open_per_client);
    EXPECT_EQ(again->options.max_open_per_network, none->options.max_open_per_network);
    EXPECT_EQ(again->options.max_connections_per_address,
              none->options.max_connections_per_address);
    EXPECT_EQ(again->options.max_connections_per_network,
              none->options.max_connections_per_network);
    EXPECT_EQ(again->options.audit_retention_days, none->options.audit_retention_days);
    EXPECT_EQ(again->options.require_passkeys, none->options.require_passkeys);
    EXPECT_EQ(again->insecure_http, none->insecure_http);
  }
}

TEST(ServiceSettings, MistakesAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{"--interval", "0"}, "--interval wants whole seconds from 1 to 3600, not \"0\""},
      {{"--interval=5s"}, "--interval wants whole seconds from 1 to 3600, not \"5s\""},
      {{"--expires", "-1"}, "--expires wants whole seconds from 1 to 86400, not \"-1\""},
      {{"--interval", "10", "--expires", "5"},
       "--expires must be at least --interval, or clients never ask once"},
      {{"--listen", "8888"}, "--listen wants HOST:PORT, not \"8888\""},
      {{"--listen", "::1:80"}, "--listen wants HOST:PORT, not \"::1:80\""},
      {{"--listen", "h:65536"}, "--listen wants HOST:PORT, not \"h:65536\""},
      {{"--metrics-listen", "9464"}, "--metrics-listen wants HOST:PORT, not \"9464\""},
      {{"--allow-host", "devbox:8888"}, "--allow-host wants a host name, not \"devbox:8888\""},
      {{"--allow-host="}, "--allow-host wants a host name, not \"\""},
      {{"--max-hold", "31"}, "--max-hold wants whole seconds from 1 to 30, not \"31\""},
      {{"--max-open-per-client=0"},
       "--max-open-per-client wants a count from 1 to 1000000, not \"0\""},
      {{"--max-open", "x"}, "--max-open wants a count from 1 to 1000000, not \"x\""},
      {{"--data="}, "--data needs a path, not \"\""},
      {{"--database", "/var/lib/tamrix"}, "--database wants a postgresql:// URI"},
      {{"--data", "d", "--database=postgresql://u@127.0.0.1/db"},
       "give --data DIR or --database URL, not both"},
      {{"--tls-cert", ""}, "--tls-cert needs a path, not \"\""},
      {{"--config="}, "--config needs a path, not \"\""},
      {{"--config", "/nonexistent/c.toml"}, "/nonexistent/c.toml: no such file or directory"},
      {{"--max-connections", "0"}, "--max-connections wants a count from 1 to 10000000, not \"0\""},
      {{"--trusted-proxy", "proxy.lan"},
       "--trusted-proxy: \"proxy.lan\" is no IP address or network"},
      {{"--trusted-proxy=10.0.0.0/33"},
       "--trusted-proxy: \"10.0.0.0/33\" has a prefix length over 32"},
      {{"--public-url", "https://x/path"},
       "--public-url wants http://HOST[:PORT] or https://HOST[:PORT], not \"https://x/path\""},
  };
  for (const auto& c : cases) {
    Result<Args> r = Resolve(c.args);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ServiceSettings, TheDefaultFileIsReadOnlyWhenItExists) {
  test::TempDir tmp;
  const std::string there = tmp.Write("config.toml", "interval = 9\n").string();
  const std::string missing = (tmp.path() / "none.toml").string();
  for (const auto& [path, interval] :
       std::vector<std::pair<std::string, int64_t>>{{there, 9}, {missing, 5}}) {
    Environment env = [path = path](const std::string& name) -> std::optional<std::string> {
      if (name == "TAMRIX_SERVICE_DEFAULT_CONFIG") return path;
      return std::nullopt;
    };
    Result<Args> a = Resolve({}, env);
    ASSERT_TRUE(a.ok()) << a.error().message();
    EXPECT_EQ(a->options.interval, interval) << path;
    EXPECT_EQ(a->config.string(), path == there ? there : "");
  }
}

// What a reload makes of two command lines' settings: the keys it takes up, and those it
// names as waiting for a restart, each with its new value.
TEST(ServiceSettings, AReloadTellsTheKeysItTakesUpFromThoseThatNeedARestart) {
  struct Case {
    std::vector<std::string> before, after;
    std::vector<std::string> changed, need_restart;
  } cases[] = {
      {{}, {}, {}, {}},
      {{"--interval", "5"},
       {"--interval", "2", "--max-open-per-client", "1", "--trusted-proxy", "10.0.0.1"},
       {"interval = 2", "max_open_per_client = 1", "trusted_proxy = [\"10.0.0.1\"]"},
       {}},
      {{},
       {"--listen", "0.0.0.0:8443", "--data", "/srv/state", "--insecure-http"},
       {},
       {"listen = \"0.0.0.0:8443\"", "data = \"/srv/state\"", "insecure_http = true"}},
      // Another certificate file is read; TLS turned on needs other sockets.
      {{"--tls-cert", "/a/cert.pem", "--tls-key", "/a/key.pem"},
       {"--tls-cert", "/b/cert.pem", "--tls-key", "/a/key.pem"},
       {"tls_cert = \"/b/cert.pem\""},
       {}},
      {{},
       {"--tls-cert", "/b/cert.pem", "--tls-key", "/b/key.pem"},
       {},
       {"tls_cert = \"/b/cert.pem\"", "tls_key = \"/b/key.pem\""}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.after));
    Result<Args> before = Resolve(c.before), after = Resolve(c.after);
    ASSERT_TRUE(before && after);
    const SettingsChange change = CompareSettings(*before, *after);
    EXPECT_EQ(change.changed, c.changed);
    EXPECT_EQ(change.need_restart, c.need_restart);
  }
}

}  // namespace
}  // namespace tamrix::service
