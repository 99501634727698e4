// Attacks on the service's HTTP edge, each against the real tamrix-service process on
// 127.0.0.1: idle connections filling the table, TLS connections that never send a byte,
// unfinished ClientHellos, and requests whose framing or Host could be read two ways. Source
// addresses from 127.0.0.0/8 stand for many clients. What is asserted is what a victim on
// another address still gets while the attack runs: a create call answered 201 and its
// approval page 200. Sizes are small (a table of a few hundred) and every loop is bounded.

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/http.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using namespace std::chrono_literals;

using test::ServiceBinary;
using test::StatusKiB;

// Many connections from one source address, non-blocking, for a flood. Each connect is
// waited for with a bound; the server may close any of them at any time.
class Crowd {
 public:
  Crowd(int port, std::string source, int count) : port_(port), source_(std::move(source)) {
    fds_.assign(static_cast<size_t>(count), -1);
    for (int& fd : fds_) fd = Connect();
    WaitConnected();
  }
  ~Crowd() {
    for (int fd : fds_)
      if (fd >= 0) close(fd);
  }
  Crowd(const Crowd&) = delete;
  Crowd& operator=(const Crowd&) = delete;

  size_t size() const { return fds_.size(); }

  /// Writes to each connection what its socket takes now of what is left of `bytes` for it,
  /// without waiting; returns the bytes still unsent over all connections.
  size_t SendRest(std::string_view bytes) {
    sent_.resize(fds_.size(), 0);
    size_t left = 0;
    for (size_t i = 0; i < fds_.size(); ++i) {
      if (fds_[i] < 0 || sent_[i] >= bytes.size()) continue;
      const ssize_t n = send(fds_[i], bytes.data() + sent_[i], bytes.size() - sent_[i],
                             MSG_DONTWAIT | MSG_NOSIGNAL);
      if (n > 0) sent_[i] += static_cast<size_t>(n);
      left += bytes.size() - sent_[i];
    }
    return left;
  }

  /// How many the server has not closed; what it sent is read and dropped.
  size_t Open() {
    size_t open = 0;
    char buf[4096];
    for (int& fd : fds_) {
      if (fd < 0) continue;
      ssize_t n;
      while ((n = recv(fd, buf, sizeof buf, MSG_DONTWAIT)) > 0) {
      }
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        ++open;
        continue;
      }
      close(fd);
      fd = -1;
    }
    return open;
  }

  /// Opens again the ones the server closed, as a persistent attacker does; returns how many.
  size_t Reopen() {
    Open();
    size_t n = 0;
    for (int& fd : fds_) {
      if (fd >= 0) continue;
      fd = Connect();
      ++n;
    }
    WaitConnected();
    return n;
  }

 private:
  int Connect() const {
    const int fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in from{};
    from.sin_family = AF_INET;
    inet_pton(AF_INET, source_.c_str(), &from.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port_));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (bind(fd, reinterpret_cast<sockaddr*>(&from), sizeof from) != 0 ||
        (connect(fd, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0 && errno != EINPROGRESS)) {
      close(fd);
      return -1;
    }
    return fd;
  }

  // Waits, 10 s at most, for every connect under way to finish.
  void WaitConnected() {
    const auto end = std::chrono::steady_clock::now() + 10s;
    for (int& fd : fds_) {
      if (fd < 0) continue;
      pollfd p{fd, POLLOUT, 0};
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          end - std::chrono::steady_clock::now());
      int err = 0;
      socklen_t len = sizeof err;
      if (poll(&p, 1, static_cast<int>(std::max<int64_t>(0, left.count()))) != 1 ||
          getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0 || err != 0) {
        close(fd);
        fd = -1;
      }
    }
  }

  int port_;
  std::string source_;
  std::vector<int> fds_;
  std::vector<size_t> sent_;
};

using CurlAnswer = test::CurlAnswer;
using test::Curl;

// What a client elsewhere got while the attack ran.
struct Victim {
  int create = 0;
  int page = 0;
  std::string page_head;  // the page's header lines
  std::string err;
};

// A create call and its approval page from `source`, by curl with `extra` flags.
Victim CreateAndView(const std::string& base, const std::string& source,
                     const std::vector<std::string>& extra = {}) {
  auto with = [&](std::vector<std::string> args) {
    args.insert(args.begin(), extra.begin(), extra.end());
    args.insert(args.begin(), {"--interface", source});
    return args;
  };
  Victim v;
  test::ClientKey key;
  CurlAnswer created =
      Curl(with({"-H", "Content-Type: application/json", "--data-binary",
                 json{{"client_pubkey", key.Base64()}}.dump(), base + "/api/v1/requests"}));
  v.create = created.status;
  v.err = created.err;
  if (created.status != 201) return v;
  const json body = json::parse(created.body, nullptr, false);
  const std::string link = body.is_object() ? body.value("verification_uri_complete", "") : "";
  CurlAnswer page = Curl(with({"-i", base + link}));
  v.page = page.status;
  v.err += page.err;
  v.page_head = page.body.substr(0, page.body.find("\r\n\r\n"));
  return v;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class AttackEdge : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    // The floods' sockets and the service's each count against this process's limit.
    test::RaiseDescriptorLimit();
    signal(SIGPIPE, SIG_IGN);
  }

  void SetUp() override {
    if (!fs::exists(ServiceBinary())) GTEST_SKIP() << ServiceBinary() << " is not built";
    if (!test::HaveProgram("curl"))
      TAMRIX_SKIP_UNLESS_CI("curl is not installed: no client for the victim");
    rlimit limit{};
    ASSERT_EQ(getrlimit(RLIMIT_NOFILE, &limit), 0);
    if (limit.rlim_cur < 2048)
      TAMRIX_SKIP_UNLESS_CI("RLIMIT_NOFILE " + std::to_string(limit.rlim_cur) +
                            " is too low for the floods");
  }

  // A certificate for 127.0.0.1 made by openssl; false when it cannot be made (a failure on
  // CI, where openssl must be there).
  bool MakeCertificate() {
    if (test::InCI()) {
      EXPECT_TRUE(test::HaveProgram("openssl")) << "openssl is missing";
    }
    if (!test::HaveProgram("openssl")) return false;
    const std::string failed = test::MakeSelfSignedCertificate(dir_.path(), "0x1001", 2);
    EXPECT_EQ(failed, "");
    return failed.empty();
  }
  // `flags` and the TLS flags for the certificate.
  std::vector<std::string> WithTls(std::vector<std::string> flags) const {
    for (const std::string& f : {std::string("--tls-cert"), (dir_.path() / "cert.pem").string(),
                                 std::string("--tls-key"), (dir_.path() / "key.pem").string()})
      flags.push_back(f);
    return flags;
  }
  std::vector<std::string> CurlTls() const {
    return {"--cacert", (dir_.path() / "cert.pem").string()};
  }

  // Starts the service with `flags` and waits for its address (base_, port_).
  void Start(std::vector<std::string> flags, rlim_t nofile = 0) {
    std::vector<std::string> argv{"--listen", "127.0.0.1:0", "--data",
                                  (dir_.path() / "data").string()};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.push_back(dir_.Write("team.env", "API_TOKEN=tok\n").string());
    service_ = std::make_unique<test::ServiceProcess>(argv, dir_.path() / "service",
                                                      test::ProcessOptions{.nofile = nofile});
    port_ = service_->WaitListening();
    base_ = service_->url();
    ASSERT_NE(port_, 0) << service_->Err();
  }

  test::TempDir dir_;
  std::unique_ptr<test::ServiceProcess> service_;
  std::string base_;
  int port_ = 0;
};

// Four addresses that open more idle connections than the table holds, and reopen each one
// the service closes: before, they filled the table and everyone else was refused.
TEST_F(AttackEdge, IdleConnectionsFromFourAddressesDoNotLockOthersOut) {
  Start({"--max-connections", "300"});
  std::vector<std::unique_ptr<Crowd>> crowds;
  for (int i = 1; i <= 4; ++i)
    crowds.push_back(std::make_unique<Crowd>(port_, "127.0.5." + std::to_string(i), 100));
  std::atomic<bool> done{false};
  std::thread attacker([&] {
    for (int round = 0; round < 600 && !done; ++round) {
      for (auto& c : crowds) c->Reopen();
      std::this_thread::sleep_for(50ms);  // the attacker's pace, not a wait for an outcome
    }
  });
  std::vector<Victim> victims;
  for (int i = 0; i < 3; ++i) victims.push_back(CreateAndView(base_, "127.1.0.1"));
  done = true;
  attacker.join();
  size_t open = 0;
  for (auto& c : crowds) open += c->Open();
  const std::string log = service_->Err();
  std::printf(
      "attack: 4 x 100 idle connections against a table of 300: %zu held, %zu closed "
      "to make room; victim %d/%d, %d/%d, %d/%d\n",
      open, Count(log, "to make room"), victims[0].create, victims[0].page, victims[1].create,
      victims[1].page, victims[2].create, victims[2].page);
  for (const Victim& v : victims) {
    EXPECT_EQ(v.create, 201) << v.err;
    EXPECT_EQ(v.page, 200) << v.err;
  }
  EXPECT_GT(Count(log, "to make room"), 0u);
}

// The table's default size is what the descriptor limit leaves room for: a service limited to
// 400 descriptors sheds connections before accept runs out of them.
TEST_F(AttackEdge, TheDefaultTableFitsTheDescriptorLimit) {
  Start({}, /*nofile=*/400);
  std::vector<std::unique_ptr<Crowd>> crowds;
  for (int i = 1; i <= 4; ++i)
    crowds.push_back(std::make_unique<Crowd>(port_, "127.0.5." + std::to_string(i), 110));
  const Victim v = CreateAndView(base_, "127.1.0.1");
  const std::string log = service_->Err();
  size_t open = 0;
  for (auto& c : crowds) open += c->Open();
  std::printf(
      "attack: 440 idle connections against 400 descriptors: %zu held; victim %d/%d; "
      "%zu failed accepts\n",
      open, v.create, v.page, Count(log, "accept failed"));
  EXPECT_EQ(v.create, 201) << v.err << log.substr(0, 2000);
  EXPECT_EQ(v.page, 200) << v.err;
  EXPECT_EQ(Count(log, "accept failed"), 0u) << log.substr(0, 2000);
  EXPECT_GT(Count(log, "to make room"), 0u);
  EXPECT_LE(open, 400u - 64u);
}

// One address opens more TLS connections than its share and never sends a byte: the share is
// counted at accept, the rest closed at once, and those held are cut at the handshake
// deadline (10 s from accept).
TEST_F(AttackEdge, SilentTlsConnectionsAreCappedAtAcceptAndCutAtTheDeadline) {
  if (!MakeCertificate()) GTEST_SKIP() << "openssl is missing or failed";
  Start(WithTls({"--max-connections", "300", "--max-connections-per-address", "100"}));
  const auto t0 = std::chrono::steady_clock::now();
  Crowd silent(port_, "127.0.6.1", 420);
  const Victim v = CreateAndView(base_, "127.1.0.1", CurlTls());
  // Those over the share were closed at accept; wait for that to reach this side.
  size_t open = silent.Open();
  for (int i = 0; i < 100 && open > 100; ++i) {
    std::this_thread::sleep_for(50ms);
    open = silent.Open();
  }
  const size_t held = open;
  for (int i = 0; i < 400 && open > 0; ++i) {
    std::this_thread::sleep_for(100ms);
    open = silent.Open();
  }
  const double cut = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  std::printf(
      "attack: 420 silent TLS connections from one address: %zu held, the rest closed at "
      "accept; all cut after %.1f s; victim %d/%d\n",
      held, cut, v.create, v.page);
  EXPECT_EQ(v.create, 201) << v.err;
  EXPECT_EQ(v.page, 200) << v.err;
  EXPECT_LE(held, 100u);
  EXPECT_EQ(open, 0u) << "silent connections outlived the handshake deadline";
  std::string head = v.page_head;
  std::transform(head.begin(), head.end(), head.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  EXPECT_NE(head.find("strict-transport-security: max-age=31536000"), std::string::npos) << head;
}

// Unfinished ClientHellos of 128 KiB each, from one address: OpenSSL would gather each
// until it is whole, so only a few handshakes run at once per address and the rest wait.
TEST_F(AttackEdge, UnfinishedClientHellosDoNotRunTheServiceOutOfMemory) {
  if (!MakeCertificate()) GTEST_SKIP() << "openssl is missing or failed";
  Start(WithTls({"--max-connections", "400"}));
  const long before = StatusKiB(service_->pid(), "VmHWM");
  // A ClientHello that says it is 128 KiB long, in records of 16 KiB, all but the last sent.
  constexpr size_t kHello = 128 * 1024;
  std::string hello;
  std::string body = {1, static_cast<char>(kHello >> 16), static_cast<char>((kHello >> 8) & 0xff),
                      static_cast<char>(kHello & 0xff)};
  body += std::string(kHello - 16 * 1024, '\x42');
  for (size_t at = 0; at < body.size(); at += 16 * 1024) {
    const std::string part = body.substr(at, 16 * 1024);
    hello += std::string{0x16, 0x03, 0x01, static_cast<char>(part.size() >> 8),
                         static_cast<char>(part.size() & 0xff)} +
             part;
  }
  Crowd hellos(port_, "127.0.7.1", 300);
  // Each socket takes what fits in its buffers; the service reads what it chooses to.
  for (int round = 0; round < 40 && hellos.SendRest(hello) > 0; ++round)
    std::this_thread::sleep_for(50ms);  // lets the sockets drain between rounds
  const Victim v = CreateAndView(base_, "127.1.0.1", CurlTls());
  const long peak = StatusKiB(service_->pid(), "VmHWM");
  std::printf(
      "attack: 300 unfinished 128 KiB ClientHellos from one address: service peak %.1f MiB "
      "(%.1f MiB before); victim %d/%d\n",
      peak / 1024.0, before / 1024.0, v.create, v.page);
  EXPECT_EQ(v.create, 201) << v.err;
  EXPECT_EQ(v.page, 200) << v.err;
  EXPECT_GT(peak, 0);
  if (!test::kSanitized) {
    EXPECT_LT(peak, 40 * 1024) << "KiB";
  }
}

// Requests whose framing or Host a proxy and the service could read differently.
TEST_F(AttackEdge, FramingAndHostTricksAreRefusedAtTheEdge) {
  Start({});
  const std::string smuggled = "GET /approve/x HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
  const struct {
    const char* what;
    std::string request;
    int status;
  } cases[] = {
      {"gzip", "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: gzip\r\n\r\n" + smuggled,
       400},
      {"xchunked",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: xchunked\r\n\r\n" + smuggled, 400},
      {"chunked, gzip",
       "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nTransfer-Encoding: chunked, gzip\r\n\r\n" + smuggled,
       400},
      {"HTTP/1.1 without Host", "GET / HTTP/1.1\r\n\r\n" + smuggled, 400},
      {"a second Host", "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nHost: evil.example\r\n\r\n", 400},
      {"a Host with a name after the address",
       "GET / HTTP/1.1\r\nHost: [::1]evil.example\r\nConnection: close\r\n\r\n", 403},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    test::RawConnection conn(port_);
    conn.Send(c.request);
    const std::string wire = conn.ReadToEnd(30s);
    EXPECT_TRUE(conn.closed());
    EXPECT_EQ(wire.rfind("HTTP/1.1 " + std::to_string(c.status) + " ", 0), 0u)
        << test::Visible(wire.substr(0, 300));
    // One answer, nothing for a request smuggled in the body.
    EXPECT_EQ(Count(wire, "HTTP/1.1 "), 1u) << test::Visible(wire.substr(0, 600));
  }
}

}  // namespace
}  // namespace tamrix
