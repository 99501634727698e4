#include "service/args.hpp"

#include <gtest/gtest.h>

namespace tamrix::service {
namespace {

TEST(ServiceArgs, DefaultsAndEveryFlagForm) {
  Result<Args> d = ParseArgs({"a.env"});
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d->options.host, "127.0.0.1");
  EXPECT_EQ(d->options.port, 8888);
  EXPECT_EQ(d->options.interval, 5);
  EXPECT_EQ(d->options.expires, 300);
  EXPECT_FALSE(d->options.auto_approve);
  EXPECT_EQ(d->bundles, (std::vector<std::filesystem::path>{"a.env"}));

  Result<Args> a = ParseArgs({"--listen", "0.0.0.0:9000", "a.env", "--interval=2", "--expires",
                              "60", "--auto-approve", "--", "--b.env"});
  ASSERT_TRUE(a.ok()) << a.error().message();
  EXPECT_EQ(a->options.host, "0.0.0.0");
  EXPECT_EQ(a->options.port, 9000);
  EXPECT_EQ(a->options.interval, 2);
  EXPECT_EQ(a->options.expires, 60);
  EXPECT_TRUE(a->options.auto_approve);
  EXPECT_EQ(a->bundles, (std::vector<std::filesystem::path>{"a.env", "--b.env"}));

  EXPECT_EQ(d->options.max_hold, 30);
  EXPECT_EQ(d->options.max_open, 10000u);
  EXPECT_EQ(d->options.max_open_per_client, 20u);
  EXPECT_EQ(d->options.max_open_per_network, 100u);
  Result<Args> limits = ParseArgs({"--max-hold=3", "--max-open", "5000",
                                   "--max-open-per-client=2000", "--max-open-per-network", "3000",
                                   "--max-connections-per-address", "4000", "a.env"});
  ASSERT_TRUE(limits.ok()) << limits.error().message();
  EXPECT_EQ(limits->options.max_hold, 3);
  EXPECT_EQ(limits->options.max_open, 5000u);
  EXPECT_EQ(limits->options.max_open_per_client, 2000u);
  EXPECT_EQ(limits->options.max_open_per_network, 3000u);
  EXPECT_EQ(limits->options.max_connections_per_address, 4000u);
  EXPECT_EQ(d->options.max_connections, 0u);  // from the descriptor limit
  EXPECT_EQ(d->options.max_connections_per_network, 2048u);
  EXPECT_TRUE(d->options.trusted_proxies.empty());
  Result<Args> edge =
      ParseArgs({"--max-connections=300", "--max-connections-per-network", "50", "--trusted-proxy",
                 "127.0.0.1", "--trusted-proxy=fd00::/8", "a.env"});
  ASSERT_TRUE(edge.ok()) << edge.error().message();
  EXPECT_EQ(edge->options.max_connections, 300u);
  EXPECT_EQ(edge->options.max_connections_per_network, 50u);
  ASSERT_EQ(edge->options.trusted_proxies.size(), 2u);
  EXPECT_EQ(edge->options.trusted_proxies[0].bits, 32);
  EXPECT_EQ(edge->options.trusted_proxies[1].bits, 8);

  Result<Args> hosts = ParseArgs({"--allow-host", "devbox.lan", "--allow-host=Build-01", "a.env"});
  ASSERT_TRUE(hosts.ok());
  EXPECT_EQ(hosts->options.allowed_hosts, (std::vector<std::string>{"devbox.lan", "Build-01"}));

  Result<Args> v6 = ParseArgs({"--listen=[::1]:0", "a.env"});
  ASSERT_TRUE(v6.ok());
  EXPECT_EQ(v6->options.host, "::1");
  EXPECT_EQ(v6->options.port, 0);

  EXPECT_TRUE(d->tls_cert.empty());
  EXPECT_TRUE(d->data_dir.empty());
  EXPECT_FALSE(d->insecure_http);
  EXPECT_EQ(d->options.public_url, "");
  Result<Args> deploy =
      ParseArgs({"--tls-cert", "c.pem", "--tls-key=k.pem", "--data", "/srv/state",
                 "--insecure-http", "--public-url", "https://Approve.example:8443/", "dir"});
  ASSERT_TRUE(deploy.ok()) << deploy.error().message();
  EXPECT_EQ(deploy->tls_cert, "c.pem");
  EXPECT_EQ(deploy->tls_key, "k.pem");
  EXPECT_EQ(deploy->data_dir, "/srv/state");
  EXPECT_TRUE(deploy->insecure_http);
  EXPECT_EQ(deploy->options.public_url, "https://Approve.example:8443");

  Result<Args> help = ParseArgs({"--help"});
  ASSERT_TRUE(help.ok());
  EXPECT_TRUE(help->help);
}

TEST(ServiceArgs, MistakesAreRefusedWithAReason) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  const Case cases[] = {
      {{}, "no bundle given: name at least one .env file"},
      {{"--interval", "0", "a.env"}, "--interval wants whole seconds from 1 to 3600, not \"0\""},
      {{"--interval=5s", "a.env"}, "--interval wants whole seconds from 1 to 3600, not \"5s\""},
      {{"--expires", "-1", "a.env"}, "--expires wants whole seconds from 1 to 86400, not \"-1\""},
      {{"--interval", "10", "--expires", "5", "a.env"},
       "--expires must be at least --interval, or clients never ask once"},
      {{"--listen", "8888", "a.env"}, "--listen wants HOST:PORT, not \"8888\""},
      {{"--listen", "::1:80", "a.env"}, "--listen wants HOST:PORT, not \"::1:80\""},
      {{"--listen", "h:65536", "a.env"}, "--listen wants HOST:PORT, not \"h:65536\""},
      {{"a.env", "--expires"}, "--expires needs a value"},
      {{"--port", "1", "a.env"}, "unknown option --port"},
      {{"--allow-host", "devbox:8888", "a.env"},
       "--allow-host wants a host name, not \"devbox:8888\""},
      {{"--allow-host=", "a.env"}, "--allow-host wants a host name, not \"\""},
      {{"--max-hold", "31", "a.env"}, "--max-hold wants whole seconds from 1 to 30, not \"31\""},
      {{"--max-open-per-client=0", "a.env"},
       "--max-open-per-client wants a count from 1 to 1000000, not \"0\""},
      {{"--max-open", "x", "a.env"}, "--max-open wants a count from 1 to 1000000, not \"x\""},
      {{"--data=", "a.env"}, "--data needs a path, not \"\""},
      {{"--database", "/var/lib/tamrix", "a.env"}, "--database wants a postgresql:// URI"},
      {{"--data", "d", "--database=postgresql://u@127.0.0.1/db", "a.env"},
       "give --data DIR or --database URL, not both"},
      {{"--tls-cert", "", "a.env"}, "--tls-cert needs a path, not \"\""},
      {{"--max-connections", "0", "a.env"},
       "--max-connections wants a count from 1 to 10000000, not \"0\""},
      {{"--trusted-proxy", "proxy.lan", "a.env"},
       "--trusted-proxy: \"proxy.lan\" is no IP address or network"},
      {{"--trusted-proxy=10.0.0.0/33", "a.env"},
       "--trusted-proxy: \"10.0.0.0/33\" has a prefix length over 32"},
  };
  for (const auto& c : cases) {
    Result<Args> r = ParseArgs(c.args);
    ASSERT_FALSE(r.ok()) << c.want;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST(ServiceArgs, PublicUrlIsAnOriginOnly) {
  const std::pair<const char*, const char*> good[] = {
      {"https://approve.example.com", "https://approve.example.com"},
      {"http://localhost:8888/", "http://localhost:8888"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443"},
  };
  for (const auto& [in, want] : good) {
    Result<std::string> r = ParsePublicUrl(in);
    ASSERT_TRUE(r.ok()) << in;
    EXPECT_EQ(*r, want);
  }
  for (const char* bad : {"approve.example.com", "ftp://x", "https://", "https://x/path",
                          "https://x?q", "https://u@x", "https://x:0", "https://x:99999",
                          "https://x:", "https://[::1", "https://x y", "https://x:8a"}) {
    Result<std::string> r = ParsePublicUrl(bad);
    ASSERT_FALSE(r.ok()) << bad;
    EXPECT_EQ(r.error().message(),
              "--public-url wants http://HOST[:PORT] or "
              "https://HOST[:PORT], not \"" +
                  std::string(bad) + "\"");
  }
}

}  // namespace
}  // namespace tamrix::service
