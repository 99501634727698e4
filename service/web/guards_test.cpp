/*
 * Table-driven tests for the request guards. Call builds a bare request to "/" from loopback, and
 * each table feeds it to AllowedHost, CheckCall, ValidFormToken or SameSecret. The tables pin down
 * which refusal CheckCall reports for each request. A bad Host gives kHost before the origin is
 * looked at. For a POST, a foreign Origin or a cross-site Sec-Fetch-Site gives kOrigin or
 * kCrossSite, and a GET skips those checks. The form token must match both the form field and a
 * cookie whose name is derived from the request id.
 */
#include "service/web/guards.hpp"

#include <gtest/gtest.h>

namespace tamrix::service {
namespace {

// Header names are passed as given, in any case, so the guards' own case handling is what gets
// tested. `tls` stands for a connection that arrived over TLS.
http::Request Call(std::string method, std::vector<std::pair<std::string, std::string>> headers,
                   bool tls = false) {
  http::Request r;
  r.method = std::move(method);
  r.target.push_back('/');  // not = "/": GCC 12 warns falsely (-Wrestrict) once inlined
  r.path = r.target;
  r.headers = std::move(headers);
  r.remote = "127.0.0.1";
  r.tls = tls;
  return r;
}

// The policy names build-host and devbox.lan, and its empty third field sets no public URL.
TEST(Guards, HostMustNameTheServiceByAddressLocalhostOrAnAllowedName) {
  // A web page can reach a loopback service through a name of its own that resolves to
  // 127.0.0.1; only addresses, localhost and names the service was given are answered.
  const HostPolicy policy{"build-host", {"devbox.lan"}, ""};
  // `allowed` is the expected verdict of both AllowedHost and CheckCall for a GET carrying this
  // Host value.
  struct Case {
    std::string host;
    bool allowed;
  };
  const Case cases[] = {
      {"", true},  // not from a browser
      {"127.0.0.1:8888", true},
      {"10.1.2.3", true},
      {"[::1]:8888", true},
      {"[::1]", true},
      {"localhost", true},
      {"LocalHost:80", true},
      {"app.localhost:8888", true},
      {"DevBox.LAN:8888", true},
      {"build-host", true},
      {"evil.example:8888", false},
      {"127.0.0.1.evil.example", false},
      {"localhost.evil.example", false},
      {".localhost", false},
      {"devbox.lan.evil.example", false},
      {"[not-an-address]", false},
      {"999.1.1.1", false},
      // Not a clean host and port: read one way here, perhaps another way elsewhere.
      {"[::1]evil.example", false},
      {"[::1]:8888evil", false},
      {"[::1]:", false},
      {"localhost:", false},
      {"localhost:88888", false},
      {"localhost:80:81", false},
      {"localhost evil.example", false},
      {"evil.example@localhost", false},
      {"localhost/evil", false},
      {":8888", false},
  };
  for (const Case& c : cases) {
    // An empty `host` sends no Host header at all rather than an empty value, which the table
    // expects to be allowed.
    auto headers = c.host.empty()
                       ? std::vector<std::pair<std::string, std::string>>{}
                       : std::vector<std::pair<std::string, std::string>>{{"host", c.host}};
    const http::Request r = Call("GET", headers);
    // Each case is checked twice: directly, and through CheckCall. For a GET, CheckCall must
    // report kHost exactly when the host is refused and kNone otherwise.
    EXPECT_EQ(AllowedHost(r, policy), c.allowed) << c.host;
    EXPECT_EQ(CheckCall(r, policy), c.allowed ? CallRefusal::kNone : CallRefusal::kHost) << c.host;
  }
}

TEST(Guards, PostsFromAnotherOriginSchemeOrSiteAreRefused) {
  const HostPolicy policy{"127.0.0.1", {}, ""};
  struct Case {
    const char* what;
    std::string method;
    std::vector<std::pair<std::string, std::string>> headers;
    bool tls;
    CallRefusal want;
  };
  const Case cases[] = {
      {"API client, no Origin", "POST", {{"Host", "127.0.0.1:8888"}}, false, CallRefusal::kNone},
      {"same origin",
       "POST",
       {{"Host", "127.0.0.1:8888"}, {"Origin", "http://127.0.0.1:8888"}},
       false,
       CallRefusal::kNone},
      {"same origin, other case",
       "POST",
       {{"Host", "LOCALHOST:8888"}, {"Origin", "HTTP://localhost:8888"}},
       false,
       CallRefusal::kNone},
      {"no-referrer page",
       "POST",
       {{"Host", "localhost"}, {"Origin", "null"}},
       false,
       CallRefusal::kNone},
      {"over TLS",
       "POST",
       {{"Host", "localhost"}, {"Origin", "https://localhost"}},
       true,
       CallRefusal::kNone},
      {"another host",
       "POST",
       {{"Host", "127.0.0.1:8888"}, {"Origin", "http://evil.example:8888"}},
       false,
       CallRefusal::kOrigin},
      {"another port",
       "POST",
       {{"Host", "127.0.0.1:8888"}, {"Origin", "http://127.0.0.1:1"}},
       false,
       CallRefusal::kOrigin},
      {"https page posting to the http service",
       "POST",
       {{"Host", "localhost:8888"}, {"Origin", "https://localhost:8888"}},
       false,
       CallRefusal::kOrigin},
      {"http page posting to the https service",
       "POST",
       {{"Host", "localhost:8888"}, {"Origin", "http://localhost:8888"}},
       true,
       CallRefusal::kOrigin},
      {"no scheme",
       "POST",
       {{"Host", "localhost"}, {"Origin", "localhost"}},
       false,
       CallRefusal::kOrigin},
      {"cross-site fetch metadata",
       "POST",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "cross-site"}},
       false,
       CallRefusal::kCrossSite},
      {"cross-site fetch metadata, other case",
       "POST",
       {{"Host", "localhost"}, {"sec-fetch-site", "Cross-Site"}},
       false,
       CallRefusal::kCrossSite},
      {"same-site fetch metadata",
       "POST",
       {{"Host", "localhost"}, {"Sec-Fetch-Site", "same-origin"}},
       false,
       CallRefusal::kNone},
      {"a GET is not checked for its origin",
       "GET",
       {{"Host", "localhost"}, {"Origin", "http://evil.example"}, {"Sec-Fetch-Site", "cross-site"}},
       false,
       CallRefusal::kNone},
      {"host first",
       "POST",
       {{"Host", "evil.example"}, {"Origin", "http://evil.example"}},
       false,
       CallRefusal::kHost},
  };
  // Case order doesn't matter: every request is built fresh and the policy is never changed.
  for (const Case& c : cases)
    EXPECT_EQ(CheckCall(Call(c.method, c.headers, c.tls), policy), c.want) << c.what;
}

// The policy's third field is a public https URL on port 8443. Its host counts as allowed, with or
// without the port. Its scheme replaces the connection's own, so an https Origin passes even
// though `tls` is false.
TEST(Guards, BehindATlsProxyThePublicUrlSetsSchemeAndName) {
  // The proxy terminates TLS: calls arrive over plain HTTP, browsers post from the https page.
  const HostPolicy policy{"127.0.0.1", {}, "https://approve.example:8443"};
  struct Case {
    const char* what;
    std::vector<std::pair<std::string, std::string>> headers;
    CallRefusal want;
  };
  const Case cases[] = {
      {"the public page, Host passed on",
       {{"Host", "approve.example:8443"}, {"Origin", "https://approve.example:8443"}},
       CallRefusal::kNone},
      {"the public page, Host without the port",
       {{"Host", "Approve.Example"}, {"Origin", "https://approve.example:8443"}},
       CallRefusal::kNone},
      {"an API client by the public name", {{"Host", "approve.example"}}, CallRefusal::kNone},
      {"an http page of the public name",
       {{"Host", "approve.example:8443"}, {"Origin", "http://approve.example:8443"}},
       CallRefusal::kOrigin},
      {"another site's https page",
       {{"Host", "approve.example:8443"}, {"Origin", "https://evil.example"}},
       CallRefusal::kOrigin},
      {"a foreign name through the proxy",
       {{"Host", "evil.example"}, {"Origin", "https://evil.example"}},
       CallRefusal::kHost},
  };
  // Each request is a POST without TLS, as the proxy would forward it.
  for (const Case& c : cases)
    EXPECT_EQ(CheckCall(Call("POST", c.headers, false), policy), c.want) << c.what;
}

// The token must appear both as the form field and as the value of the cookie named after this
// request's id. A cookie for another id, or a mismatch on either side, fails.
TEST(Guards, FormTokenMustBeInTheFieldAndInThisRequestsCookie) {
  const std::string token = "0123456789abcdef0123456789abcdef";
  std::string other = token;
  // `other` differs from `token` only in its last character, so these cases fail only if the whole
  // value is compared.
  other[31] = '0';
  const std::string id = "req1";
  // sha256("req1") begins c84a09757eba.
  const std::string cookie = CsrfCookieName(id);
  // ASSERT rather than EXPECT, since every later case builds its Cookie header from this name.
  ASSERT_EQ(cookie, "tamrix_csrf_" + std::string("c84a09757eba"));
  struct Case {
    const char* what;
    std::string field;
    std::vector<std::pair<std::string, std::string>> headers;
    bool valid;
  };
  // The cookie may sit among others or in a second, lower-case Cookie header. Its name must match
  // in full, not just as a suffix. A field and cookie that agree with each other but not with
  // `token` are refused.
  const Case cases[] = {
      {"field and cookie", token, {{"Cookie", cookie + "=" + token}}, true},
      {"among other cookies", token, {{"Cookie", "a=b; " + cookie + "=" + token + "; c=d"}}, true},
      {"in a second Cookie header",
       token,
       {{"Cookie", "a=b"}, {"cookie", cookie + "=" + token}},
       true},
      {"no cookie", token, {}, false},
      {"no field", "", {{"Cookie", cookie + "=" + token}}, false},
      {"neither", "", {}, false},
      {"wrong field", other, {{"Cookie", cookie + "=" + token}}, false},
      {"wrong cookie", token, {{"Cookie", cookie + "=" + other}}, false},
      {"another request's cookie",
       token,
       {{"Cookie", CsrfCookieName("req2") + "=" + token}},
       false},
      {"a cookie name that only ends like it",
       token,
       {{"Cookie", "x" + cookie + "=" + token}},
       false},
      {"a prefix of the token",
       token.substr(0, 31),
       {{"Cookie", cookie + "=" + token.substr(0, 31)}},
       false},
  };
  // The last argument is the token the service expects for request `id`.
  for (const Case& c : cases)
    EXPECT_EQ(ValidFormToken(Call("POST", c.headers), id, c.field, token), c.valid) << c.what;
}

// Equal only when length and every byte match: a prefix, an extension or an empty string is
// unequal.
TEST(Guards, SecretsCompareWholly) {
  EXPECT_TRUE(SameSecret("abc", "abc"));
  EXPECT_FALSE(SameSecret("abd", "abc"));
  EXPECT_FALSE(SameSecret("ab", "abc"));
  EXPECT_FALSE(SameSecret("abcd", "abc"));
  EXPECT_FALSE(SameSecret("", "abc"));
}

}  // namespace
}  // namespace tamrix::service
