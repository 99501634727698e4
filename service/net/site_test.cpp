#include "service/net/site.hpp"

#include <gtest/gtest.h>

namespace tamrix::service::net {
namespace {

TEST(Site, APublicUrlIsAnOriginOnly) {
  struct Good {
    const char* url;
    const char* origin;
    const char* scheme;
    int port;
    const char* rp_id;
  };
  const Good good[] = {
      {"https://approve.example.com", "https://approve.example.com", "https", 443,
       "approve.example.com"},
      {"http://localhost:8888/", "http://localhost:8888", "http", 8888, "localhost"},
      {"https://[2001:db8::1]:443", "https://[2001:db8::1]:443", "https", 443, "2001:db8::1"},
      {"https://Approve.Example:8443/", "https://Approve.Example:8443", "https", 8443,
       "approve.example"},
      {"http://10.0.0.5", "http://10.0.0.5", "http", 80, "10.0.0.5"},
  };
  for (const Good& g : good) {
    SCOPED_TRACE(g.url);
    Result<Site> s = ParseSite(g.url);
    ASSERT_TRUE(s.ok()) << s.error().message();
    EXPECT_EQ(s->origin, g.origin);
    EXPECT_EQ(s->scheme, g.scheme);
    EXPECT_EQ(s->port, g.port);
    EXPECT_EQ(s->rp_id, g.rp_id);
  }
  for (const char* bad :
       {"approve.example.com", "ftp://x", "https://", "https://x/path", "https://x?q",
        "https://u@x", "https://x:0", "https://x:99999", "https://x:", "https://[::1",
        "https://x y", "https://x:8a", "https://[]:80", "https://x:+80"}) {
    Result<Site> s = ParseSite(bad);
    ASSERT_FALSE(s.ok()) << bad;
    EXPECT_EQ(s.error().message(),
              "wants http://HOST[:PORT] or https://HOST[:PORT], not \"" + std::string(bad) + "\"");
  }
}

TEST(Site, TheDefaultIsTheListeningAddress) {
  struct Case {
    const char* host;
    int port;
    bool tls;
    const char* origin;
    const char* rp_id;
  };
  const Case cases[] = {
      {"127.0.0.1", 8888, false, "http://localhost:8888", "localhost"},
      {"::1", 8888, false, "http://localhost:8888", "localhost"},
      {"127.3.4.5", 80, false, "http://localhost:80", "localhost"},
      {"127.0.0.1", 8443, true, "https://127.0.0.1:8443", "127.0.0.1"},
      {"0.0.0.0", 9000, false, "http://0.0.0.0:9000", "0.0.0.0"},
      {"2001:db8::1", 443, true, "https://[2001:db8::1]:443", "2001:db8::1"},
      {"Approve.Example", 443, true, "https://Approve.Example:443", "approve.example"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.host);
    Site s = DefaultSite(c.host, c.port, c.tls);
    EXPECT_EQ(s.origin, c.origin);
    EXPECT_EQ(s.rp_id, c.rp_id);
    EXPECT_EQ(s.port, c.port);
  }
}

}  // namespace
}  // namespace tamrix::service::net
