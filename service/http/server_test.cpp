/*
 * Drives the HTTP server end to end over real sockets. Each test starts a Server on its own thread
 * through Running, writes raw bytes to it with RawConnection (or with curl and an Asio TLS
 * client), and parses what comes back with TakeAnswer. Handlers run on the loop thread, so
 * whatever they share with the test thread is guarded by a mutex or an atomic, or is read back
 * through Post and a promise. Parked Replies are kept in vectors and answered later from Post, a
 * timer or on_stop, which is how the tests reach the server's deferred paths; log lines are
 * collected under a lock and checked afterwards.
 */
#include "service/http/server.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <future>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace tamrix::service::http {
namespace {

using namespace std::chrono_literals;
using test::RawConnection;

// One answer taken off the wire; header names in lower case.
struct Answer {
  // Parsed from the three digits after the status line's version.
  int status = 0;
  // Keyed by lower-cased name, so a header repeated in one answer keeps only its last value here.
  std::map<std::string, std::string> headers;
  std::string body;
};

// Lowers ASCII A to Z only and leaves every other byte as it is, so the result does not depend on
// the locale.
std::string Lower(std::string s) {
  for (char& c : s)
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  return s;
}

// Takes one whole answer (framed by Content-Length) off the front of `wire`, or nothing yet.
std::optional<Answer> TakeAnswer(std::string* wire) {
  // The header block ends at the first blank line; until it has arrived nothing is parsed and
  // `wire` is left untouched.
  const auto end = wire->find("\r\n\r\n");
  if (end == std::string::npos) return std::nullopt;
  Answer a;
  // Takes the status from offsets 9 to 11, which assumes the nine-byte prefix "HTTP/1.1 ":
  // "HTTP/1.1 200 OK" gives 200.
  a.status = std::stoi(wire->substr(9, 3));
  // Skips the status line; header lines run from here to `end`.
  size_t pos = wire->find("\r\n") + 2;
  while (pos < end) {
    const auto eol = wire->find("\r\n", pos);
    // Each line is split at its first colon, and the value is taken from two bytes past it, which
    // assumes exactly one space after the colon: "Content-Length: 16" gives "16".
    const std::string line = wire->substr(pos, eol - pos);
    const auto colon = line.find(':');
    a.headers[Lower(line.substr(0, colon))] = line.substr(colon + 2);
    pos = eol + 2;
  }
  // Without Content-Length the body counts as empty; the server's answers are framed by length, so
  // chunked answers are not parsed here.
  const size_t length =
      a.headers.count("content-length") ? std::stoul(a.headers["content-length"]) : 0;
  // Waits until the whole body is buffered: with the blank line at offset 100 and a length of 16,
  // it needs at least 120 bytes.
  if (wire->size() < end + 4 + length) return std::nullopt;
  a.body = wire->substr(end + 4, length);
  // Removes the answer it took, so the next call sees the next pipelined answer.
  wire->erase(0, end + 4 + length);
  return a;
}

// Takes `wire` by value, so counting consumes a copy and leaves the caller's buffer whole.
size_t CountAnswers(std::string wire) {
  size_t n = 0;
  while (TakeAnswer(&wire)) ++n;
  return n;
}

// Reads `n` whole answers from `c`.
std::vector<Answer> ReadAnswers(RawConnection& c, size_t n) {
  std::string wire;
  // The predicate reparses everything read so far after each read and stops once `n` whole answers
  // are in. If the connection ends sooner, fewer are returned, and callers assert on the count.
  c.ReadUntil(&wire, [n](std::string_view w) { return CountAnswers(std::string(w)) >= n; });
  std::vector<Answer> out;
  while (auto a = TakeAnswer(&wire)) out.push_back(*a);
  return out;
}

// A plain-text answer with the given body and status, used by most handlers.
Response Text(std::string body, int status = 200) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "text/plain"}};
  r.body = std::move(body);
  return r;
}

// A server running on its own thread; stopped and joined on destruction.
class Running {
 public:
  // The log lambda captures the shared Log rather than `this`, so the Log outlives Running for as
  // long as the server keeps the function.
  Running(Handler handler, ServerOptions options = {}) : log_(std::make_shared<Log>()) {
    options.log = [log = log_](std::string_view line) {
      std::lock_guard lock(log->mutex);
      log->lines.emplace_back(line);
    };
    // Built in place after `options.log` is set; Listen runs here, before the thread starts, so
    // port() is known once construction returns, and a failure becomes a runtime_error that
    // callers may catch.
    server_.emplace(std::move(handler), std::move(options));
    auto port = server_->Listen();
    if (!port) throw std::runtime_error(port.error().message());
    port_ = *port;
    // Run blocks this thread until Stop has finished; the promise is fulfilled only after Run
    // returns.
    thread_ = std::thread([this] {
      server_->Run();
      returned_.set_value();
    });
  }
  // Stop may be called from any thread, also after Run already returned; the join then waits for
  // the loop thread to leave Run.
  ~Running() {
    server_->Stop();
    thread_.join();
  }
  Server& server() { return *server_; }
  int port() const { return port_; }
  /// True once Run returned, waiting at most `bound`.
  bool Returned(std::chrono::seconds bound) {
    return returned_.get_future().wait_for(bound) == std::future_status::ready;
  }
  std::vector<std::string> LogLines() {
    std::lock_guard lock(log_->mutex);
    return log_->lines;
  }

 private:
  // Written by the log callback on the loop thread and read by LogLines on the test thread, hence
  // the mutex.
  struct Log {
    std::mutex mutex;
    std::vector<std::string> lines;
  };
  std::shared_ptr<Log> log_;
  // Optional so the Server can be built in the constructor body after its options are complete.
  std::optional<Server> server_;
  int port_ = 0;
  std::thread thread_;
  std::promise<void> returned_;
};

// The handler records every Request and echoes the body size and one header, so the test can check
// both the parsed request and the framing the server adds.
TEST(HttpServer, HandsTheHandlerTheWholeRequestAndFramesItsAnswer) {
  std::mutex mutex;
  std::vector<Request> seen;
  Running s([&](Request req, Reply reply) {
    {
      std::lock_guard lock(mutex);
      seen.push_back(req);
    }
    // Reports the body size, so the test can tell that a body sent after 100 Continue and a
    // chunked one both arrived whole.
    Response r = Text("you sent " + std::to_string(req.body.size()) + " bytes");
    // Looks the header up in a different case from the "X-Mixed-Case" the client sent.
    r.headers.emplace_back("X-Seen", std::string(req.Header("x-MIXED-case")));
    reply.Send(r);
  });

  RawConnection c(s.port());
  // The target holds a second '?': the path ends at the first one, so the query becomes
  // "a=1&b=?2".
  ASSERT_TRUE(c.Send("GET /api/v1/thing?a=1&b=?2 HTTP/1.1\r\nHost: h\r\nX-Mixed-Case: v1\r\n\r\n"));
  auto first = ReadAnswers(c, 1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].status, 200);
  EXPECT_EQ(first[0].body, "you sent 0 bytes");
  EXPECT_EQ(first[0].headers["x-seen"], "v1");
  EXPECT_EQ(first[0].headers["content-type"], "text/plain");
  // "you sent 0 bytes" is 16 bytes long.
  EXPECT_EQ(first[0].headers["content-length"], "16");
  EXPECT_EQ(first[0].headers["connection"], "keep-alive");
  EXPECT_TRUE(first[0].headers["date"].ends_with(" GMT")) << first[0].headers["date"];
  // Plain HTTP: no Strict-Transport-Security.
  EXPECT_EQ(first[0].headers.count("strict-transport-security"), 0u);

  // The same connection carries a POST whose client waits for 100 Continue, then a chunked one
  // (the coding's name in any case).
  ASSERT_TRUE(
      c.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nExpect: 100-continue\r\n\r\n"));
  std::string wire;
  // Reads only up to the interim answer's blank line, so the 100 Continue must come before the
  // client sends the body.
  ASSERT_TRUE(c.ReadUntil(&wire, [](std::string_view w) { return w.find("\r\n\r\n") != w.npos; }));
  EXPECT_EQ(wire, "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(c.Send("hello"));
  ASSERT_TRUE(
      c.Send("POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
             "3\r\nabc\r\n2\r\nde\r\n0\r\n\r\n"));
  // Both POSTs report 5 bytes: "hello" and the chunks 3 + 2 = "abcde".
  auto more = ReadAnswers(c, 2);
  ASSERT_EQ(more.size(), 2u);
  EXPECT_EQ(more[0].body, "you sent 5 bytes");
  EXPECT_EQ(more[1].body, "you sent 5 bytes");

  std::lock_guard lock(mutex);
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[0].method, "GET");
  EXPECT_EQ(seen[0].target, "/api/v1/thing?a=1&b=?2");
  EXPECT_EQ(seen[0].path, "/api/v1/thing");
  EXPECT_EQ(seen[0].query, "a=1&b=?2");
  EXPECT_EQ(seen[0].remote, "127.0.0.1");
  EXPECT_EQ(seen[0].peer, "127.0.0.1");
  EXPECT_FALSE(seen[0].tls);
  EXPECT_EQ(seen[0].Header("host"), "h");
  EXPECT_EQ(seen[0].Header("absent"), "");
  // Headers keep the order and spelling they were sent in: Host first, then X-Mixed-Case.
  ASSERT_EQ(seen[0].headers.size(), 2u);
  EXPECT_EQ(seen[0].headers[1].first, "X-Mixed-Case");
  EXPECT_EQ(seen[1].method, "POST");
  EXPECT_EQ(seen[1].body, "hello");
  EXPECT_EQ(seen[1].query, "");
  EXPECT_EQ(seen[2].body, "abcde");
}

// HTTP/1.1 keeps the connection unless the client sends Connection: close; HTTP/1.0 closes unless
// it sends Connection: keep-alive.
TEST(HttpServer, KeepsOrClosesTheConnectionAsTheClientAsks) {
  Running s([](Request, Reply reply) { reply.Send(Text("ok")); });
  const struct {
    const char* request;
    bool keep_alive;
  } cases[] = {
      {"GET / HTTP/1.1\r\nHost: h\r\n\r\n", true},
      {"GET / HTTP/1.1\r\nHost: h\r\nConnection: close\r\n\r\n", false},
      {"GET / HTTP/1.0\r\n\r\n", false},
      {"GET / HTTP/1.0\r\nConnection: keep-alive\r\n\r\n", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.request);
    RawConnection conn(s.port());
    ASSERT_TRUE(conn.Send(c.request));
    auto answers = ReadAnswers(conn, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "ok");
    EXPECT_EQ(answers[0].headers["connection"], c.keep_alive ? "keep-alive" : "close");
    if (!c.keep_alive) {
      // After an answer marked close, the server closes the socket and nothing more arrives.
      EXPECT_EQ(conn.ReadToEnd(), "");
      EXPECT_TRUE(conn.closed());
    }
  }
}

// /slow is answered by a 50 ms timer while /a and /b are answered at once, yet their answers must
// reach the wire after /slow's.
TEST(HttpServer, AnswersPipelinedRequestsInOrderEvenWhenTheFirstIsParked) {
  Server* server = nullptr;
  Running s([&](Request req, Reply reply) {
    if (req.path == "/slow") {
      // After is loop-thread only and handlers run on the loop, so it can be called here; the
      // lambda is mutable because Send is not const.
      server->After(50ms, [reply, req]() mutable { reply.Send(Text(req.path)); });
      return;
    }
    reply.Send(Text(req.path));
  });
  server = &s.server();
  RawConnection c(s.port());
  ASSERT_TRUE(
      c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"
             "GET /a HTTP/1.1\r\nHost: h\r\n\r\n"
             "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 2\r\n\r\nxy"));
  auto answers = ReadAnswers(c, 3);
  ASSERT_EQ(answers.size(), 3u);
  EXPECT_EQ(answers[0].body, "/slow");
  EXPECT_EQ(answers[1].body, "/a");
  EXPECT_EQ(answers[2].body, "/b");
}

// The next request arriving while the first is parked leaves the session with no read or wait
// pending; it must still be there to answer both.
TEST(HttpServer, ARequestSentWhileTheFirstIsParkedIsAnsweredAfterIt) {
  // Hands the parked Reply to the test thread; set_value returns void, so the handler returns
  // straight after parking.
  std::promise<Reply> parked;
  Running s([&](Request req, Reply reply) {
    if (req.path == "/slow") return parked.set_value(reply);
    reply.Send(Text(req.path));
  });
  RawConnection c(s.port());
  ASSERT_TRUE(c.Send("GET /slow HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Blocks until the loop has parked the first request.
  Reply reply = parked.get_future().get();
  ASSERT_TRUE(c.Send("GET /a HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Until the loop has seen the second request's bytes (a lost session stops being open), or
  // for a second at most: either way the parked reply is answered then.
  auto open_on_loop = [&] {
    std::promise<bool> open;
    // Open is read through Post, so it runs on the loop like every other use of the Reply.
    s.server().Post([&] { open.set_value(reply.Open()); });
    return open.get_future().get();
  };
  // Polls up to 50 times, 20 ms apart (about a second); the loop ends early if the reply stops
  // being open, which the next line then reports.
  for (int i = 0; i < 50 && open_on_loop(); ++i) std::this_thread::sleep_for(20ms);
  EXPECT_TRUE(open_on_loop());
  // Send is loop-thread only, so the parked answer is posted.
  s.server().Post([&] { reply.Send(Text("/slow")); });
  auto answers = ReadAnswers(c, 2);
  ASSERT_EQ(answers.size(), 2u);
  EXPECT_EQ(answers[0].body, "/slow");
  EXPECT_EQ(answers[1].body, "/a");
}

// One parked request is answered from the loop after the handler returned; a second one's peer
// hangs up, and the server must notice without writing anything.
TEST(HttpServer, AParkedReplyIsAnsweredFromAnotherThreadOrClosedWithItsPeer) {
  std::mutex mutex;
  std::vector<Reply> parked;
  Running s([&](Request, Reply reply) {
    std::lock_guard lock(mutex);
    parked.push_back(reply);
  });
  auto parked_count = [&] {
    std::lock_guard lock(mutex);
    return parked.size();
  };
  // Asks the loop whether parked reply `i` is open, and waits for the answer.
  auto open_on_loop = [&](size_t i) {
    std::promise<bool> open;
    s.server().Post([&] {
      std::lock_guard lock(mutex);
      open.set_value(parked[i].Open());
    });
    return open.get_future().get();
  };

  RawConnection answered(s.port());
  ASSERT_TRUE(answered.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  // Polls up to 1000 times, 10 ms apart, until the handler has parked the request.
  for (int i = 0; i < 1000 && parked_count() < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(parked_count(), 1u);
  EXPECT_TRUE(open_on_loop(0));
  s.server().Post([&] {
    std::lock_guard lock(mutex);
    parked[0].Send(Text("later"));
    // The second Send does nothing, so only "later" reaches the wire, and Open then reads false.
    parked[0].Send(Text("twice"));  // a second answer is dropped
  });
  auto answers = ReadAnswers(answered, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "later");
  EXPECT_FALSE(open_on_loop(0));

  {
    // Closed at the end of this block: the peer goes away while its reply is parked.
    RawConnection gone(s.port());
    ASSERT_TRUE(gone.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
    for (int i = 0; i < 1000 && parked_count() < 2; ++i) std::this_thread::sleep_for(10ms);
    ASSERT_EQ(parked_count(), 2u);
  }
  // The peer hung up: the server notices without a write, and the reply closes.
  bool open = true;
  // Polls up to about ten seconds until the loop has seen the hang-up.
  for (int i = 0; i < 1000 && open; ++i) {
    open = open_on_loop(1);
    if (open) std::this_thread::sleep_for(10ms);
  }
  EXPECT_FALSE(open);
  s.server().Post([&] {
    std::lock_guard lock(mutex);
    parked[1].Send(Text("nobody listens"));  // harmless
  });
  // The first connection was kept alive and is still served: its request becomes the third parked
  // reply.
  ASSERT_TRUE(answered.Send("GET /still-serving HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 1000 && parked_count() < 3; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(parked_count(), 3u);
}

// Each case opens a fresh connection that breaks one limit or framing rule; the server must answer
// once with a JSON error and Connection: close, then close, and never call the handler.
TEST(HttpServer, RefusesWhatBreaksTheLimitsWithAJsonErrorAndCloses) {
  bool handled = false;
  Running s([&](Request, Reply reply) {
    handled = true;
    reply.Send(Text("ok"));
  });
  // Host plus 100 X- fields makes 101, one over max_headers of 100.
  std::string many_headers = "GET /?token=s3cr3t HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 100; ++i) many_headers += "X-" + std::to_string(i) + ": v\r\n";
  many_headers += "\r\n";
  // One value of 17 KiB, over max_header_bytes of 16 KiB.
  const std::string big_header =
      "GET /?token=s3cr3t HTTP/1.1\r\nHost: h\r\nX-Big: " + std::string(17 * 1024, 'a') +
      "\r\n\r\n";
  // A declared length one byte over max_body_bytes of 64 KiB.
  const std::string big_body = "POST /?token=s3cr3t HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                               std::to_string(64 * 1024 + 1) + "\r\n\r\n" +
                               std::string(64 * 1024 + 1, 'b');
  // Chunks of 0x8000 + 0x8000 + 1 = 65537 bytes, one over 64 KiB, though no single chunk is over
  // it, so the running total must be checked.
  const std::string big_chunks =
      "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8000\r\n" +
      std::string(0x8000, 'c') + "\r\n8000\r\n" + std::string(0x8000, 'c') +
      "\r\n1\r\nc\r\n0\r\n\r\n";
  // A million six-byte lines, about 6 MB; the test expects the refusal for size, not for the field
  // count.
  std::string bomb = "GET / HTTP/1.1\r\nHost: h\r\n";
  for (int i = 0; i < 1'000'000; ++i) bomb += "X: y\r\n";
  // Appended to the bodies of the unsupported encodings: it must not be served as a request of its
  // own.
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: h\r\n\r\n";
  const struct {
    const char* name;
    std::string request;
    int status;
    std::string error;
  } cases[] = {
      {"101 header fields", many_headers, 431, "too many header fields"},
      {"17 KiB of header", big_header, 431, "request header too large"},
      {"a declared body over the cap", big_body, 413, "request body too large"},
      {"a chunked body over the cap", big_chunks, 413, "request body too large"},
      {"a million header fields", bomb, 431, "request header too large"},
      {"garbage", "\x01\x02 hello there\r\n\r\n", 400, "malformed request"},
      {"a bad header line", "GET / HTTP/1.1\r\nNo colon here\r\n\r\n", 400, "malformed request"},
      // A body framed any other way than chunked alone would be read as the next request.
      {"gzip, its body a second request",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled, 400,
       "unsupported transfer encoding"},
      {"xchunked", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled,
       400, "unsupported transfer encoding"},
      {"chunked, gzip",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled, 400,
       "unsupported transfer encoding"},
      {"gzip, chunked",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip, chunked\r\n\r\n0\r\n\r\n", 400,
       "unsupported transfer encoding"},
      {"gzip, then chunked in a second field",
       "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400, "unsupported transfer encoding"},
      {"chunked in HTTP/1.0",
       "POST / HTTP/1.0\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n", 400,
       "unsupported transfer encoding"},
      {"chunked and a length",
       "POST / HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\nTransfer-Encoding: "
       "chunked\r\n\r\n0\r\n\r\n",
       400, "malformed request"},
      // The host checks must see the one Host the call names.
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\nX-A: b\r\n\r\n", 400, "missing Host header"},
      {"HTTP/1.1 with an empty Host", "GET / HTTP/1.1\r\nHost:\r\n\r\n", 400,
       "missing Host header"},
      {"two Hosts", "GET / HTTP/1.1\r\nHost: localhost\r\nHost: evil.example\r\n\r\n", 400,
       "more than one Host header"},
      {"two Hosts in HTTP/1.0", "GET / HTTP/1.0\r\nHost: localhost\r\nHost: localhost\r\n\r\n", 400,
       "more than one Host header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RawConnection conn(s.port());
    // The result of Send is ignored because the server may close before it has read everything.
    conn.Send(c.request);  // the server may close before it has all of it
    std::string wire = conn.ReadToEnd();
    EXPECT_TRUE(conn.closed());
    auto a = TakeAnswer(&wire);
    ASSERT_TRUE(a) << test::Visible(wire);
    EXPECT_EQ(a->status, c.status);
    EXPECT_EQ(a->body, "{\"error\":\"" + c.error + "\"}");
    EXPECT_EQ(a->headers["content-type"], "application/json");
    EXPECT_EQ(a->headers["cache-control"], "no-store");
    EXPECT_EQ(a->headers["connection"], "close");
    // Nothing may follow the one refusal.
    EXPECT_EQ(wire, "");
  }
  // Stops the server and waits for Run to return, so every log line is written and `handled` is no
  // longer touched by the loop when it is read.
  s.server().Stop();
  ASSERT_TRUE(s.Returned(10s));
  EXPECT_FALSE(handled);
  const auto log = s.LogLines();
  // One log line per refused case.
  ASSERT_EQ(log.size(), std::size(cases));
  for (const auto& line : log) {
    EXPECT_NE(line.find("127.0.0.1"), std::string::npos) << line;
    // Each line names the client's address but never the query's token value.
    EXPECT_EQ(line.find("s3cr3t"), std::string::npos) << line;
  }
  EXPECT_NE(log[0].find("too many header fields"), std::string::npos) << log[0];
}

// A client dripping its header one byte at a time is cut with 408 at the header deadline, while
// another connection is served meanwhile and a silent one is closed with no answer.
TEST(HttpServer, CutsADrippingHeaderAtItsDeadlineWhileServingOthers) {
  ServerOptions options;
  // Both deadlines are cut to a second, so the test ends quickly.
  options.limits.header_deadline = 1s;
  options.limits.idle_timeout = 1s;
  Running s([](Request, Reply reply) { reply.Send(Text("served")); }, options);

  // Never sends a byte.
  RawConnection silent(s.port());
  RawConnection drip(s.port());
  const std::string request = "GET / HTTP/1.1\r\nHost: h\r\nX-Slow: " + std::string(400, 'd');
  std::string wire;
  size_t sent = 0;
  bool other_served = false;
  // One byte at a time; the deadline cuts in long before the header could end.
  for (; sent < request.size() && wire.empty() && !drip.closed(); ++sent) {
    if (!drip.Send(request.substr(sent, 1))) break;
    // After the third byte another client is served in full, showing that the loop is not held up
    // by the dripper.
    if (sent == 2) {
      RawConnection other(s.port());
      ASSERT_TRUE(other.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
      auto answers = ReadAnswers(other, 1);
      other_served = answers.size() == 1 && answers[0].body == "served";
    }
    // Waits up to 25 ms per byte for an answer: 433 bytes take at least 10.8 s, far past the 1 s
    // deadline.
    drip.ReadUntil(
        &wire, [](std::string_view w) { return !w.empty(); }, 25ms);
  }
  EXPECT_TRUE(other_served);
  // A predicate that never holds: reads until the server closes.
  drip.ReadUntil(&wire, [](std::string_view) { return false; });
  EXPECT_TRUE(drip.closed());
  EXPECT_LT(sent, request.size()) << "the header deadline never cut in";
  auto a = TakeAnswer(&wire);
  ASSERT_TRUE(a) << test::Visible(wire);
  EXPECT_EQ(a->status, 408);
  EXPECT_EQ(a->body, "{\"error\":\"request header not received in time\"}");

  // A connection that never sent a byte is closed without an answer.
  EXPECT_EQ(silent.ReadToEnd(), "");
  EXPECT_TRUE(silent.closed());
}

// Sends a GET on `c` and says whether it was answered 200.
bool Served(RawConnection& c, const std::string& extra = "") {
  if (!c.Send("GET / HTTP/1.1\r\nHost: h\r\n" + extra + "\r\n")) return false;
  auto a = ReadAnswers(c, 1);
  return a.size() == 1 && a[0].status == 200;
}

// Sends a GET on `c` and returns the one answer before the server closed it, or nullopt when
// it closed without one.
std::optional<Answer> RefusalOf(RawConnection& c) {
  // The result of Send is ignored because the server may already have closed at accept.
  c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  std::string wire = c.ReadToEnd();
  EXPECT_TRUE(c.closed());
  return TakeAnswer(&wire);
}

// With caps of 2 per address and 3 per network, the third connection from one address is refused,
// a neighbour of the same /24 takes the network's last place, and a closed connection frees its
// place.
TEST(HttpServer, CapsConnectionsPerAddressAndPerNetworkAtAccept) {
  ServerOptions options;
  options.limits.max_connections_per_address = 2;
  options.limits.max_connections_per_network = 3;
  Running s([](Request, Reply reply) { reply.Send(Text("ok")); }, options);
  // Held on the heap so it can be closed partway through with reset.
  auto first = std::make_unique<RawConnection>(s.port());
  RawConnection second(s.port());
  ASSERT_TRUE(Served(*first));
  ASSERT_TRUE(Served(second));

  // The third connection from the same address, over its cap of 2.
  RawConnection third(s.port());
  auto a = RefusalOf(third);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 429);
  EXPECT_EQ(a->body, "{\"error\":\"too many connections from this address\"}");
  EXPECT_EQ(a->headers["connection"], "close");

  // Another address of the same /24 takes the network's last place; the next one does not.
  RawConnection neighbour(s.port(), "127.0.0.1", "127.0.0.2");
  EXPECT_TRUE(Served(neighbour));
  RawConnection crowded(s.port(), "127.0.0.1", "127.0.0.3");
  a = RefusalOf(crowded);
  ASSERT_TRUE(a);
  EXPECT_EQ(a->status, 429);
  EXPECT_EQ(a->body, "{\"error\":\"too many connections from this network\"}");
  // Another network has places of its own.
  RawConnection elsewhere(s.port(), "127.0.0.1", "127.0.1.1");
  EXPECT_TRUE(Served(elsewhere));

  // Once one of the first two goes, its place is free again.
  first.reset();
  bool freed = false;
  for (int i = 0; i < 200 && !freed; ++i) {
    RawConnection again(s.port());
    freed = Served(again);
    if (!freed) std::this_thread::sleep_for(20ms);
  }
  EXPECT_TRUE(freed);
}

// With max_connections 3, each newcomer closes the cheapest connection: first the idle keep-alive,
// then the unfinished request; once only parked requests are left, the newcomer itself is refused.
TEST(HttpServer, AFullTableClosesTheCheapestConnectionForANewcomer) {
  std::atomic<int> parked_count{0};
  // Touched only by the handler and by posted work, both on the loop; parked_count is atomic
  // because the test thread polls it.
  std::vector<Reply> parked;  // loop thread only
  ServerOptions options;
  options.limits.max_connections = 3;
  Running s(
      [&](Request req, Reply reply) {
        if (req.path != "/wait") return reply.Send(Text("ok"));
        parked.push_back(reply);
        ++parked_count;
      },
      options);
  // Sends a /wait request and waits up to 10 s for the handler to park it; true when exactly one
  // more reply was parked.
  auto park = [&](RawConnection& c) {
    const int before = parked_count;
    if (!c.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n")) return false;
    for (int i = 0; i < 1000 && parked_count == before; ++i) std::this_thread::sleep_for(10ms);
    return parked_count == before + 1;
  };
  // Each from an address of its own, so that no network holds more than another.
  RawConnection held(s.port(), "127.0.0.1", "127.0.1.1");
  ASSERT_TRUE(park(held));
  RawConnection idle(s.port(), "127.0.0.1", "127.0.2.1");
  ASSERT_TRUE(Served(idle));
  RawConnection unfinished(s.port(), "127.0.0.1", "127.0.3.1");
  // Half a header: a request that has not completed.
  ASSERT_TRUE(unfinished.Send("GET / HTTP/1.1\r\nHo"));

  // The table is full: a newcomer is served, and the idle keep-alive pays for it first.
  RawConnection first(s.port(), "127.0.0.1", "127.0.4.1");
  EXPECT_TRUE(Served(first));
  EXPECT_EQ(idle.ReadToEnd(), "");
  EXPECT_TRUE(idle.closed());
  // Once that one is parked no idle keep-alive is left: the unfinished request pays next.
  ASSERT_TRUE(park(first));
  // Held and first are parked, so the unfinished one is closed for `second`.
  RawConnection second(s.port(), "127.0.0.1", "127.0.5.1");
  EXPECT_TRUE(Served(second));
  EXPECT_EQ(unfinished.ReadToEnd(), "");
  EXPECT_TRUE(unfinished.closed());
  // Nothing left but requests in a handler: the newcomer is closed, they are kept.
  ASSERT_TRUE(park(second));
  // All three are in handlers and none may be closed for room, so the newcomer is closed without
  // an answer.
  RawConnection refused(s.port(), "127.0.0.1", "127.0.6.1");
  EXPECT_FALSE(RefusalOf(refused));
  s.server().Post([&] {
    for (auto& r : parked) r.Send(Text("answered"));
  });
  for (RawConnection* c : {&held, &first, &second}) {
    auto answers = ReadAnswers(*c, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].body, "answered");
  }
  // The log names both the connection closed for room and the one refused.
  const auto log = s.LogLines();
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "closed connection from 127.0.2.1 to make room for 127.0.4.1"),
            log.end());
  EXPECT_NE(
      std::find(log.begin(), log.end(), "closed connection from 127.0.6.1: too many connections"),
      log.end());
}

// The loopback address is a trusted proxy: its connections skip the per-address cap of 1, and
// Request::remote comes from X-Forwarded-For, while an untrusted peer's header is ignored.
TEST(HttpServer, ATrustedProxyNamesTheClientAndIsNotCappedLikeOneAddress) {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::string>> seen;  // remote, peer
  ServerOptions options;
  options.limits.max_connections_per_address = 1;
  options.trusted_proxies = {net::ParseCidr("127.0.0.1").value()};
  Running s(
      [&](Request req, Reply reply) {
        std::lock_guard lock(mutex);
        seen.emplace_back(req.remote, req.peer);
        reply.Send(Text("ok"));
      },
      options);
  // The proxy carries many clients on many connections, over the one address's share.
  RawConnection a(s.port()), b(s.port()), c(s.port());
  EXPECT_TRUE(Served(a, "X-Forwarded-For: 198.51.100.7\r\n"));
  EXPECT_TRUE(Served(b, "X-Forwarded-For: 6.6.6.6, 198.51.100.8\r\n"));
  // No X-Forwarded-For: remote falls back to the peer's address.
  EXPECT_TRUE(Served(c));
  // Anyone else's X-Forwarded-For is its own word, ignored; and the cap holds.
  RawConnection other(s.port(), "127.0.0.1", "127.0.0.2");
  EXPECT_TRUE(Served(other, "X-Forwarded-For: 198.51.100.9\r\n"));
  // A second connection from the untrusted address breaks its cap of 1 and gets 429.
  RawConnection again(s.port(), "127.0.0.1", "127.0.0.2");
  auto refused = RefusalOf(again);
  ASSERT_TRUE(refused);
  EXPECT_EQ(refused->status, 429);

  std::lock_guard lock(mutex);
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"198.51.100.7", "127.0.0.1"},
                                                                    {"198.51.100.8", "127.0.0.1"},
                                                                    {"127.0.0.1", "127.0.0.1"},
                                                                    {"127.0.0.2", "127.0.0.2"}}));
}

// Stop must run on_stop so the parked reply is answered with Connection: close, then close every
// connection, a dripping client too, and return from Run.
TEST(HttpServer, StopAnswersParkedRepliesAndEndsWhateverThePeersDo) {
  std::vector<Reply> parked;  // loop thread only
  std::atomic<int> parked_count{0};
  ServerOptions options;
  // Runs on the loop after the listener has closed and before connections are closed, so these
  // answers still reach their peers.
  options.on_stop = [&] {
    for (auto& r : parked) r.Send(Text("stopping"));
  };
  Running s(
      [&](Request, Reply reply) {
        parked.push_back(reply);
        ++parked_count;
      },
      options);

  RawConnection waiting(s.port());
  ASSERT_TRUE(waiting.Send("GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"));
  for (int i = 0; i < 1000 && parked_count < 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_EQ(parked_count, 1);
  RawConnection drip(s.port());
  // A header that never finishes.
  ASSERT_TRUE(drip.Send("GET / HTTP/1.1\r\nHost"));

  // A dripper on its own thread, bounded, until the server closes it.
  std::atomic<bool> drip_done{false};
  // Sends a byte every 20 ms for at most 10 s, and stops as soon as Send fails after the server
  // closes it.
  std::thread dripper([&] {
    for (int i = 0; i < 500 && drip.Send("h"); ++i) std::this_thread::sleep_for(20ms);
    drip_done = true;
  });
  s.server().Stop();
  // Run must return within 10 s even though the dripper is still sending.
  EXPECT_TRUE(s.Returned(10s));
  auto answers = ReadAnswers(waiting, 1);
  ASSERT_EQ(answers.size(), 1u);
  EXPECT_EQ(answers[0].body, "stopping");
  EXPECT_EQ(answers[0].headers["connection"], "close");
  EXPECT_EQ(waiting.ReadToEnd(), "");
  EXPECT_TRUE(waiting.closed());
  dripper.join();
  // The listener is closed, so connecting fails and RawConnection throws.
  EXPECT_THROW(RawConnection late(s.port()), std::runtime_error);
}

// Stop before Run makes Run return at once; a dropped Reply is answered 500; a cancelled timer
// never fires while another does.
TEST(HttpServer, StopBeforeRunTimersAndARequestLeftUnanswered) {
  Server server([](Request, Reply) {}, {});
  ASSERT_TRUE(server.Listen().ok());
  server.Stop();
  server.Run();  // returns at once

  bool cancelled_fired = false, fired = false;
  std::optional<Running> s;
  // The handler drops its Reply without answering.
  s.emplace([](Request, Reply) {});
  {
    // A request whose Reply is dropped unanswered still gets an answer.
    RawConnection c(s->port());
    ASSERT_TRUE(c.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    auto answers = ReadAnswers(c, 1);
    ASSERT_EQ(answers.size(), 1u);
    EXPECT_EQ(answers[0].status, 500);
    EXPECT_EQ(answers[0].body, "{\"error\":\"internal error\"}");
  }
  std::promise<void> done;
  s->server().Post([&] {
    // After and Cancel are loop-thread only, so they are called from posted work.
    const TimerId id = s->server().After(10ms, [&] { cancelled_fired = true; });
    s->server().Cancel(id);
    s->server().Cancel(12345);  // unknown: ignored
    s->server().After(20ms, [&] {
      fired = true;
      done.set_value();
    });
  });
  // Waits up to 10 s for the 20 ms timer.
  ASSERT_EQ(done.get_future().wait_for(10s), std::future_status::ready);
  // Stops and joins the loop thread, so the flags are read after every write to them.
  s.reset();
  EXPECT_TRUE(fired);
  EXPECT_FALSE(cancelled_fired);
}

// Timers set in reverse order must fire in due order; one cancelled by an earlier timer never
// fires, and one set for 0 ms from inside a timer runs after that timer returns.
TEST(HttpServer, TimersFireInTheOrderTheyAreDueAndCancelledOnesNever) {
  Running s([](Request, Reply reply) { reply.Send(Text("ok")); });
  std::vector<std::string> fired;  // loop thread only
  std::promise<void> done;
  s.server().Post([&] {
    // Set latest first, so that each earlier one must re-arm the shared clock.
    s.server().After(400ms, [&] {
      fired.push_back("400");
      done.set_value();
    });
    s.server().After(200ms, [&] { fired.push_back("200"); });
    const TimerId cancelled = s.server().After(100ms, [&] { fired.push_back("cancelled"); });
    // Due at 50 ms, it cancels the 100 ms timer before that one is due and sets a 0 ms timer,
    // which must run after "50 done".
    s.server().After(50ms, [&, cancelled] {
      fired.push_back("50");
      s.server().Cancel(cancelled);
      // One set for now from a timer runs after this one, not inside it.
      s.server().After(0ms, [&] { fired.push_back("50+0"); });
      fired.push_back("50 done");
    });
  });
  // Waits up to 30 s for the 400 ms timer, the last one due.
  ASSERT_EQ(done.get_future().wait_for(30s), std::future_status::ready);
  std::promise<std::vector<std::string>> seen;
  // `fired` is written on the loop, so it is read there too.
  s.server().Post([&] { seen.set_value(fired); });
  EXPECT_EQ(seen.get_future().get(),
            (std::vector<std::string>{"50", "50 done", "50+0", "200", "400"}));
}

// Listens on IPv4, a host name, IPv6 and an IPv4-mapped IPv6 address, and checks the error text
// when the port is taken or the address is not this machine's.
TEST(HttpServer, ListensOnTheAddressItIsGivenAndNamesItWhenItCannot) {
  const struct {
    const char* host;
    const char* connect;
    const char* remote;
  } cases[] = {
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"localhost", nullptr, nullptr},
      {"::1", "::1", "::1"},
      {"::ffff:127.0.0.1", "127.0.0.1", "127.0.0.1"},  // a mapped peer shows as IPv4
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    std::string remote;
    ServerOptions options;
    options.host = c.host;
    std::optional<Running> s;
    // Running throws runtime_error when Listen fails.
    try {
      s.emplace(
          [&](Request req, Reply reply) {
            remote = req.remote;
            reply.Send(Text("ok"));
          },
          options);
    } catch (const std::runtime_error& e) {
      // A failure on a host with a colon is taken as missing IPv6 and skipped.
      if (std::string(c.host).find(':') != std::string::npos) {
        std::printf("skipped %s: %s\n", c.host, e.what());  // no IPv6 on this machine
        continue;
      }
      FAIL() << e.what();
    }
    // For "localhost" only listening is checked.
    if (!c.connect) continue;
    RawConnection conn(s->port(), c.connect);
    ASSERT_TRUE(conn.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n"));
    ASSERT_EQ(ReadAnswers(conn, 1).size(), 1u);
    // Stopping and joining first orders the handler's write to `remote` before the read below.
    s.reset();
    EXPECT_EQ(remote, c.remote);
  }

  Running first([](Request, Reply) {});
  ServerOptions same;
  same.port = first.port();
  // Same host and port as a running server.
  Server second([](Request, Reply) {}, same);
  auto port = second.Listen();
  ASSERT_FALSE(port.ok());
  // The error names the host and port it tried.
  EXPECT_EQ(port.error().message(), "cannot listen on 127.0.0.1:" + std::to_string(first.port()) +
                                        ": address already in use");
  ServerOptions foreign;
  foreign.host = "192.0.2.1";  // not this machine's: binding fails without any traffic
  Server third([](Request, Reply) {}, foreign);
  auto none = third.Listen();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().message(),
            "cannot listen on 192.0.2.1:0: cannot assign requested address");
}

// A self-signed certificate for localhost and 127.0.0.1 in `dir`, loaded into a server
// context; null (with a failure) when openssl fails.
std::shared_ptr<boost::asio::ssl::context> TestTlsContext(const test::TempDir& dir) {
  // Both files are written into `dir`, which outlives the context only as long as the caller keeps
  // it.
  const auto cert = dir.path() / "cert.pem", key = dir.path() / "key.pem";
  // Runs the external openssl tool; the subject alternative name covers the loopback IP, so curl
  // can verify the server when it connects by address.
  auto made = test::Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt",
                         "ec_paramgen_curve:prime256v1", "-nodes", "-days", "2", "-subj",
                         "/CN=localhost", "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1",
                         "-keyout", key.string(), "-out", cert.string()});
  EXPECT_EQ(made.status, 0) << made.err;
  if (made.status != 0) return nullptr;
  // A server-side context with the certificate chain and key loaded from the files just written.
  auto ctx = std::make_shared<boost::asio::ssl::context>(boost::asio::ssl::context::tls_server);
  ctx->use_certificate_chain_file(cert.string());
  ctx->use_private_key_file(key.string(), boost::asio::ssl::context::pem);
  return ctx;
}

// Two requests on one TLS connection are served, plain HTTP on the TLS port fails without stopping
// the server, and an unfinished header over TLS is answered 408 with HSTS.
TEST(HttpServer, ServesHttpsWithTheGivenContext) {
  if (!test::HaveProgram("openssl") || !test::HaveProgram("curl"))
    GTEST_SKIP() << "openssl or curl is not installed";
  test::TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  auto ctx = TestTlsContext(dir);
  ASSERT_TRUE(ctx);

  ServerOptions options;
  options.tls = ctx;
  // A short header deadline, so the unfinished TLS header gets its 408 quickly.
  options.limits.header_deadline = 1s;
  bool tls = false;
  Running s(
      [&](Request req, Reply reply) {
        tls = req.tls;
        reply.Send(Text("secret " + req.body));
      },
      options);
  const std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/x";
  // Two requests on one connection, the second after the first's answer.
  auto r = test::Run({"curl", "-sS", "--cacert", cert.string(), "--data", "a", url, "--next",
                      "--cacert", cert.string(), "--data", "b", url});
  EXPECT_EQ(r.status, 0) << r.err;
  // Both bodies run together on stdout: "secret a" then "secret b".
  EXPECT_EQ(r.out, "secret asecret b");

  // Plain HTTP on the TLS port fails its handshake; the server goes on.
  RawConnection plain(s.port());
  plain.Send("GET / HTTP/1.1\r\nHost: h\r\n\r\n");
  plain.ReadToEnd();
  EXPECT_TRUE(plain.closed());
  // A fresh TLS request is still served after the failed handshake.
  r = test::Run({"curl", "-sS", "--cacert", cert.string(), "--data", "c", url});
  EXPECT_EQ(r.out, "secret c") << r.err;

  // A header begun over TLS and never finished is answered 408 over TLS.
  namespace asio = boost::asio;
  asio::io_context io;
  asio::ssl::context client_ctx(asio::ssl::context::tls_client);
  client_ctx.load_verify_file(cert.string());
  asio::ssl::stream<asio::ip::tcp::socket> tls_client(io, client_ctx);
  tls_client.set_verify_mode(asio::ssl::verify_peer);
  tls_client.next_layer().connect(
      {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(s.port())});
  tls_client.handshake(asio::ssl::stream_base::client);
  asio::write(tls_client, asio::buffer(std::string_view("GET / HTTP/1.1\r\nHost")));
  std::string wire;
  boost::system::error_code ec;
  char buf[4096];
  // Reads until an error ends the loop, at most 100 times.
  for (int i = 0; i < 100 && !ec; ++i)
    wire.append(buf, tls_client.read_some(asio::buffer(buf), ec));
  auto a = TakeAnswer(&wire);
  ASSERT_TRUE(a) << test::Visible(wire) << " " << ec.message();
  EXPECT_EQ(a->status, 408);
  // Added by the server over TLS, also to its own refusals.
  EXPECT_EQ(a->headers["strict-transport-security"], "max-age=31536000");
  s.server().Stop();
  ASSERT_TRUE(s.Returned(10s));
  EXPECT_TRUE(tls);
}

// Over TLS, the header deadline runs from accept; a stalled handshake holds its address's one
// handshake place so a second client of that address waits; and over the address cap a connection
// is closed at accept.
TEST(HttpServer, TlsConnectionsAreCappedAtAcceptAndHandshakesWaitForAPlace) {
  if (!test::HaveProgram("openssl") || !test::HaveProgram("curl"))
    GTEST_SKIP() << "openssl or curl is not installed";
  test::TempDir dir;
  const auto cert = dir.path() / "cert.pem";
  auto ctx = TestTlsContext(dir);
  ASSERT_TRUE(ctx);
  ServerOptions options;
  options.tls = ctx;
  // Two seconds from accept cover the handshake and the first header.
  options.limits.header_deadline = 2s;  // idle_timeout stays 60 s
  options.limits.max_connections_per_address = 3;
  // One handshake at a time per address.
  options.limits.max_handshakes_per_address = 1;
  Running s([](Request, Reply reply) { reply.Send(Text("ok")); }, options);
  const std::string url = "https://127.0.0.1:" + std::to_string(s.port()) + "/";
  auto curl = [&](const std::string& from) {
    return test::Run({"curl", "-sS", "--cacert", cert.string(), "--interface", from, url});
  };

  // A connection that never sends a byte is closed at the deadline from accept, though the
  // idle time-out is a minute.
  RawConnection silent(s.port());
  // One that stalls inside its ClientHello holds 127.0.0.1's one handshake place.
  RawConnection stalled(s.port());
  // Five bytes and nothing more, leaving its handshake open.
  ASSERT_TRUE(stalled.Send(std::string("\x16\x03\x01\x00\xff", 5)));
  std::this_thread::sleep_for(200ms);  // lets the server take the stalled one's first byte
  // So a client of the same address waits for the place; another address does not.
  const auto t0 = std::chrono::steady_clock::now();
  // Runs on another thread, because it must wait for the stalled handshake's place while the next
  // client, from another address, goes ahead.
  auto waiting = std::async(std::launch::async, [&] { return curl("127.0.0.1"); });
  auto other = curl("127.0.0.2");
  EXPECT_EQ(other.out, "ok") << other.err;
  auto served = waiting.get();
  const auto took = std::chrono::steady_clock::now() - t0;
  EXPECT_EQ(served.out, "ok") << served.err;
  // The stalled handshake keeps the place until its 2 s deadline from accept, about 1.8 s after
  // this clock started, so the waiting client takes at least a second.
  EXPECT_GE(took, 1s) << "the handshake did not wait for the stalled one's place";
  // Both are closed at the deadline without an answer, although idle_timeout is a minute.
  EXPECT_EQ(silent.ReadToEnd(30s), "");
  EXPECT_TRUE(silent.closed());
  EXPECT_EQ(stalled.ReadToEnd(30s), "");
  EXPECT_TRUE(stalled.closed());

  // Over the address's cap the connection is closed at accept, before any TLS byte.
  std::vector<std::unique_ptr<RawConnection>> three;
  // Three connections from one address fill its cap of 3.
  for (int i = 0; i < 3; ++i)
    three.push_back(std::make_unique<RawConnection>(s.port(), "127.0.0.1", "127.0.0.3"));
  // The fourth from that address is closed at accept with no TLS bytes, so nothing is read.
  RawConnection over(s.port(), "127.0.0.1", "127.0.0.3");
  EXPECT_EQ(over.ReadToEnd(30s), "");
  EXPECT_TRUE(over.closed());
  const auto log = s.LogLines();
  // Both the silent and the stalled connection are logged as closed at the handshake deadline.
  EXPECT_EQ(std::count(log.begin(), log.end(),
                       "closed connection from 127.0.0.1: tls handshake not finished in time"),
            2);
  EXPECT_NE(std::find(log.begin(), log.end(),
                      "closed connection from 127.0.0.3: too many connections from this address"),
            log.end());
}

}  // namespace
}  // namespace tamrix::service::http
