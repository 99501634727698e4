/*
 * Tests for the approval service client. Pure functions are checked against tables: payload
 * encoding, and decoding of create and wait answers. Client is then aimed at local servers and the
 * test compares what arrived on the wire, the result, and the error message and cause. There are
 * two kinds of server: RawServer scripts that write hand-made bytes, and httplib servers running
 * in their own thread. Before any test runs, a namespace-scope initializer clears the proxy, CA
 * and CGI variables, so each test sets only the ones it needs through ScopedEnv. Several tests use
 * one Client for many calls, to show that its user agent, its connection and its usability last
 * across successes and failures.
 */
#include "internal/api/client.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/raw_server.hpp"
#include "tests/support/support.hpp"

namespace tamrix::api {
namespace {

using test::Connection;
using test::RawRequest;
using test::RawServer;
using ::testing::Contains;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using ::testing::UnorderedElementsAre;

using namespace std::chrono_literals;

// Every test talks to 127.0.0.1 directly, whatever proxy the environment names; the program
// itself ignores SIGPIPE, as the tests must.
const bool kProcessSetUp = [] {
  // Stalling and closing servers make the client and the servers write to sockets the peer has
  // closed; ignoring SIGPIPE turns those writes into errors instead of killing the test process.
  std::signal(SIGPIPE, SIG_IGN);
  // SSL_CERT_FILE, SSL_CERT_DIR and REQUEST_METHOD are cleared along with the proxy names because
  // the trust and CGI tests set them on purpose. If they came in from the caller's shell, they
  // would change which CA is trusted or whether HTTP_PROXY is honoured.
  for (const char* name :
       {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY", "all_proxy", "ALL_PROXY",
        "no_proxy", "NO_PROXY", "SSL_CERT_FILE", "SSL_CERT_DIR", "REQUEST_METHOD"}) {
    unsetenv(name);
  }
  // The lambda runs as a namespace-scope initializer, so it runs before main and before the first
  // test.
  return true;
}();

// For calls that are meant to time out: long enough that, even on a loaded machine, the stages
// before the stall are done before it runs out, so the message names the stage that stalled.
constexpr auto kShort = 2s;
// How long a stalling server holds a connection: well past kShort (it lets go as soon as the
// client gives up).
constexpr auto kStall = 60s;
// Every test that expects success uses kAmple, so a slow machine does not turn a correct answer
// into a time-out failure.
constexpr auto kAmple = 10s;  // for calls that are meant to finish

/// An httplib server on 127.0.0.1 in its own thread, stopped on destruction.
template <typename S = httplib::Server>
class Served {
 public:
  // Extra constructor arguments are forwarded to the server type, which is how
  // Served<httplib::SSLServer> receives its certificate and key paths. setup registers the
  // handlers before the bind, so no request can arrive at a server that has no routes.
  template <typename... Args>
  explicit Served(const std::function<void(S&)>& setup, Args&&... args)
      : server_(std::forward<Args>(args)...) {
    // TCP_NODELAY disables Nagle's algorithm on accepted sockets, so the small answers these tests
    // send go out at once and are not held back waiting for more data.
    server_.set_tcp_nodelay(true);
    setup(server_);
    // The OS picks a free ephemeral port on the loopback address, so tests running side by side
    // never collide. The port is kept for url().
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // This polls for up to about 5000 × 1 ms = 5 s for the listener thread to start. If it never
    // does, the loop simply ends, and the first call then fails instead of the test hanging.
    for (int i = 0; i < 5000 && !server_.is_running(); ++i) std::this_thread::sleep_for(1ms);
  }
  ~Served() {
    // stop() makes listen_after_bind return, so it must come before join(); otherwise join would
    // wait forever.
    server_.stop();
    thread_.join();
  }
  std::string url(const char* scheme = "http") const {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port_);
  }

 private:
  S server_;
  int port_ = 0;
  std::thread thread_;
};

/// What an httplib handler saw.
struct Seen {
  std::string method;
  std::string target;
  std::string body;
  int remote_port = 0;
};

// Handlers run on httplib's worker threads while the test reads on its own thread, so the mutex
// guards the vector. seen() returns a copy, so assertions never hold the lock.
class Recorder {
 public:
  void Add(const httplib::Request& req) {
    std::lock_guard<std::mutex> lock(mu_);
    seen_.push_back({req.method, req.target, req.body, req.remote_port});
  }
  std::vector<Seen> seen() const {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  mutable std::mutex mu_;
  std::vector<Seen> seen_;
};

/// A complete HTTP/1.1 answer that closes its connection.
std::string RawAnswer(int status, const std::string& body) {
  // Content-Length is the body's size in bytes, and the reason phrase is a dummy "X" because only
  // the status code matters. For example, RawAnswer(201, "{}") gives "HTTP/1.1 201
  // X\r\nContent-Length: 2\r\nConnection: close\r\n\r\n{}".
  return "HTTP/1.1 " + std::to_string(status) +
         " X\r\nContent-Length: " + std::to_string(body.size()) + "\r\nConnection: close\r\n\r\n" +
         body;
}

/// Answers every request with `bytes` and then closes.
RawServer::Script Reply(std::string bytes) {
  // bytes is captured by value, so the script stays valid after Reply returns and can be run again
  // for each connection.
  return [bytes](const RawRequest&, Connection& c) { c.Send(bytes); };
}

/// Answers with `bytes`, then keeps the connection open until the client gives up.
RawServer::Script ReplyAndStall(std::string bytes) {
  // The connection is held for kStall after sending. The client therefore sees no end of stream
  // and must stop by its own rule: a time-out, a length, or the end of the first JSON value.
  return [bytes](const RawRequest&, Connection& c) {
    c.Send(bytes);
    c.Hold(kStall);
  };
}

// The field order matches CreateRequestPayload: pubkey, bundle id, template keys, format.
CreateRequestPayload SamplePayload() {
  return {"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=", "team", {"A", "B"}, "sh"};
}

// The exact bytes EncodeCreateRequestPayload must produce for SamplePayload(): keys in struct
// order and no whitespace. Wire tests compare the received body to this with plain string
// equality.
const char kSampleBody[] =
    R"({"client_pubkey":"AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA=","bundle_id":"team",)"
    R"("template_keys":["A","B"],"format":"sh"})";

// A 201 body that decodes to ID "r1", VerificationURIComplete "/approve/r1", Interval 2 and
// ExpiresIn 600, which is what the success checks look for.
const char kCreated[] =
    R"({"id":"r1","verification_uri_complete":"/approve/r1","interval":2,"expires_in":600})";

/// Sets an environment variable for one scope.
class ScopedEnv {
 public:
  // The third argument 1 overwrites any existing value. The destructor unsets the variable instead
  // of restoring an earlier value, so this relies on the name having been unset before, as
  // kProcessSetUp ensures for every name the tests use. name_ keeps the pointer, so the string it
  // points to must outlive the object.
  ScopedEnv(const char* name, const std::string& value) : name_(name) {
    setenv(name, value.c_str(), 1);
  }
  ~ScopedEnv() { unsetenv(name_); }

 private:
  const char* name_;
};

// ---------------------------------------------------------------------------------------------
// Encoding

TEST(ApiPayload, IsCompactWithKeysInOrderAndEmptyOnesLeftOut) {
  // The cases pin down the omission rule. BundleID is left out when empty, and so is TemplateKeys
  // when the vector is empty. client_pubkey and format are always written, even as "". An empty
  // key inside a non-empty list is kept.
  struct Case {
    CreateRequestPayload payload;
    std::string want;
  };
  const std::vector<Case> cases = {
      {SamplePayload(), kSampleBody},
      {{"K", "", {}, "sh"}, R"({"client_pubkey":"K","format":"sh"})"},
      {{"K", "", {}, ""}, R"({"client_pubkey":"K","format":""})"},
      {{"", "", {}, ""}, R"({"client_pubkey":"","format":""})"},
      {{"K", "b", {}, ".env"}, R"({"client_pubkey":"K","bundle_id":"b","format":".env"})"},
      {{"K", "", {"X", "Y", "Z"}, "fish"},
       R"({"client_pubkey":"K","template_keys":["X","Y","Z"],"format":"fish"})"},
      {{"K", "", {"", "X", ""}, "sh"},
       R"({"client_pubkey":"K","template_keys":["","X",""],"format":"sh"})"},
      {{"K", "a\"b\\c\n\t\x01/", {}, "é✓"},
       "{\"client_pubkey\":\"K\",\"bundle_id\":\"a\\\"b\\\\c\\n\\t\\u0001/\",\"format\":\"é✓\"}"},
  };
  for (const Case& c : cases) {
    Result<std::string> got = EncodeCreateRequestPayload(c.payload);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

TEST(ApiPayload, WritesEachByteThatIsNotValidUtf8AsReplacementCharacter) {
  // r holds the UTF-8 bytes of U+FFFD, the replacement character.
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  // The encoder replaces each bad byte on its own. The truncated two-byte sequence becomes two
  // replacements, the overlong pair two, the encoded surrogate three, and the 4-byte value above
  // the Unicode range four. The last case, a valid 4-byte character, passes through unchanged.
  const std::vector<Case> cases = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82"
       "x",
       r + r + "x"},                        // a truncated sequence: two bytes, two replacements
      {"\xC0\xAF", r + r},                  // overlong
      {"\xED\xA0\x80", r + r + r},          // encoded surrogate
      {"\xF4\x90\x80\x80", r + r + r + r},  // above U+10FFFF
      {"\xF0\x9F\x98\x80", "\xF0\x9F\x98\x80"},
  };
  for (const Case& c : cases) {
    // The same input goes into a template key and into format, which shows that both fields are
    // cleaned the same way.
    Result<std::string> got = EncodeCreateRequestPayload({"K", "", {c.in}, c.in});
    ASSERT_TRUE(got);
    EXPECT_EQ(*got, R"({"client_pubkey":"K","template_keys":[")" + c.want + R"("],"format":")" +
                        c.want + R"("})");
  }
}

// ---------------------------------------------------------------------------------------------
// Decoding

struct GoodAnswer {
  std::string body;
  CreateRequestResponse want;
};

/// Create answers that decode, with what they decode to.
std::vector<GoodAnswer> GoodAnswers() {
  // Each entry pairs a body with its expected result. "null", "{}" and explicit nulls all leave
  // the fields at their defaults, and -0 decodes as 0. Only the first JSON value is read, so
  // anything after it is ignored, even invalid JSON or bytes. These bodies are reused in the
  // framing test to check the wire path against the direct decoder.
  return {
      {kCreated, {"r1", "/approve/r1", 2, 600}},
      {"null", {}},
      {" \r\n\tnull", {}},
      {"{}", {}},
      {R"({"id":null,"interval":null,"expires_in":null})", {}},
      {R"({"id":"","interval":0,"expires_in":-5})", {"", "", 0, -5}},
      {R"({"interval":9223372036854775807,"expires_in":-9223372036854775808})",
       {"", "", INT64_MAX, INT64_MIN}},
      {R"({"interval":-0})", {}},
      // Only the first value counts.
      {std::string(kCreated) + "\n", {"r1", "/approve/r1", 2, 600}},
      {std::string(kCreated) + R"({"id":"second"})", {"r1", "/approve/r1", 2, 600}},
      {std::string(kCreated) + "]] not json \xFF", {"r1", "/approve/r1", 2, 600}},
      {"null{", {}},
      {"nullx", {}},
      // Unknown keys of any type, nested or not; keys differing in case are other keys.
      {R"({"x":{"id":5,"y":[1,{"interval":"no"}]},"id":"a","w":[[]],"q":1.5,"t":true,)"
       R"("n":null,"ID":7,"Interval":"x","s":"\u0000"})",
       {"a", "", 0, 0}},
      // Of two equal keys the later wins; a later null leaves the earlier value.
      {R"({"id":"a","id":"b","interval":1,"interval":null})", {"b", "", 1, 0}},
      {R"({"id":"a","id":null})", {"a", "", 0, 0}},
      // Escapes.
      {R"({"id":"a\"b\\c\/d\n\u00e9\ud83d\ude00"})", {"a\"b\\c/d\né\xF0\x9F\x98\x80", "", 0, 0}},
      {R"({"id":"x\u0000y"})", {std::string("x\0y", 3), "", 0, 0}},
      // A byte order mark before the value is skipped.
      {"\xEF\xBB\xBF{\"id\":\"a\"}", {"a", "", 0, 0}},
      // Invalid UTF-8 in strings is replaced; after the value, even a NUL byte is ignored.
      {"{\"id\":\"\xE2\x82x\",\"\xFF\":\"}\"}", {"\xEF\xBF\xBDx", "", 0, 0}},
      {std::string("{\"id\":\"a\"}\0{", 12), {"a", "", 0, 0}},
      {R"({"id":"br}ace]s\\\"","x":"\\"})", {"br}ace]s\\\"", "", 0, 0}},
      // Unknown keys are not converted: numbers beyond any range are skipped like others.
      {R"({"x":1e400,"y":[-1e999,123456789012345678901234567890],"id":"a","z":{"w":1E+9}})",
       {"a", "", 0, 0}},
      // An unpaired surrogate escape is not a character: it becomes U+FFFD, in listed and
      // unknown keys alike.
      {R"({"x":{"note":"\ud83d"},"id":"\ud83d","verification_uri_complete":"a\udc00b\ud83d\u0041"})",
       {"\xEF\xBF\xBD",
        "a\xEF\xBF\xBD"
        "b\xEF\xBF\xBD"
        "A",
        0, 0}},
  };
}

// Failures are matched by substring, so a case names only the part of the message that matters,
// such as the offset and reason.
struct BadAnswer {
  std::string body;
  std::string want;  // a part of the message
};

/// Create answers that fail to decode, with a part of the failure's text.
std::vector<BadAnswer> BadAnswers() {
  // Offsets are byte positions in the body. In {"x":01}, the '0' at offset 5 is already a complete
  // number, so the '1' at offset 6 is where ',' or '}' was expected. Number fields reject 2.5, 1e3
  // and even 1.0. Bounds are checked exactly: INT64_MAX + 1 and INT64_MIN − 1 are both out of
  // range.
  return {
      {"", "unexpected end of input"},
      {"   \n", "unexpected end of input"},
      {"<html>", "syntax error"},
      {"{\"id\":", "unexpected end of input"},
      {"{\"id\":\"a\",}", "syntax error"},
      {"{\"id\":'a'}", "syntax error"},
      {"{\"id\":\"a\" /* c */}", "syntax error"},
      {"[]", "JSON value is an array, not an object"},
      {"\"text\"", "JSON value is a string, not an object"},
      {"12", "JSON value is a number, not an object"},
      {"true", "JSON value is a boolean, not an object"},
      {"false", "JSON value is a boolean, not an object"},
      {R"({"interval":2.5})", "\"interval\": 2.5 is not an integer"},
      {R"({"interval":1e3})", "\"interval\": 1e3 is not an integer"},
      {R"({"interval":1.0})", "\"interval\": 1.0 is not an integer"},
      {R"({"interval":"5"})", "\"interval\" must be an integer, not a string"},
      {R"({"interval":true})", "\"interval\" must be an integer, not a boolean"},
      {R"({"expires_in":9223372036854775808})",
       "\"expires_in\": 9223372036854775808 is out of the signed 64-bit range"},
      {R"({"expires_in":-9223372036854775809})",
       "\"expires_in\": -9223372036854775809 is out of the signed 64-bit range"},
      {R"({"expires_in":99999999999999999999999})", "out of the signed 64-bit range"},
      {R"({"id":5})", "\"id\" must be a string, not a number"},
      {R"({"id":false})", "\"id\" must be a string, not a boolean"},
      {R"({"id":{}})", "\"id\" must be a string, not an object"},
      {R"({"verification_uri_complete":["/a"]})",
       "\"verification_uri_complete\" must be a string, not an array"},
      {"{\"id\":\"a\x01\"}", "control character"},
      {"\xEF\xBB{}", "BOM"},
      {"nul", "invalid literal"},
      {"\"quoted \\\" text\"  ", "JSON value is a string, not an object"},
      {std::string("\0{}", 3), "unexpected NUL byte at offset 0"},
      {std::string("{\"id\":\"a\0\"}", 11), "unexpected NUL byte at offset 8"},
      {R"({"interval":1e400})", "\"interval\": 1e400 is not an integer"},
      {R"({"x":01})", "syntax error at offset 6: expected ',' or '}'"},
      {R"({"x":[-]})", "syntax error at offset 7: invalid number"},
      {R"({"x":1.})", "syntax error at offset 7: invalid number"},
      {R"({"x":"\q"})", "syntax error at offset 7: invalid escape"},
      {R"({"x":"\u12G4"})", "syntax error at offset 10: invalid \\u escape"},
      {R"({"x":{"a" 1}})", "syntax error at offset 10: expected ':'"},
      {R"({"x":[1 2]})", "syntax error at offset 8: expected ',' or ']'"},
      {R"({"x":tru})", "syntax error at offset 8: invalid literal"},
  };
}

// Compares all four fields and tags each mismatch with context, usually the body, so a failing row
// in a table shows which input it came from.
void ExpectFields(const CreateRequestResponse& got, const CreateRequestResponse& want,
                  const std::string& context) {
  EXPECT_EQ(got.ID, want.ID) << context;
  EXPECT_EQ(got.VerificationURIComplete, want.VerificationURIComplete) << context;
  EXPECT_EQ(got.Interval, want.Interval) << context;
  EXPECT_EQ(got.ExpiresIn, want.ExpiresIn) << context;
}

// Every good body must decode and match field by field; the failure text includes the decoder's
// message to show why a row broke.
TEST(ApiDecode, CreateAnswerTakesItsFieldsAndIgnoresEverythingElse) {
  for (const GoodAnswer& c : GoodAnswers()) {
    Result<CreateRequestResponse> got = DecodeCreateRequestResponse(c.body);
    ASSERT_TRUE(got) << c.body << ": " << got.error().message();
    ExpectFields(*got, c.want, c.body);
  }
}

// Every bad body must fail, and its message must contain the expected fragment.
TEST(ApiDecode, MalformedOrMistypedAnswersFail) {
  for (const BadAnswer& c : BadAnswers()) {
    Result<CreateRequestResponse> got = DecodeCreateRequestResponse(c.body);
    ASSERT_FALSE(got) << c.body;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.body;
  }
}

// The s suffix builds a std::string of the literal's full length. A plain char pointer would stop
// at the embedded NUL, and these cases would then test a different input.
TEST(ApiDecode, NulBytesNeverEndTheInputEarly) {
  using namespace std::string_literals;
  // After the value a NUL is just more ignored text; anywhere else it is an error.
  EXPECT_EQ(DecodeWaitResponse("{\"status\":\"ready\"}\0{"s)->Status, "ready");
  EXPECT_EQ(DecodeWaitResponse("{\"status\":\"ready\"}\n\0"s)->Status, "ready");
  // The NUL moves from the start, into whitespace, into an object, before a value, after a value
  // and into a string. Every position inside or before the value is rejected with its offset.
  for (const std::string& body :
       {"\0"s, "\0{}"s, " \0{\"status\":\"x\"}"s, "{\0}"s, "{\"status\":\0\"x\"}"s,
        "{\"status\":\"x\"\0}"s, "{\"status\":\"a\0b\"}"s}) {
    Result<WaitResponse> got = DecodeWaitResponse(body);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), HasSubstr("unexpected NUL byte at offset"));
  }
}

// The decoder differs from the encoder in one case. The truncated sequence E2 82 is a single
// maximal subpart and so becomes one replacement, while C0 AF becomes two because C0 can never
// start a valid sequence. The unknown key "other\xFF" with value \xFE shows that bad bytes in
// skipped text do not fail the decode.
TEST(ApiDecode, InvalidUtf8BecomesOneReplacementCharacterPerMaximalSubpart) {
  const std::string r = "\xEF\xBF\xBD";
  struct Case {
    std::string in, want;
  };
  const std::vector<Case> cases = {
      {"a\xFF"
       "b",
       "a" + r + "b"},
      {"\xE2\x82"
       "x",
       r + "x"},
      {"\xF0\x9F\x98", r},
      {"\xC0\xAF", r + r},
      {"\xED\xA0\x80", r + r + r},
      {"\x80\x80", r + r},
      {"ok\xE2\x9C\x93", "ok\xE2\x9C\x93"},
  };
  for (const Case& c : cases) {
    const std::string body =
        "{\"status\":\"" + c.in + "\",\"other\xFF\":\"\xFE\",\"error\":\"" + c.in + "\"}";
    Result<WaitResponse> got = DecodeWaitResponse(body);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Status, c.want);
    EXPECT_EQ(got->Error, c.want);
  }
}

TEST(ApiDecode, DeeplyNestedUnknownValuesAreSkippedWithoutRecursion) {
  // One million nested brackets, well beyond any call stack a per-level recursive skipper would
  // need, yet the known fields after them must still be read.
  const size_t depth = 1000000;
  std::string body = "{\"x\":" + std::string(depth, '[') + std::string(depth, ']') +
                     ",\"status\":\"ready\",\"ciphertext_base64\":\"Zm9v\"}";
  Result<WaitResponse> got = DecodeWaitResponse(body);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "ready");
  EXPECT_EQ(got->CiphertextBase64, "Zm9v");
  // The same depth of opening brackets with no closers, as a whole body, still fails: it is not an
  // object and the input ends first.
  EXPECT_FALSE(DecodeWaitResponse(std::string(depth, '[')));
}

// ---------------------------------------------------------------------------------------------
// The requests on the wire

TEST(ApiWire, CreateCallPostsTheCompactBodyWithOnlyContentTypeOfOurs) {
  // Reply answers every request the same way, and server.requests() records each raw request,
  // which lets the test inspect the request line, headers and body byte for byte.
  RawServer server(Reply(RawAnswer(201, kCreated)));
  Client client = NewClient(server.url(), kAmple);
  Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "r1");
  EXPECT_EQ(got->VerificationURIComplete, "/approve/r1");
  EXPECT_EQ(got->Interval, 2);
  EXPECT_EQ(got->ExpiresIn, 600);

  const std::vector<RawRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_THAT(seen[0].head, StartsWith("POST /api/v1/requests HTTP/1.1\r\n"));
  EXPECT_EQ(seen[0].body, kSampleBody);
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(std::strlen(kSampleBody)));
  // Host and Accept are the HTTP client's own; nothing else goes out.
  EXPECT_THAT(seen[0].HeaderNames(),
              UnorderedElementsAre("Host", "Accept", "Content-Type", "Content-Length"));
}

// The user agent is set once, before any call, and must appear exactly once on both the POST and
// the GET. Times(1) rules out a duplicate User-Agent header.
TEST(ApiWire, AUserAgentOnceSetGoesOutOnBothCalls) {
  RawServer server(Reply(RawAnswer(201, kCreated)));
  Client client = NewClient(server.url(), kAmple);
  client.SetUserAgent("tamrix/v9.8.7");
  ASSERT_TRUE(client.CreateRequest(SamplePayload()));
  (void)client.Wait("r1", 2);  // the answer is the create one: only the request matters here
  const std::vector<RawRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 2u);
  for (const RawRequest& r : seen) {
    EXPECT_EQ(r.Header("User-Agent"), "tamrix/v9.8.7") << r.head;
    EXPECT_THAT(r.HeaderNames(), Contains("User-Agent").Times(1)) << r.head;
  }
}

// Framing 0 uses Content-Length, framing 1 uses chunked encoding with one byte per chunk, and
// framing 2 has no length, so the close ends the body. Every good and bad body is sent in each
// framing. On failure, the client's message must be "decode response: " followed by the direct
// decoder's message, with the same offsets.
TEST(ApiWire, AnswersDecodeAlikeHoweverTheBodyIsFramed) {
  // Whatever the framing and however the bytes are split, reading the first value off the
  // wire must give what decoding the whole body gives.
  const std::vector<std::function<std::string(const std::string&)>> framings = {
      [](const std::string& body) { return RawAnswer(201, body); },
      [](const std::string& body) {
        std::string out = "HTTP/1.1 201 Created\r\nTransfer-Encoding: chunked\r\n\r\n";
        // The chunk size is in hex, so "1" means one byte. Every byte arriving in its own chunk is
        // the most finely split body a chunked answer can have.
        for (const char c : body) out += "1\r\n" + std::string(1, c) + "\r\n";
        return out + "0\r\n\r\n";
      },
      [](const std::string& body) {
        return "HTTP/1.1 201 Created\r\nConnection: close\r\n\r\n" + body;
      },
  };
  std::vector<std::string> bodies;
  for (const GoodAnswer& c : GoodAnswers()) bodies.push_back(c.body);
  for (const BadAnswer& c : BadAnswers()) bodies.push_back(c.body);
  for (const std::string& body : bodies) {
    const Result<CreateRequestResponse> direct = DecodeCreateRequestResponse(body);
    for (size_t f = 0; f < framings.size(); ++f) {
      RawServer server(Reply(framings[f](body)));
      Client client = NewClient(server.url(), kAmple);
      Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
      const std::string context = "framing " + std::to_string(f) + ": " + body;
      // Success must agree with the direct decode first. Only then are the fields or the messages
      // compared.
      ASSERT_EQ(got.ok(), direct.ok()) << context;
      if (got) {
        ExpectFields(*got, *direct, context);
      } else {
        EXPECT_EQ(got.error().message(), "decode response: " + direct.error().message()) << context;
      }
    }
  }
}

TEST(ApiWire, InterimAnswersBeforeTheRealOneAreSkipped) {
  // The 100 Continue and 103 Early Hints blocks are 1xx interim answers. The client must read past
  // them to the 201, so ExpiresIn 600 shows that the real answer was decoded.
  RawServer server(
      Reply("HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\n" +
            RawAnswer(201, kCreated)));
  Client client = NewClient(server.url(), kAmple);
  Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ExpiresIn, 600);
}

TEST(ApiWire, LargeCreateBodyGoesOutWithoutExpectOrChunks) {
  // libcurl would ask "Expect: 100-continue" for a body this large unless told not to.
  CreateRequestPayload payload = SamplePayload();
  // 20000 keys of 100 bytes each, plus quotes and commas, make a body of roughly 2 MB.
  // Content-Length must still equal the encoded size, and the body must arrive intact.
  payload.TemplateKeys.assign(20000, std::string(100, 'K'));
  const std::string want = *EncodeCreateRequestPayload(payload);
  RawServer server(Reply(RawAnswer(201, kCreated)));
  Client client = NewClient(server.url(), kAmple);
  ASSERT_TRUE(client.CreateRequest(payload));
  const std::vector<RawRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_FALSE(seen[0].Has("Expect"));
  EXPECT_FALSE(seen[0].Has("Transfer-Encoding"));
  EXPECT_EQ(seen[0].Header("Content-Length"), std::to_string(want.size()));
  EXPECT_EQ(seen[0].body, want);
}

TEST(ApiWire, WaitCallIsABareGetWithTheIntervalInDecimal) {
  struct Case {
    int64_t interval;
    std::string query;
  };
  // The interval is written in plain decimal with its sign. INT64_MIN checks that the most
  // negative value is formatted in full.
  const std::vector<Case> cases = {{5, "interval=5"},
                                   {0, "interval=0"},
                                   {-3, "interval=-3"},
                                   {INT64_MIN, "interval=-9223372036854775808"}};
  // One client makes all four calls in order, so seen[i] lines up with cases[i]. Each GET carries
  // only Host and Accept and has an empty body.
  RawServer server(Reply(RawAnswer(200, R"({"status":"pending"})")));
  Client client = NewClient(server.url(), kAmple);
  for (const Case& c : cases) {
    Result<WaitResponse> got = client.Wait("r1", c.interval);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(got->Status, "pending");
  }
  const std::vector<RawRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_THAT(seen[i].head,
                StartsWith("GET /api/v1/requests/r1/wait?" + cases[i].query + " HTTP/1.1\r\n"));
    EXPECT_THAT(seen[i].HeaderNames(), UnorderedElementsAre("Host", "Accept"));
    EXPECT_EQ(seen[i].body, "");
  }
}

TEST(ApiWire, RequestIdOutsideTheUnreservedSetIsPercentEncoded) {
  struct Case {
    std::string id, path;
  };
  // Only unreserved bytes (letters, digits, - . _ ~) stay as they are; everything else becomes %XX
  // in uppercase hex, byte by byte, including non-UTF-8 0xFF and NUL/CR/LF. Encoding '/', '?' and
  // '#' keeps an id from adding path segments, a query or a fragment. An empty id gives
  // "/api/v1/requests//wait?interval=1".
  const std::vector<Case> cases = {
      {"AZaz09-._~", "AZaz09-._~"},
      {"..", ".."},  // sent as it is: dot segments are not resolved
      {"a/b", "a%2Fb"},
      {"../../admin", "..%2F..%2Fadmin"},
      {"x?interval=9#f", "x%3Finterval%3D9%23f"},
      {"a b%", "a%20b%25"},
      {"\xC3\xA9\xFF", "%C3%A9%FF"},
      {std::string("\0\r\n", 3), "%00%0D%0A"},
      {"", ""},
  };
  RawServer server(Reply(RawAnswer(200, "{}")));
  Client client = NewClient(server.url(), kAmple);
  for (const Case& c : cases) ASSERT_TRUE(client.Wait(c.id, 1)) << c.id;
  const std::vector<RawRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), cases.size());
  for (size_t i = 0; i < cases.size(); ++i) {
    EXPECT_EQ(seen[i].target, "/api/v1/requests/" + cases[i].path + "/wait?interval=1");
  }
}

TEST(ApiWire, BaseUrlIsJoinedByPlainConcatenation) {
  // The handler answers 201 to POST and 200 otherwise, so both calls succeed and only their
  // targets are being tested.
  RawServer server([](const RawRequest& r, Connection& c) {
    c.Send(RawAnswer(r.method == "POST" ? 201 : 200, "{}"));
  });
  // A base ending in "/" produces a double slash, and "/svc/./x/.." is sent untouched. The client
  // does not normalize the joined path, and the server sees exactly base path + "/api/v1/...".
  for (const std::string& suffix : {std::string("/"), std::string("/svc/./x/..")}) {
    Client client = NewClient(server.url() + suffix, kAmple);
    ASSERT_TRUE(client.CreateRequest(SamplePayload()));
    ASSERT_TRUE(client.Wait("r1", 2));
  }
  const std::vector<RawRequest> seen = server.requests();
  ASSERT_EQ(seen.size(), 4u);
  EXPECT_EQ(seen[0].target, "//api/v1/requests");
  EXPECT_EQ(seen[1].target, "//api/v1/requests/r1/wait?interval=2");
  EXPECT_EQ(seen[2].target, "/svc/./x/../api/v1/requests");
  EXPECT_EQ(seen[3].target, "/svc/./x/../api/v1/requests/r1/wait?interval=2");
}

// ---------------------------------------------------------------------------------------------
// Status codes

TEST(ApiStatus, CreateSucceedsOnlyOn201) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // empty: success
  };
  const std::vector<Case> cases = {
      {201, kCreated, ""},
      {200, kCreated, std::string("unexpected status 200: ") + kCreated},
      {202, kCreated, std::string("unexpected status 202: ") + kCreated},
      {500, "", "unexpected status 500: "},
      {400, "  bad request\n\n", "unexpected status 400:   bad request\n\n"},
      {404, "\xFFnot utf-8", "unexpected status 404: \xFFnot utf-8"},
      {201, "", "decode response: "},
      {201, "<html>oops</html>", "decode response: "},
      {201, "[]", "decode response: cannot decode CreateRequestResponse: JSON value is an array"},
  };
  // The handler reads status and body by reference on the server thread. The test thread sets both
  // before each call, and the calls run one after another.
  int status = 0;
  std::string body;
  Served<> server([&](httplib::Server& s) {
    s.Post("/api/v1/requests", [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "application/json");
    });
  });
  Client client = NewClient(server.url(), kAmple);
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
    if (c.want.empty()) {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(got->ID, "r1");
      continue;
    }
    ASSERT_FALSE(got) << c.status;
    // rfind with position 0 is a starts-with test. It separates status failures, which have no
    // cause, from decode failures, which wrap one.
    if (c.want.rfind("unexpected status", 0) == 0) {
      EXPECT_EQ(got.error().message(), c.want);
      EXPECT_EQ(got.error().cause(), nullptr);
    } else {
      EXPECT_THAT(got.error().message(), StartsWith(c.want));
      ASSERT_NE(got.error().cause(), nullptr);
      EXPECT_EQ("decode response: " + got.error().cause()->message(), got.error().message());
    }
  }
}

// Wait decodes the body whatever the status. A 500 or 403 with a valid body succeeds, and only a
// 404 whose body decodes becomes "request expired or not found", with no cause. A 404 that does
// not decode is a decode failure with a cause. The content type is text/html on purpose, to show
// it is not checked.
TEST(ApiStatus, WaitDecodesFirstAndOnlyThenLooksFor404) {
  struct Case {
    int status;
    std::string body;
    std::string want_error;   // empty: success
    std::string want_status;  // of the record on success
  };
  const std::vector<Case> cases = {
      {200, R"({"status":"ready","ciphertext_base64":"Zm9v","error":""})", "", "ready"},
      {500, R"({"status":"pending"})", "", "pending"},
      {500, R"({"error":"boom"})", "", ""},
      {403, "null", "", ""},
      {202, "{}\n", "", ""},
      {404, R"({"error":"expired"})", "request expired or not found", ""},
      {404, "null", "request expired or not found", ""},
      {404, "", "decode wait response: ", ""},
      {404, "<html><body>Not Found</body></html>", "decode wait response: ", ""},
      {500, "Internal Server Error", "decode wait response: ", ""},
      {200, R"({"status":1})", "decode wait response: cannot decode WaitResponse: ", ""},
  };
  int status = 0;
  std::string body;
  Served<> server([&](httplib::Server& s) {
    s.Get(R"(/api/v1/requests/r1/wait)", [&](const httplib::Request&, httplib::Response& res) {
      res.status = status;
      res.set_content(body, "text/html");
    });
  });
  Client client = NewClient(server.url(), kAmple);
  for (const Case& c : cases) {
    status = c.status;
    body = c.body;
    Result<WaitResponse> got = client.Wait("r1", 2);
    if (c.want_error.empty()) {
      ASSERT_TRUE(got) << c.body << ": " << got.error().message();
      EXPECT_EQ(got->Status, c.want_status);
      continue;
    }
    ASSERT_FALSE(got) << c.body;
    if (c.want_error == "request expired or not found") {
      EXPECT_EQ(got.error().message(), c.want_error);
      EXPECT_EQ(got.error().cause(), nullptr);
    } else {
      EXPECT_THAT(got.error().message(), StartsWith(c.want_error));
      EXPECT_NE(got.error().cause(), nullptr);
    }
  }
  // After the failures above, the same client still returns all three fields of a successful
  // answer.
  status = 200;
  body = R"({"status":"ready","ciphertext_base64":"QQ==","error":"e"})";
  Result<WaitResponse> ready = client.Wait("r1", 2);
  ASSERT_TRUE(ready);
  EXPECT_EQ(ready->CiphertextBase64, "QQ==");
  EXPECT_EQ(ready->Error, "e");
}

TEST(ApiWire, WaitAnswersOffTheWireMatchTheFullDecoder) {
  // Plain objects are split where they lie, the ciphertext cut out of the received body; a
  // leading byte order mark sends the same text through the full decoder instead.
  const std::string big(300000, 'Q');
  const std::vector<std::string> bodies = {
      R"({"status":"ready","ciphertext_base64":"QUJD+/==","error":""})",
      R"({"ciphertext_base64":"AAAA","status":"ready","ciphertext_base64":"QUJD","x":"y"})",
      " {\n\t\"status\" : \"pending\" ,\"error\":\"not yet\"\r\n} and then some",
      R"({})",
      R"({"status":"ready","ciphertext_base64":")" + big + R"("})",
      R"({"status":"ready","ciphertext_base64":"QU\/D"})",  // an escape: the full decoder
      R"({"status":"ready","error":"caf\u00e9","ciphertext_base64":"QQ=="})",
      R"({"status":"ready","ciphertext_base64":null})",
      R"({"status":"ready","ciphertext_base64":"QQ==")",  // cut short
  };
  // full is the reference. direct and wire must succeed or fail with it. On success, all three
  // fields must match exactly; on failure, only the failure itself is compared, not the messages.
  for (const std::string& body : bodies) {
    const std::string context = body.substr(0, 80);
    const Result<WaitResponse> full = DecodeWaitResponse("\xEF\xBB\xBF" + body);
    const Result<WaitResponse> direct = DecodeWaitResponse(body);
    RawServer server(Reply("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body));
    Client client = NewClient(server.url(), kAmple);
    const Result<WaitResponse> wire = client.Wait("r1", 1);
    ASSERT_EQ(direct.ok(), full.ok()) << context;
    ASSERT_EQ(wire.ok(), full.ok()) << context;
    if (!full) continue;
    for (const Result<WaitResponse>* got : {&direct, &wire}) {
      EXPECT_EQ((*got)->Status, full->Status) << context;
      EXPECT_EQ((*got)->CiphertextBase64, full->CiphertextBase64) << context;
      EXPECT_EQ((*got)->Error, full->Error) << context;
    }
  }
}

// All three requests must arrive from the same client port, which means one TCP connection carried
// them. The 404 with the non-JSON body "gone" fails to decode, and even that failure keeps the
// connection. status is atomic because the handler reads it on a server thread.
TEST(ApiStatus, ClientStaysUsableAfterFailuresAndReusesItsConnection) {
  Recorder recorder;
  std::atomic<int> status{200};
  Served<> server([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      recorder.Add(req);
      res.status = status;
      res.set_content(status == 200 ? R"({"status":"pending"})" : "gone", "application/json");
    });
  });
  Client client = NewClient(server.url(), kAmple);
  ASSERT_TRUE(client.Wait("r1", 1));
  status = 404;
  EXPECT_FALSE(client.Wait("r1", 1));
  status = 200;
  ASSERT_TRUE(client.Wait("r1", 1));
  const std::vector<Seen> seen = recorder.seen();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].remote_port, seen[1].remote_port);
  EXPECT_EQ(seen[1].remote_port, seen[2].remote_port);
}

// ---------------------------------------------------------------------------------------------
// Redirects

TEST(ApiRedirect, TemporaryRedirectResendsThePostBody) {
  Recorder recorder;
  Served<> server([&](httplib::Server& s) {
    s.Post("/api/v1/requests", [&](const httplib::Request& req, httplib::Response& res) {
      recorder.Add(req);
      res.status = 307;
      res.set_header("Location", "/moved/requests");
      res.set_content("see elsewhere", "text/plain");
    });
    s.Post("/moved/requests", [&](const httplib::Request& req, httplib::Response& res) {
      recorder.Add(req);
      res.status = 201;
      res.set_content(kCreated, "application/json");
    });
  });
  Client client = NewClient(server.url(), kAmple);
  Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->ID, "r1");
  const std::vector<Seen> seen = recorder.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].target, "/moved/requests");
  EXPECT_EQ(seen[0].body, kSampleBody);
  EXPECT_EQ(seen[1].body, kSampleBody);
}

// On a 301 the GET is followed to the Location's path and query as given. The 301's own JSON body
// ("not this one") is discarded, not decoded.
TEST(ApiRedirect, MovedPermanentlyOnWaitIsFollowed) {
  Recorder recorder;
  Served<> server([&](httplib::Server& s) {
    s.Get(".*", [&](const httplib::Request& req, httplib::Response& res) {
      recorder.Add(req);
      if (req.path == "/new/wait") {
        res.set_content(R"({"status":"ready"})", "application/json");
        return;
      }
      res.status = 301;
      res.set_header("Location", "/new/wait?interval=7");
      res.set_content(R"({"status":"not this one"})", "application/json");
    });
  });
  Client client = NewClient(server.url(), kAmple);
  Result<WaitResponse> got = client.Wait("r1", 7);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->Status, "ready");
  const std::vector<Seen> seen = recorder.seen();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].target, "/api/v1/requests/r1/wait?interval=7");
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, "/new/wait?interval=7");
}

// A 3xx whose Location is empty or only whitespace is not followed. Wait decodes its body as the
// answer, since only 404 is special. CreateRequest fails as a non-201 and quotes the body. The
// same client makes both calls.
TEST(ApiRedirect, RedirectWithAnEmptyLocationIsTheAnswer) {
  for (const std::string location : {"Location:", "Location: \t"}) {
    const std::string body = R"({"status":"pending"})";
    RawServer server(Reply("HTTP/1.1 302 Found\r\n" + location + "\r\nContent-Length: " +
                           std::to_string(body.size()) + "\r\n\r\n" + body));
    Client client = NewClient(server.url(), kAmple);
    Result<WaitResponse> wait = client.Wait("r1", 1);
    ASSERT_TRUE(wait) << wait.error().message();
    EXPECT_EQ(wait->Status, "pending");
    Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
    ASSERT_FALSE(create);
    EXPECT_EQ(create.error().message(), "unexpected status 302: " + body);
  }
}

TEST(ApiRedirect, EndlessOrForeignRedirectsFailAsNoAnswer) {
  std::atomic<int> hops{0};
  Served<> server([&](httplib::Server& s) {
    // Registered before the catch-all, so /loop reaches this handler. Each hit redirects to
    // itself, and hops counts them.
    s.Get("/loop", [&](const httplib::Request&, httplib::Response& res) {
      ++hops;
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 302;
      res.set_header("Location", "/loop");
    });
    s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
      res.status = 308;
      res.set_header("Location", "file:///etc/passwd");
    });
  });
  Client client = NewClient(server.url(), kAmple);
  Result<WaitResponse> loop = client.Wait("r1", 1);
  ASSERT_FALSE(loop);
  EXPECT_THAT(loop.error().message(), StartsWith("do wait request: "));
  EXPECT_THAT(loop.error().message(), HasSubstr("redirects"));
  // The first request goes to the catch-all, and then /loop is hit 10 times. So 10 redirects were
  // followed before the next one ended the call as a transport failure with the "do wait request:
  // " prefix.
  EXPECT_EQ(hops, 10);

  // The POST gets a 308 to a file: URL. The client refuses to switch to that scheme and reports it
  // as a transport failure whose text mentions "file".
  Result<CreateRequestResponse> foreign = client.CreateRequest(SamplePayload());
  ASSERT_FALSE(foreign);
  EXPECT_THAT(foreign.error().message(), StartsWith("do request: "));
  EXPECT_THAT(foreign.error().message(), HasSubstr("file"));
}

// ---------------------------------------------------------------------------------------------
// No answer

TEST(ApiNoAnswer, ConnectionRefused) {
  // Connection refused is reported under each call's "do ..." prefix, with a cause attached.
  // "onnect" matches whichever capitalisation the transport message uses.
  Client client = NewClient("http://127.0.0.1:" + std::to_string(test::UnusedPort()), kAmple);
  Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error().message(), StartsWith("do request: "));
  EXPECT_THAT(create.error().message(), HasSubstr("onnect"));
  ASSERT_NE(create.error().cause(), nullptr);
  Result<WaitResponse> wait = client.Wait("r1", 1);
  ASSERT_FALSE(wait);
  EXPECT_THAT(wait.error().message(), StartsWith("do wait request: "));
  ASSERT_NE(wait.error().cause(), nullptr);
}

// NewClient accepts any string. A base with no scheme or with a non-HTTP scheme only fails when a
// call is sent, under the "do ..." prefix, not at construction.
TEST(ApiNoAnswer, BaseUrlWithoutUsableSchemeFailsAtSending) {
  const std::string port = std::to_string(test::UnusedPort());
  for (const std::string& base :
       {std::string(""), std::string("127.0.0.1:") + port, std::string("example.invalid"),
        std::string("/relative"), std::string("localhost:") + port,
        std::string("ftp://127.0.0.1:") + port, std::string("file:///tmp"),
        std::string("gopher://127.0.0.1:") + port}) {
    Client client = NewClient(base, kAmple);
    Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
    ASSERT_FALSE(create) << base;
    EXPECT_THAT(create.error().message(), StartsWith("do request: ")) << base;
    EXPECT_NE(create.error().cause(), nullptr);
    Result<WaitResponse> wait = client.Wait("r1", 1);
    ASSERT_FALSE(wait) << base;
    EXPECT_THAT(wait.error().message(), StartsWith("do wait request: ")) << base;
  }
}

// These bases are malformed as URLs: a port out of range, an unclosed IPv6 bracket, a space, a
// newline. Their failure comes from building the request, before any connection, under the "create
// ..." prefix.
TEST(ApiNoAnswer, BaseUrlTheParserRefusesFailsBeforeSending) {
  for (const char* base :
       {"http://127.0.0.1:99999", "http://[::1", "http://a b/", "http://exa\nmple/"}) {
    Client client = NewClient(base, kAmple);
    Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
    ASSERT_FALSE(create) << base;
    EXPECT_THAT(create.error().message(), StartsWith("create request: ")) << base;
    EXPECT_NE(create.error().cause(), nullptr);
    Result<WaitResponse> wait = client.Wait("r1", 1);
    ASSERT_FALSE(wait) << base;
    EXPECT_THAT(wait.error().message(), StartsWith("create wait request: ")) << base;
  }
}

TEST(ApiNoAnswer, SelfSignedCertificateIsRefused) {
  if (!tamrix::test::HaveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  tamrix::test::TempDir dir;
  const std::string key = (dir.path() / "key.pem").string();
  const std::string cert = (dir.path() / "cert.pem").string();
  const tamrix::test::RunResult made = tamrix::test::Run(
      {"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1",
       "-nodes", "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=127.0.0.1", "-addext",
       "subjectAltName=IP:127.0.0.1"});
  ASSERT_EQ(made.status, 0) << made.err;
  std::atomic<int> handled{0};
  Served<httplib::SSLServer> server(
      [&](httplib::SSLServer& s) {
        s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
          ++handled;
          res.set_content("{}", "application/json");
        });
        s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
          ++handled;
          res.status = 201;
          res.set_content(kCreated, "application/json");
        });
      },
      cert.c_str(), key.c_str());
  Client client = NewClient(server.url("https"), kAmple);
  Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error().message(), StartsWith("do request: "));
  EXPECT_THAT(create.error().message(), HasSubstr("certificate"));
  Result<WaitResponse> wait = client.Wait("r1", 1);
  ASSERT_FALSE(wait);
  EXPECT_THAT(wait.error().message(), StartsWith("do wait request: "));
  EXPECT_THAT(wait.error().message(), HasSubstr("certificate"));
  // handled stays 0: the TLS check fails before any HTTP request reaches a handler.
  EXPECT_EQ(handled, 0);
}

TEST(ApiNoAnswer, StallBeforeTheHeaderTimesOut) {
  // The server reads the request but never answers. With kShort, the time-out falls in the header
  // stage, so the message is "do ...: ... timed out", not a decode error.
  RawServer server([](const RawRequest&, Connection& c) { c.Hold(kStall); });
  Client client = NewClient(server.url(), kShort);
  Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error().message(), StartsWith("do request: "));
  EXPECT_THAT(create.error().message(), HasSubstr("timed out"));
  Result<WaitResponse> wait = client.Wait("r1", 1);
  ASSERT_FALSE(wait);
  EXPECT_THAT(wait.error().message(), StartsWith("do wait request: "));
  EXPECT_THAT(wait.error().message(), HasSubstr("timed out"));
  // Only an interim answer, or a header block that never ends.
  for (const char* start :
       {"HTTP/1.1 100 Continue\r\n\r\n", "HTTP/1.1 201 Created\r\nContent-Length: 100\r\n"}) {
    RawServer half(ReplyAndStall(start));
    Client half_client = NewClient(half.url(), kShort);
    Result<CreateRequestResponse> half_create = half_client.CreateRequest(SamplePayload());
    ASSERT_FALSE(half_create);
    EXPECT_THAT(half_create.error().message(), StartsWith("do request: "));
  }
}

TEST(ApiProxy, HttpProxyFromTheEnvironmentCarriesTheRequest) {
  RawServer proxy([](const RawRequest& r, Connection& c) {
    c.Send(r.method == "POST" ? RawAnswer(201, kCreated) : RawAnswer(200, R"({"status":"p"})"));
  });
  // Nothing listens at the service's own address: only the proxy can answer.
  const std::string base = "http://127.0.0.1:" + std::to_string(test::UnusedPort());
  ScopedEnv env("http_proxy", proxy.url());
  Client client = NewClient(base, kAmple);
  Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
  ASSERT_TRUE(create) << create.error().message();
  Result<WaitResponse> wait = client.Wait("r1", 3);
  ASSERT_TRUE(wait) << wait.error().message();
  EXPECT_EQ(wait->Status, "p");
  const std::vector<RawRequest> seen = proxy.requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].method, "POST");
  EXPECT_EQ(seen[0].target, base + "/api/v1/requests");
  EXPECT_EQ(seen[0].body, kSampleBody);
  EXPECT_EQ(seen[1].method, "GET");
  EXPECT_EQ(seen[1].target, base + "/api/v1/requests/r1/wait?interval=3");
}

// HTTP_PROXY in capitals is used, except when REQUEST_METHOD is set or when NO_PROXY or no_proxy
// lists 127.0.0.1. In those cases the client connects directly, the connection is refused, and the
// proxy records nothing.
TEST(ApiProxy, HttpProxyInCapitalsCarriesTheRequestExceptInCgiOrForNoProxyHosts) {
  struct Case {
    std::map<std::string, std::string> env;
    bool through_proxy;
  };
  const Case cases[] = {
      {{}, true},
      {{{"REQUEST_METHOD", "GET"}}, false},  // a CGI program: a request header set it
      {{{"NO_PROXY", "127.0.0.1"}}, false},  // NO_PROXY covers it as for http_proxy
      {{{"no_proxy", "localhost,127.0.0.1"}}, false},
  };
  for (const Case& c : cases) {
    RawServer proxy([](const RawRequest& r, Connection& conn) {
      conn.Send(r.method == "POST" ? RawAnswer(201, kCreated)
                                   : RawAnswer(200, R"({"status":"p"})"));
    });
    const std::string base = "http://127.0.0.1:" + std::to_string(test::UnusedPort());
    ScopedEnv upper("HTTP_PROXY", proxy.url());
    // Each ScopedEnv sits behind a unique_ptr, so growing the vector never copies one. A copy
    // would unset the variable early, when the temporary died. All of them unset at the end of the
    // iteration.
    std::vector<std::unique_ptr<ScopedEnv>> extra;
    for (const auto& [name, value] : c.env) {
      extra.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    }
    Client client = NewClient(base, kAmple);
    Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
    const std::vector<RawRequest> seen = proxy.requests();
    if (c.through_proxy) {
      ASSERT_TRUE(create) << create.error().message();
      ASSERT_EQ(seen.size(), 1u);
      EXPECT_EQ(seen[0].target, base + "/api/v1/requests");
    } else {
      // Straight to the service's own address, where nothing listens.
      ASSERT_FALSE(create) << testing::PrintToString(c.env);
      EXPECT_THAT(create.error().message(), StartsWith("do request: "));
      EXPECT_TRUE(seen.empty()) << testing::PrintToString(c.env);
    }
  }
}

// With both set, the lower-case http_proxy carries the request and the server named in capitals
// sees nothing.
TEST(ApiProxy, LowerCaseHttpProxyWinsOverCapitals) {
  RawServer lower([](const RawRequest&, Connection& c) { c.Send(RawAnswer(201, kCreated)); });
  RawServer upper([](const RawRequest&, Connection& c) { c.Send(RawAnswer(201, kCreated)); });
  ScopedEnv a("http_proxy", lower.url());
  ScopedEnv b("HTTP_PROXY", upper.url());
  Client client = NewClient("http://127.0.0.1:" + std::to_string(test::UnusedPort()), kAmple);
  Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
  ASSERT_TRUE(create) << create.error().message();
  EXPECT_EQ(lower.requests().size(), 1u);
  EXPECT_TRUE(upper.requests().empty());
}

// A private certificate authority and a certificate for 127.0.0.1 that it signed, as a team's
// internal service has.
struct PrivateCa {
  tamrix::test::TempDir dir;
  std::string ca, key, cert, hashed_dir, other_ca;

  bool Make() {
    const auto path = [&](const char* name) { return (dir.path() / name).string(); };
    ca = path("ca.pem");
    key = path("leaf.key");
    cert = path("leaf.pem");
    other_ca = path("other-ca.pem");
    hashed_dir = path("certs");
    std::filesystem::create_directory(hashed_dir);
    // leaf.ext gives the leaf an IP subject alternative name matching the host, and marks it as
    // not a CA. The signing step reads it through -extfile.
    dir.Write("leaf.ext", "subjectAltName=IP:127.0.0.1\nbasicConstraints=critical,CA:FALSE\n");
    // Every key is an unencrypted P-256 EC key (-nodes), so no passphrase is ever asked for.
    const std::vector<std::string> ec = {"-newkey", "ec", "-pkeyopt",
                                         "ec_paramgen_curve:prime256v1", "-nodes"};
    // A failed openssl step is recorded as a test failure with the subcommand (argv[1]) and its
    // stderr, and Make stops at that step.
    const auto run = [](std::vector<std::string> argv) {
      const tamrix::test::RunResult r = tamrix::test::Run(argv);
      EXPECT_EQ(r.status, 0) << argv[1] << ": " << r.err;
      return r.status == 0;
    };
    // Inserts the shared key options between the command and its own arguments, for example
    // "openssl req -x509 <ec options> -keyout ...".
    const auto with = [&](std::vector<std::string> head, std::vector<std::string> tail) {
      head.insert(head.end(), ec.begin(), ec.end());
      head.insert(head.end(), tail.begin(), tail.end());
      return head;
    };
    return run(with({"openssl", "req", "-x509"}, {"-keyout", path("ca.key"), "-out", ca, "-days",
                                                  "1", "-subj", "/CN=tamrix test CA"})) &&
           run(with({"openssl", "req", "-x509"}, {"-keyout", path("other.key"), "-out", other_ca,
                                                  "-days", "1", "-subj", "/CN=another CA"})) &&
           run(with({"openssl", "req"},
                    {"-keyout", key, "-out", path("leaf.csr"), "-subj", "/CN=127.0.0.1"})) &&
           run({"openssl", "x509", "-req", "-in", path("leaf.csr"), "-CA", ca, "-CAkey",
                path("ca.key"), "-CAcreateserial", "-out", cert, "-days", "1", "-extfile",
                path("leaf.ext")}) &&
           std::filesystem::copy_file(ca, hashed_dir + "/ca.pem") &&
           run({"openssl", "rehash", hashed_dir});
  }
};

// The private CA is trusted only through SSL_CERT_FILE or a rehashed SSL_CERT_DIR. When
// SSL_CERT_FILE names another CA, trust fails, because the file replaces the default store instead
// of adding to it. "both" shows that the directory is still consulted when the file names a
// different CA.
TEST(ApiTrust, PrivateCaIsTrustedThroughSslCertFileOrDirOnly) {
  if (!tamrix::test::HaveProgram("openssl")) GTEST_SKIP() << "openssl not installed";
  PrivateCa pki;
  ASSERT_TRUE(pki.Make());
  Served<httplib::SSLServer> server(
      [&](httplib::SSLServer& s) {
        s.Post(".*", [&](const httplib::Request&, httplib::Response& res) {
          res.status = 201;
          res.set_content(kCreated, "application/json");
        });
        s.Get(".*", [&](const httplib::Request&, httplib::Response& res) {
          res.set_content(R"({"status":"pending"})", "application/json");
        });
      },
      pki.cert.c_str(), pki.key.c_str());
  struct Case {
    const char* what;
    std::map<std::string, std::string> env;
    bool trusted;
  };
  const Case cases[] = {
      {"the system store alone", {}, false},
      {"SSL_CERT_FILE", {{"SSL_CERT_FILE", pki.ca}}, true},
      {"SSL_CERT_DIR after openssl rehash", {{"SSL_CERT_DIR", pki.hashed_dir}}, true},
      {"both", {{"SSL_CERT_FILE", pki.other_ca}, {"SSL_CERT_DIR", pki.hashed_dir}}, true},
      // Set, it replaces the system store rather than adding to it.
      {"SSL_CERT_FILE of another CA", {{"SSL_CERT_FILE", pki.other_ca}}, false},
      {"SSL_CERT_FILE of the system store",
       {{"SSL_CERT_FILE", "/etc/ssl/certs/ca-certificates.crt"}},
       false},
  };
  for (const Case& c : cases) {
    std::vector<std::unique_ptr<ScopedEnv>> env;
    for (const auto& [name, value] : c.env) {
      env.push_back(std::make_unique<ScopedEnv>(name.c_str(), value));
    }
    // A new client for each case, so each one sees only that case's environment.
    Client client = NewClient(server.url("https"), kAmple);
    Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
    // Wait is called even when the create call failed. Each call makes its own TLS attempt, and
    // both must agree with the case.
    Result<WaitResponse> wait = client.Wait("r1", 1);
    if (c.trusted) {
      ASSERT_TRUE(create) << c.what << ": " << create.error().message();
      ASSERT_TRUE(wait) << c.what << ": " << wait.error().message();
      EXPECT_EQ(wait->Status, "pending");
    } else {
      ASSERT_FALSE(create) << c.what;
      EXPECT_THAT(create.error().message(), StartsWith("do request: ")) << c.what;
      EXPECT_THAT(create.error().message(), HasSubstr("certificate")) << c.what;
      ASSERT_FALSE(wait) << c.what;
      EXPECT_THAT(wait.error().message(), StartsWith("do wait request: ")) << c.what;
    }
  }
}

TEST(ApiLoad, MissingLibcurlFailsTheFirstCallWithAClearError) {
  // The soname can only change before libcurl is loaded. If an earlier test in this process
  // already made a request, the switch returns false and the test skips.
  if (!UseLibcurlSonameForTesting("libtamrix-no-such-curl.so.4")) {
    GTEST_SKIP() << "libcurl is already loaded in this process; run this test on its own, as "
                    "ctest does";
  }
  // Nothing listens on port 1, but the message must start with the load failure under each call's
  // "do ..." prefix, which shows the failed load is reported before any connection error.
  Client client = NewClient("http://127.0.0.1:1", kAmple);
  Result<CreateRequestResponse> create = client.CreateRequest(SamplePayload());
  ASSERT_FALSE(create);
  EXPECT_THAT(create.error().message(),
              StartsWith("do request: cannot load libtamrix-no-such-curl.so.4: "));
  Result<WaitResponse> wait = client.Wait("r1", 1);
  ASSERT_FALSE(wait);
  EXPECT_THAT(wait.error().message(),
              StartsWith("do wait request: cannot load libtamrix-no-such-curl.so.4: "));
  // Once the library can be had, the same client works.
  ASSERT_TRUE(UseLibcurlSonameForTesting("libcurl.so.4"));
  RawServer server([](const RawRequest&, Connection& c) { c.Send(RawAnswer(201, kCreated)); });
  Client working = NewClient(server.url(), kAmple);
  Result<CreateRequestResponse> created = working.CreateRequest(SamplePayload());
  EXPECT_TRUE(created) << created.error().message();
}

// ---------------------------------------------------------------------------------------------
// Broken answers

TEST(ApiBroken, StallInsideTheBodyFailsWithTheCallsDecodeOrStatusMessage) {
  {
    RawServer server(ReplyAndStall("HTTP/1.1 201 Created\r\nContent-Length: 100\r\n\r\n{\"id\":"));
    Client client = NewClient(server.url(), kShort);
    Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("decode response: "));
    EXPECT_THAT(got.error().message(), HasSubstr("timed out"));
  }
  {
    RawServer server(ReplyAndStall("HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n"));
    Client client = NewClient(server.url(), kShort);
    Result<WaitResponse> got = client.Wait("r1", 1);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("decode wait response: "));
    EXPECT_THAT(got.error().message(), HasSubstr("timed out"));
  }
  {
    // Chunked, and a 404 whose body never ends: still a decode failure.
    RawServer server(ReplyAndStall(
        "HTTP/1.1 404 Not Found\r\nTransfer-Encoding: chunked\r\n\r\n5\r\n{\"err\r\n"));
    Client client = NewClient(server.url(), kShort);
    Result<WaitResponse> got = client.Wait("r1", 1);
    ASSERT_FALSE(got);
    EXPECT_THAT(got.error().message(), StartsWith("decode wait response: "));
  }
  {
    // A 503 whose body stalls after "busy, try" still gets a status error that quotes the bytes
    // received before the time-out, and no time-out text.
    RawServer server(
        ReplyAndStall("HTTP/1.1 503 Unavailable\r\nContent-Length: 100\r\n\r\nbusy, try"));
    Client client = NewClient(server.url(), kShort);
    Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "unexpected status 503: busy, try");
  }
}

TEST(ApiBroken, CutOrShortBodiesFailToDecode) {
  struct Case {
    std::string answer;
    std::string want;  // a part of the cause
  };
  // The want of the chunked case is empty, so any message passes, and only the "decode wait
  // response: " prefix and the presence of a cause are checked.
  const std::vector<Case> cases = {
      // Cut mid-body: the connection closes before Content-Length is reached.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\":\"rea", "transfer closed"},
      // A syntax error in what did arrive is reported as such.
      {"HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n{\"status\" 1", "syntax error"},
      // Cut inside a chunked body.
      {"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\n{\"st\r\n", ""},
      // A Content-Length shorter than the JSON cuts the value.
      {"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\n{\"status\":\"ready\"}",
       "syntax error at offset 5: unexpected end of input in a string"},
      // No length and the connection closes early.
      {"HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n{\"status\":", "end of input"},
  };
  // Every case closes the connection after its bytes, so each failure comes from the body content
  // or its length, not from a time-out.
  for (const Case& c : cases) {
    RawServer server(Reply(c.answer));
    Client client = NewClient(server.url(), kAmple);
    Result<WaitResponse> got = client.Wait("r1", 1);
    ASSERT_FALSE(got) << c.answer;
    EXPECT_THAT(got.error().message(), StartsWith("decode wait response: ")) << c.answer;
    EXPECT_THAT(got.error().message(), HasSubstr(c.want)) << c.answer;
    ASSERT_NE(got.error().cause(), nullptr);
  }
}

TEST(ApiBroken, NothingAfterTheFirstValueIsWaitedFor) {
  const std::string ready = R"({"status":"ready","ciphertext_base64":"QQ=="})";
  // Each script sends a complete first value and then something that never ends cleanly or that
  // contradicts it. The call must succeed with the first value's fields each time.
  const std::vector<RawServer::Script> scripts = {
      // Bytes past the declared length.
      Reply("HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(ready.size()) + "\r\n\r\n" +
            ready + "GARBAGE{\"status\":\"no\"}"),
      // Text after the value within the body.
      Reply(RawAnswer(200, ready + "\n{\"status\":\"second\"}\n<html>")),
      // A Content-Length longer than the body, and the connection left open.
      ReplyAndStall("HTTP/1.1 200 OK\r\nContent-Length: 1000\r\n\r\n" + ready),
      // A chunked body that never ends after the value.
      ReplyAndStall("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n" +
                    [&] {
                      char size[16];
                      // The chunk covers the value plus one newline. For this 45-byte value the
                      // size is 46, written "2e". No zero-length final chunk ever follows.
                      std::snprintf(size, sizeof size, "%zx", ready.size() + 1);
                      return std::string(size);
                    }() +
                    "\r\n" + ready + "\n\r\n"),
      // An endless body after the value.
      [&](const RawRequest&, Connection& c) {
        // Send returns false once the client has closed, which stops the loop. Otherwise it sends
        // at most 16384 × 64 KiB = 1 GiB, so the test ends even if the client keeps reading.
        if (!c.Send("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + ready)) return;
        const std::string chunk(1 << 16, 'x');
        for (int i = 0; i < 16384 && c.Send(chunk); ++i) {
        }
      },
  };
  for (size_t i = 0; i < scripts.size(); ++i) {
    RawServer server(scripts[i]);
    // A client that waited for more bytes would fail the call all the same: the stalls in a
    // time-out, the endless body at the size cap. So the time-out can leave ample room.
    Client client = NewClient(server.url(), kAmple);
    Result<WaitResponse> got = client.Wait("r1", 1);
    ASSERT_TRUE(got) << i << ": " << got.error().message();
    EXPECT_EQ(got->Status, "ready");
    EXPECT_EQ(got->CiphertextBase64, "QQ==");
  }
}

/// An answer whose body starts with `start` and then repeats `fill` without end.
RawServer::Script Endless(std::string status, std::string start, char fill) {
  return [=](const RawRequest&, Connection& c) {
    // If the client closes early, Send fails and the script stops.
    if (!c.Send("HTTP/1.1 " + status + "\r\nConnection: close\r\n\r\n" + start)) return;
    const std::string chunk(1 << 16, fill);
    // 4 GiB at most, so a client that never stops still ends the test.
    for (int i = 0; i < 65536 && c.Send(chunk); ++i) {
    }
  };
}

// The endless body is a string that never closes. The client stops reading at 64 MiB and fails
// with this exact message, not with a syntax or time-out error.
TEST(ApiBroken, EndlessWaitBodyStopsAtTheCap) {
  {
    RawServer server(Endless("200 OK", "{\"status\":\"", 'a'));
    Client client = NewClient(server.url(), kAmple);
    Result<WaitResponse> got = client.Wait("r1", 1);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "decode wait response: answer body exceeds 64 MiB");
  }
}

TEST(ApiBroken, EndlessCreateBodyStopsAtTheCap) {
  {
    // An opening of nested '[' that never ends fails at the same 64 MiB cap for CreateRequest,
    // under its own prefix.
    RawServer server(Endless("201 Created", "{\"x\":", '['));
    Client client = NewClient(server.url(), kAmple);
    Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(), "decode response: answer body exceeds 64 MiB");
  }
  {
    // A non-201 body is only quoted, not decoded. The quote stops at 65536 bytes and adds a marker
    // naming the cut, and the call fails with the status error instead of the cap message.
    RawServer server(Endless("500 Oops", "", 'e'));
    Client client = NewClient(server.url(), kAmple);
    Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message(),
              "unexpected status 500: " + std::string(65536, 'e') + " [... cut after 65536 bytes]");
  }
}

TEST(ApiBroken, QuotedBodyIsNotCutInsideACharacter) {
  // 65535 ASCII bytes, then a three-byte character across the cut.
  const std::string body = std::string(65535, 'a') + "\xE2\x9C\x93" + "tail";
  RawServer server(Reply(RawAnswer(502, body)));
  Client client = NewClient(server.url(), kAmple);
  Result<CreateRequestResponse> got = client.CreateRequest(SamplePayload());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(),
            "unexpected status 502: " + std::string(65535, 'a') + " [... cut after 65535 bytes]");
  // A body of exactly the cap is quoted whole.
  RawServer exact(Reply(RawAnswer(502, std::string(65536, 'b'))));
  Client exact_client = NewClient(exact.url(), kAmple);
  EXPECT_EQ(exact_client.CreateRequest(SamplePayload()).error().message(),
            "unexpected status 502: " + std::string(65536, 'b'));
}

}  // namespace
}  // namespace tamrix::api
