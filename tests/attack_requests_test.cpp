// Attacks on the open requests, against the real tamrix-service on 127.0.0.1: many addresses of
// one network filling the table, a wait call from someone who learnt a request's id before the
// terminal's own, and a create whose format is 64 KiB of bidi overrides. Source addresses from
// 127.0.0.0/8 (the client socket bound before connect) stand for many clients; the terminal is a
// real tamrix get, approved through its page as a browser would.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <random>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

using json = nlohmann::json;
using namespace std::chrono_literals;

using Answer = test::HttpAnswer;

// Where a complete request ends in `buf` (its headers and Content-Length body), or 0.
size_t RequestEnd(std::string_view buf) {
  const size_t end = buf.find("\r\n\r\n");
  if (end == std::string_view::npos) return 0;
  Answer head;  // the same header lookup serves requests
  head.head = std::string(buf.substr(0, end));
  const std::string length = head.Header("content-length");
  const size_t total = end + 4 + (length.empty() ? 0 : std::stoul(length));
  return buf.size() >= total ? total : 0;
}

// Keep-alive calls to the service from one source address of 127.0.0.0/8.
class From {
 public:
  From(const std::string& source, int port) : client_(port, source) {}

  // One call and its answer; nullopt when the connection failed or nothing came in 60 s.
  std::optional<Answer> Call(const std::string& method, const std::string& target,
                             const std::string& body = "",
                             const std::vector<std::string>& headers = {}) {
    Answer a = client_.Call(method, target, body, headers);
    if (a.status == 0) return std::nullopt;
    return a;
  }

  // A create call with `fields` besides a fresh public key.
  std::optional<Answer> Create(json fields = json::object()) {
    test::ClientKey key;
    fields["client_pubkey"] = key.Base64();
    return Call("POST", "/api/v1/requests", fields.dump(), {"Content-Type: application/json"});
  }

 private:
  test::HttpClient client_;
};

using test::HeldWaits;

// Between a terminal and the service: passes the terminal's calls through one whole call at a
// time, only as many as the test allows, so that the test decides whose wait call comes first.
// Answers pass back at once.
class Gate {
 public:
  explicit Gate(int service_port) : service_port_(service_port) {
    listen_fd_ = test::ListenOnLoopback(&port_);
    thread_ = std::thread([this] { Run(); });
  }
  ~Gate() {
    stop_ = true;
    thread_.join();
    close(listen_fd_);
  }
  Gate(const Gate&) = delete;
  Gate& operator=(const Gate&) = delete;

  int port() const { return port_; }
  /// Lets `calls` more calls through.
  void Allow(int calls) { allowed_ += calls; }
  /// Calls waiting at the gate.
  int waiting() const { return waiting_; }

 private:
  struct Pair {
    int client = -1, upstream = -1;
    std::string held;  // the client's bytes not passed yet
  };

  void Run() {
    std::vector<Pair> pairs;
    const auto end = std::chrono::steady_clock::now() + 180s;
    while (!stop_ && std::chrono::steady_clock::now() < end) {
      std::vector<pollfd> fds{{listen_fd_, POLLIN, 0}};
      for (const Pair& p : pairs) {
        fds.push_back({p.client, POLLIN, 0});
        fds.push_back({p.upstream, POLLIN, 0});
      }
      poll(fds.data(), fds.size(), 50);
      // A pair accepted below was not polled this round: it is served from the next.
      const size_t polled = pairs.size();
      if (fds[0].revents & POLLIN) {
        Pair p;
        p.client = accept4(listen_fd_, nullptr, nullptr, SOCK_CLOEXEC);
        p.upstream = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<uint16_t>(service_port_));
        to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (p.client >= 0 &&
            connect(p.upstream, reinterpret_cast<sockaddr*>(&to), sizeof to) == 0) {
          pairs.push_back(p);
        } else {
          close(p.client);
          close(p.upstream);
        }
      }
      char chunk[65536];
      for (size_t i = 0; i < polled; ++i) {
        Pair& p = pairs[i];
        bool gone = false;
        if (fds[1 + 2 * i].revents & (POLLIN | POLLHUP)) {
          const ssize_t n = recv(p.client, chunk, sizeof chunk, 0);
          if (n <= 0) gone = true;
          if (n > 0) p.held.append(chunk, static_cast<size_t>(n));
        }
        if (fds[2 + 2 * i].revents & (POLLIN | POLLHUP)) {
          const ssize_t n = recv(p.upstream, chunk, sizeof chunk, 0);
          if (n <= 0 || send(p.client, chunk, static_cast<size_t>(n), MSG_NOSIGNAL) != n)
            gone = true;
        }
        for (size_t call = RequestEnd(p.held); call > 0 && allowed_ > 0;
             call = RequestEnd(p.held)) {
          --allowed_;
          if (send(p.upstream, p.held.data(), call, MSG_NOSIGNAL) != static_cast<ssize_t>(call))
            gone = true;
          p.held.erase(0, call);
        }
        if (gone) {
          close(p.client);
          close(p.upstream);
          p.client = p.upstream = -1;
        }
      }
      std::erase_if(pairs, [](const Pair& p) { return p.client < 0; });
      int waiting = 0;
      for (const Pair& p : pairs) waiting += RequestEnd(p.held) > 0;
      waiting_ = waiting;
    }
    for (const Pair& p : pairs) {
      close(p.client);
      close(p.upstream);
    }
  }

  int service_port_;
  int port_ = 0;
  int listen_fd_ = -1;
  std::atomic<bool> stop_{false};
  std::atomic<int> allowed_{0};
  std::atomic<int> waiting_{0};
  std::thread thread_;
};

// /proc/PID/status's VmRSS (resident memory now) in KiB.
long ResidentKiB(pid_t pid) { return test::StatusKiB(pid, "VmRSS"); }

class RequestAttackTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { signal(SIGPIPE, SIG_IGN); }

  void SetUp() override {
    if (!std::filesystem::exists(test::ServiceBinary()))
      TAMRIX_SKIP_UNLESS_CI(test::ServiceBinary().string() + " is not built");
  }

  // Starts the service with its default limits and `flags` over a bundle of ten variables
  // V00..V09, on `listen` and the data directory of the last start; sets port_.
  void Start(std::vector<std::string> flags = {}, const std::string& listen = "127.0.0.1:0") {
    std::string env;
    for (int i = 0; i < 10; ++i) {
      char line[32];
      std::snprintf(line, sizeof line, "V%02d=value-%02d\n", i, i);
      env += line;
    }
    std::vector<std::string> argv{"--listen", listen, "--data", (dir_.path() / "state").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(dir_.Write("team.env", env).string());
    service_ = std::make_unique<test::ServiceProcess>(
        argv, dir_.path() / ("service" + std::to_string(++starts_)));
    port_ = service_->WaitListening();
    ASSERT_NE(port_, 0) << service_->Err();
  }

  // The audit trail's events of `kind`, read by the audit command while the service runs,
  // once there are `count` of them (the trail is written behind the answers), or after 30 s.
  std::vector<json> Audited(const std::string& kind, size_t count) {
    std::vector<json> found;
    const auto end = std::chrono::steady_clock::now() + 30s;
    while (std::chrono::steady_clock::now() < end) {
      found.clear();
      for (const json& e : test::AuditRows(dir_.path() / "state"))
        if (e.is_object() && e.value("event", "") == kind) found.push_back(e);
      if (found.size() >= count) break;
      std::this_thread::sleep_for(100ms);
    }
    return found;
  }

  // Posts the approval form of `page` (the link's page as `browser` got it), with its cookie.
  static std::optional<Answer> PostApproval(From& browser, const std::string& link,
                                            const Answer& page) {
    const std::string csrf = test::FirstGroup(page.body, R"re(name="csrf" value="([0-9a-f]+)")re");
    if (csrf.empty()) return std::nullopt;
    return browser.Call("POST", link, "csrf=" + csrf + "&decision=approve",
                        {"Content-Type: application/x-www-form-urlencoded",
                         "Cookie: " + test::CookiePair(page.Header("set-cookie"))});
  }

  // Approves a request through its page, from 127.0.0.1, as a browser posts the form.
  void ApproveThroughPage(const std::string& link) {
    From browser("127.0.0.1", port_);
    std::optional<Answer> page = browser.Call("GET", link);
    ASSERT_TRUE(page && page->status == 200) << (page ? page->body : "no answer");
    std::optional<Answer> decided = PostApproval(browser, link, *page);
    ASSERT_TRUE(decided && decided->status == 200) << (decided ? decided->body : "no answer");
  }

  test::TempDir dir_;
  std::unique_ptr<test::ServiceProcess> service_;
  int port_ = 0;
  int starts_ = 0;
};

TEST_F(RequestAttackTest, FiftyAddressesOfOneNetworkCannotLockOutAnotherNetwork) {
  Start();
  std::map<int, int> statuses;
  for (int host = 1; host <= 50; ++host) {
    From attacker("127.0.1." + std::to_string(host), port_);
    for (int i = 0; i < 20; ++i) {
      std::optional<Answer> a = attacker.Create();
      ASSERT_TRUE(a) << host << " " << i;
      ++statuses[a->status];
    }
  }
  From other("127.0.2.1", port_);
  std::optional<Answer> created = other.Create();
  ASSERT_TRUE(created);
  std::printf(
      "attack: 50 addresses of 127.0.1.0/24 x 20 creates: %d x 201, %d x 429, %d x 503; "
      "then a create from 127.0.2.1: %d\n",
      statuses[201], statuses[429], statuses[503], created->status);
  // The network holds its share (100 by default) and the rest of the table stays free.
  EXPECT_EQ(statuses[201], 100);
  EXPECT_EQ(statuses[429], 900);
  EXPECT_EQ(statuses[503], 0);
  ASSERT_EQ(created->status, 201) << created->body;
  const json body = json::parse(created->body);
  std::optional<Answer> page = other.Call("GET", body["verification_uri_complete"]);
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("Approve"), std::string::npos);
}

TEST_F(RequestAttackTest, AWaitCallFromSomeoneWithTheIdLeavesTheTerminalItsVariables) {
  Start();
  Gate gate(port_);
  gate.Allow(1);  // the create; the terminal's wait calls wait at the gate until the thief's
  test::Process get({test::TamrixBinary().string(), "get", "--api-base",
                     "http://127.0.0.1:" + std::to_string(gate.port()), "--keys", "V03,V07"},
                    dir_.path() / "get");
  std::optional<std::string> link = get.WaitFor(R"((/a/[A-Za-z0-9_-]+))");
  ASSERT_TRUE(link) << get.Err();
  // The link carries no id: the thief reads it where it travels, here the service's log.
  std::smatch opened;
  const std::string log = service_->Err();
  ASSERT_TRUE(std::regex_search(log, opened, std::regex("request ([0-9a-f]{32}) opened"))) << log;
  const std::string id = opened[1];
  for (int i = 0; i < 600 && gate.waiting() == 0; ++i) std::this_thread::sleep_for(100ms);
  ASSERT_EQ(gate.waiting(), 1) << "the terminal's wait call never reached the gate";

  ApproveThroughPage(*link);
  // The id is all the thief has: it travels in wait URLs and logs.
  From thief("127.0.0.66", port_);
  std::optional<Answer> stolen = thief.Call("GET", "/api/v1/requests/" + id + "/wait?interval=0");
  ASSERT_TRUE(stolen);
  ASSERT_EQ(stolen->status, 200) << stolen->body;
  const json box = json::parse(stolen->body);
  ASSERT_EQ(box["status"], "ready");
  EXPECT_EQ(test::ClientKey().Open(box["ciphertext_base64"]), "(does not open)");

  gate.Allow(1000);
  std::optional<int> status = get.Wait(90s);
  ASSERT_TRUE(status) << "tamrix get still runs";
  std::string said = get.Err();
  while (!said.empty() && said.back() == '\n') said.pop_back();
  said = said.substr(said.rfind('\n') == std::string::npos ? 0 : said.rfind('\n') + 1);
  std::printf("attack: thief's wait call first, then the terminal's: tamrix get exit %d: %s\n",
              *status, said.c_str());
  EXPECT_EQ(*status, 0) << get.Err();
  EXPECT_NE(get.Out().find("export V03=value-03\nexport V07=value-07\n"), std::string::npos)
      << get.Out();

  const std::vector<json> deliveries = Audited("delivered", 2);
  ASSERT_EQ(deliveries.size(), 2u);
  EXPECT_EQ(deliveries[0]["request"], id);
  EXPECT_EQ(deliveries[0]["from"], "127.0.0.66");
  EXPECT_FALSE(deliveries[0]["detail"].contains("another_address")) << deliveries[0];
  EXPECT_EQ(deliveries[1]["from"], "127.0.0.1");
  EXPECT_EQ(deliveries[1]["detail"]["another_address"], true) << deliveries[1];
  EXPECT_EQ(deliveries[1]["detail"]["first_to"], "127.0.0.66");
  EXPECT_NE(service_->Err().find("warning: request " + id +
                                 " delivered again, to 127.0.0.1; its first copy went to "
                                 "127.0.0.66"),
            std::string::npos)
      << service_->Err();
}

// A terminal killed while its wait call is held (Ctrl-C) is noticed at once, long before its
// interval would tell: its page says it stopped waiting, approving it is refused with 409, the
// request is closed as abandoned and its link says so afterwards. Also where the wait is the
// first this instance holds for the request: after a restart it reads the request from the data
// directory before holding the call.
TEST_F(RequestAttackTest, ATerminalKilledWhileItsWaitIsHeldCannotBeApprovedAnyMore) {
  struct Case {
    const char* name;
    const char* interval;  // the service's --interval: the terminal's hold and its sleep
    bool restart;          // the service restarts while the terminal sleeps between calls
  };
  const Case cases[] = {
      {"held", "30", false},
      // The terminal sleeps 20 s after the stopped service answered its wait: room enough to
      // start again on the same port, and for the test to see the next wait held.
      {"first wait after a restart", "20", true},
  };
  size_t abandoned = 0;  // in the one data directory the cases share
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    const std::vector<std::string> flags{"--interval", c.interval, "--metrics-listen",
                                         "127.0.0.1:0"};
    Start(flags);
    int metrics = service_->WaitMetrics();
    ASSERT_NE(metrics, 0) << service_->Err();
    auto held_waits = [&metrics] { return HeldWaits(metrics); };
    test::Process get({test::TamrixBinary().string(), "get", "--api-base", service_->url()},
                      dir_.path() / ("get" + std::to_string(starts_)));
    std::optional<std::string> link = get.WaitFor(R"((/a/[A-Za-z0-9_-]+))");
    ASSERT_TRUE(link) << get.Err();
    for (int i = 0; i < 300 && held_waits() != 1; ++i) std::this_thread::sleep_for(100ms);
    ASSERT_EQ(held_waits(), 1) << "the terminal's wait call was never held";
    if (c.restart) {
      // Stopped, the service answers the held wait "pending"; the terminal sleeps, and its next
      // wait goes to a service that has not seen the request since it started.
      const int port = port_;
      service_.reset();
      Start(flags, "127.0.0.1:" + std::to_string(port));
      ASSERT_EQ(port_, port);
      metrics = service_->WaitMetrics();
      ASSERT_NE(metrics, 0) << service_->Err();
      for (int i = 0; i < 600 && held_waits() != 1; ++i) std::this_thread::sleep_for(100ms);
      ASSERT_EQ(held_waits(), 1) << "the terminal's wait after the restart was never held";
      ASSERT_TRUE(get.Running()) << get.Err();
    }

    From browser("127.0.0.1", port_);
    std::optional<Answer> page = browser.Call("GET", *link);
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find("The terminal is waiting."), std::string::npos) << page->body;
    // Its form is posted after the next call has replaced the page.
    const Answer shown = *page;

    get.Signal(SIGINT);
    ASSERT_TRUE(get.Wait(30s)) << "tamrix get did not end at SIGINT";
    EXPECT_NE(service_->WaitFor("(stopped waiting \\(it hung up\\))", 30s), std::nullopt)
        << service_->Err();
    EXPECT_EQ(held_waits(), 0);

    page = browser.Call("GET", *link);
    ASSERT_TRUE(page && page->status == 200);
    const bool says_stopped = page->body.find("The terminal stopped waiting ") != std::string::npos;
    EXPECT_TRUE(says_stopped) << page->body;
    std::optional<Answer> approved = PostApproval(browser, *link, shown);
    ASSERT_TRUE(approved) << "no form, or no answer to it";
    EXPECT_EQ(approved->status, 409) << approved->body;
    EXPECT_NE(approved->body.find("nothing was approved or sent"), std::string::npos);
    ++abandoned;
    EXPECT_EQ(Audited("abandoned", abandoned).size(), abandoned);
    page = browser.Call("GET", *link);
    ASSERT_TRUE(page);
    EXPECT_NE(page->body.find("<h1>The terminal stopped waiting</h1>"), std::string::npos);
    std::printf(
        "attack: terminal killed while held (%s): the page %s it stopped waiting; "
        "approve %d\n",
        c.name, says_stopped ? "says" : "does not say", approved->status);
  }
}

// Someone who learnt a request's id (wait URLs, logs) from another address neither ends the
// terminal's presence by hanging up a held wait call nor keeps a gone terminal present with
// wait calls of their own: only calls from the address that opened the request count.
TEST_F(RequestAttackTest, WaitCallsFromAnotherAddressNeitherEndNorKeepTheTerminalsPresence) {
  struct Case {
    const char* name;
    const char* interval;   // the service's --interval
    bool thief_hangs_up;    // one held wait, then its connection closed; else waits until silent
    const char* page_says;  // what the page says about the terminal afterwards
    int approve_status;
  };
  const Case cases[] = {
      {"hang-up", "30", true, "The terminal is waiting.", 200},
      {"refresh", "1", false, "The terminal stopped waiting ", 409},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    service_.reset();
    Start({"--interval", c.interval, "--metrics-listen", "127.0.0.1:0"});
    const int metrics = service_->WaitMetrics();
    ASSERT_NE(metrics, 0) << service_->Err();
    auto held_waits = [metrics] { return HeldWaits(metrics); };
    // The terminal opens the request and stays quiet.
    From terminal("127.0.0.1", port_);
    std::optional<Answer> created = terminal.Create();
    ASSERT_TRUE(created && created->status == 201);
    const json body = json::parse(created->body);
    const std::string id = body["id"];
    const std::string link = body["verification_uri_complete"];
    const std::string wait = "GET /api/v1/requests/" + id + "/wait?interval=" + c.interval +
                             " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    From browser("127.0.0.1", port_);
    std::optional<Answer> page;
    if (c.thief_hangs_up) {
      {
        test::RawConnection thief(port_, "127.0.0.1", "127.0.0.66");
        ASSERT_TRUE(thief.Send(wait));
        for (int i = 0; i < 300 && held_waits() != 1; ++i) std::this_thread::sleep_for(100ms);
        ASSERT_EQ(held_waits(), 1) << "the thief's wait call was never held";
      }
      for (int i = 0; i < 300 && held_waits() != 0; ++i) std::this_thread::sleep_for(100ms);
      ASSERT_EQ(held_waits(), 0);
      page = browser.Call("GET", link);
    } else {
      // The thief keeps calling until the page says the terminal is gone, or for 40 s.
      From thief("127.0.0.66", port_);
      const auto end = std::chrono::steady_clock::now() + 40s;
      while (std::chrono::steady_clock::now() < end) {
        std::optional<Answer> w = thief.Call("GET", "/api/v1/requests/" + id + "/wait?interval=1");
        ASSERT_TRUE(w && w->status == 200);
        page = browser.Call("GET", link);
        ASSERT_TRUE(page && page->status == 200);
        if (page->body.find(c.page_says) != std::string::npos) break;
      }
    }
    ASSERT_TRUE(page && page->status == 200);
    EXPECT_NE(page->body.find(c.page_says), std::string::npos) << page->body;
    std::optional<Answer> approved = PostApproval(browser, link, *page);
    ASSERT_TRUE(approved) << "no form, or no answer to it";
    std::printf("attack: another address's wait calls (%s): approve %d\n", c.name,
                approved->status);
    EXPECT_EQ(approved->status, c.approve_status) << approved->body;
  }
}

TEST_F(RequestAttackTest, AFormatOf64KiBOfBidiOverridesShowsAsShOnThePage) {
  Start();
  // As much as the service takes in one body (64 KiB): U+202E, then words that would read as an
  // official line once the overrides turn them around.
  const std::string override_mark = "\xE2\x80\xAE";
  const std::string words = "(dedifirev) hsif :tamroF";
  const size_t room =
      64 * 1024 - json{{"client_pubkey", std::string(44, 'k')}, {"format", ""}}.dump().size();
  std::string format;
  while (format.size() + override_mark.size() + words.size() <= room) format += override_mark;
  format += words;
  From client("127.0.3.1", port_);
  std::optional<Answer> created = client.Create(json{{"format", format}});
  ASSERT_TRUE(created);
  ASSERT_EQ(created->status, 201) << created->body;
  std::optional<Answer> page =
      client.Call("GET", json::parse(created->body)["verification_uri_complete"]);
  ASSERT_TRUE(page);
  ASSERT_EQ(page->status, 200);
  std::printf("attack: create with a %zu-byte bidi format: page of %zu bytes, %s\n", format.size(),
              page->body.size(),
              page->body.find(override_mark) == std::string::npos ? "no override in it"
                                                                  : "overrides in it");
  EXPECT_NE(page->body.find("<dt>Format</dt><dd><code>sh</code></dd>"), std::string::npos);
  EXPECT_EQ(page->body.find(override_mark), std::string::npos);
  EXPECT_EQ(page->body.find("tamroF"), std::string::npos);
  EXPECT_LT(page->body.size(), 16u * 1024);

  const std::vector<json> opened = Audited("opened", 1);
  ASSERT_EQ(opened.size(), 1u);
  EXPECT_EQ(opened[0]["detail"]["format"], "sh");
  const std::string kept = opened[0]["detail"].value("format_sent", "");
  // A cut of what was sent, inert as every text in the audit: the overrides as escapes.
  EXPECT_LE(kept.size(), 256u) << "the audit keeps a cut of what was sent";
  EXPECT_EQ(kept.substr(0, 12), "\\u202e\\u202e");
  EXPECT_EQ(kept.find(override_mark), std::string::npos);
}

// What the table costs when it is full: resident memory with the default 10,000 requests open
// (from 100 networks, each sending a 16 KiB format), against the same service before them.
TEST_F(RequestAttackTest, AFullTableOfTenThousandRequestsCostsAboutAKibibyteEach) {
  if (test::kSanitized) GTEST_SKIP() << "the memory bound holds for the normal build only";
  Start();
  const std::string format(16 * 1024, 'f');
  {
    From warm("127.0.200.1", port_);  // the allocator's first pages, and the audit's
    for (int i = 0; i < 20; ++i) ASSERT_EQ(warm.Create(json{{"format", format}})->status, 201);
  }
  const long before = ResidentKiB(service_->pid());
  int opened = 0, refused = 0;
  for (int network = 10; network < 110 && !HasFatalFailure(); ++network) {
    for (int host = 1; host <= 5; ++host) {
      From client("127.0." + std::to_string(network) + "." + std::to_string(host), port_);
      for (int i = 0; i < 20; ++i) {
        std::optional<Answer> a = client.Create(json{{"format", format}});
        ASSERT_TRUE(a);
        opened += a->status == 201;
        refused += a->status == 503;
      }
    }
  }
  const long after = ResidentKiB(service_->pid());
  const double per_request = static_cast<double>(after - before) * 1024 / opened;
  std::printf(
      "attack: %d open requests: resident %ld KiB before, %ld KiB after: %.0f bytes "
      "each; %d refused with 503\n",
      opened + 20, before, after, per_request, refused);
  EXPECT_EQ(opened + 20, 10000);
  EXPECT_EQ(refused, 20);
  // About 1.1 KiB on this bundle; keeping what was sent would cost 16 KiB each.
  EXPECT_LT(per_request, 4096);
}

// Forged approval links cost anyone nothing to send: the log names the first few of a
// network's in a window, as the audit records them, and one summary line the rest, instead
// of one line per call.
TEST_F(RequestAttackTest, AFloodOfForgedLinksLeavesAFewLogLinesAndOneSummary) {
  Start();
  const std::string kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::random_device random;
  auto forged = [&] {
    std::string token;
    for (int i = 0; i < 22; ++i) token += kAlphabet[random() % kAlphabet.size()];
    return "/a/" + token;
  };
  struct Call {
    const char* method;
    const char* suffix;
    const char* body;
    const char* header;
  };
  const Call kCallsOfAForger[] = {
      {"GET", "", "", "Accept: text/html"},
      {"POST", "", "csrf=00&decision=approve", "Content-Type: application/x-www-form-urlencoded"},
      {"POST", "/passkey", "{}", "Content-Type: application/json"},
  };
  constexpr int kCalls = 300;
  int gone = 0;
  for (int host = 1; host <= 3; ++host) {
    From attacker("127.0.3." + std::to_string(host), port_);
    for (int i = 0; i < kCalls / 3; ++i) {
      const Call& c = kCallsOfAForger[i % 3];
      std::optional<Answer> a = attacker.Call(c.method, forged() + c.suffix, c.body, {c.header});
      ASSERT_TRUE(a);
      gone += a->status == 404;
    }
  }
  EXPECT_EQ(gone, kCalls);
  ASSERT_EQ(service_->Stop(), 0) << service_->Err();  // the window's summary is written on stop
  const std::string log = service_->Err();
  size_t lines = 0;
  for (size_t at = log.find("unknown link"); at != std::string::npos;
       at = log.find("unknown link", at + 1))
    ++lines;
  std::printf("attack: %d forged links from one network: %zu log lines name them\n", kCalls, lines);
  EXPECT_LE(lines, 10u) << log;
  EXPECT_NE(log.find(" more call(s) from 127.0.3.0/24 in 60 s"), std::string::npos) << log;
}

}  // namespace
}  // namespace tamrix
