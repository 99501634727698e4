// Holds many connections open against a server on 127.0.0.1 and reads the server's resident memory
// before and while they are held, for scripts/bench.
//
//   hold_calls waits PORT N PID   opens N requests at tamrix-service (20 from each source
//                                 address, its per-client limit), closes those connections, then
//                                 holds one wait call per request, each on a connection of its own
//   hold_calls idle PORT N PID PATH
//                                 N keep-alive connections, each idle after one GET of PATH
//   hold_calls approve PORT[,PORT...] N
//                                 opens N requests across the instances (20 from each source
//                                 address), holds a wait call for each where it was opened,
//                                 approves each through its page and form on the next instance,
//                                 32 at a time, and prints how fast approvals were answered and
//                                 the variables reached the held waits
//
// Each source address stands for one client: 127.A.B.1, one per /24. Prints "hold: ..." lines
// on standard output (the server's VmRSS in KiB before, after the creates and while held, and how
// many connections were held, answered or closed), then closes everything and exits. Bounded: it
// gives up after two minutes.

#include <sodium.h>
#include <sys/resource.h>

#include <array>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using error_code = boost::system::error_code;
using namespace std::chrono_literals;

constexpr size_t kPerSource = 20;          // the service's default open requests per client
constexpr size_t kConnectsInFlight = 256;  // below the listen backlog, so no SYN is retried
constexpr auto kSettle = 2s;               // after the last call went out, before counting
constexpr auto kDeadline = 120s;

// VmRSS of `pid` in KiB, -1 when unreadable.
long RssKiB(long pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line))
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  return -1;
}

asio::ip::address_v4 SourceAddress(size_t source) {
  return asio::ip::address_v4(static_cast<uint32_t>((127u << 24) | ((1 + source / 256) << 16) |
                                                    ((source % 256) << 8) | 1u));
}

// One whole HTTP answer at the start of `buf`: its status and body, and how many bytes it took.
struct Answer {
  int status = 0;
  std::string body;
  size_t size = 0;
  std::string head;  ///< the status line and the headers
};
std::optional<Answer> ParseAnswer(std::string_view buf) {
  const size_t head = buf.find("\r\n\r\n");
  if (head == std::string_view::npos || buf.size() < 12) return std::nullopt;
  size_t length = 0;
  for (size_t at = buf.find("\r\n"); at < head; at = buf.find("\r\n", at + 2)) {
    const std::string_view name = "content-length:";
    if (buf.size() - at - 2 < name.size()) break;
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i)
      same = std::tolower(static_cast<unsigned char>(buf[at + 2 + i])) == name[i];
    if (same)
      length = std::strtoul(std::string(buf.substr(at + 2 + name.size(), 20)).c_str(), nullptr, 10);
  }
  if (buf.size() < head + 4 + length) return std::nullopt;
  return Answer{std::atoi(std::string(buf.substr(9, 3)).c_str()),
                std::string(buf.substr(head + 4, length)), head + 4 + length,
                std::string(buf.substr(0, head))};
}

std::string PublicKey() {
  unsigned char pk[crypto_box_PUBLICKEYBYTES], sk[crypto_box_SECRETKEYBYTES];
  crypto_box_keypair(pk, sk);
  sodium_memzero(sk, sizeof sk);
  char b64[sodium_base64_ENCODED_LEN(sizeof pk, sodium_base64_VARIANT_ORIGINAL)];
  sodium_bin2base64(b64, sizeof b64, pk, sizeof pk, sodium_base64_VARIANT_ORIGINAL);
  return b64;
}

// What a connection's owner hears: each whole answer (return the next call, or nothing to stop
// there), and once, the end (the last answer in, or the connection gone).
struct Handlers {
  std::function<std::optional<std::string>(const Answer&)> answer;
  std::function<void()> end = [] {};
};

// One connection from one source address, writing its calls one after another.
class Conn {
 public:
  Conn(asio::io_context& io, size_t source, Handlers handlers)
      : socket_(io), source_(source), handlers_(std::move(handlers)) {}

  /// Connects and writes `first`; `started` runs once it is written or the connection failed.
  void Start(const tcp::endpoint& to, std::string first, std::function<void()> started) {
    out_ = std::move(first);
    started_ = std::move(started);
    error_code e;
    socket_.open(tcp::v4(), e);
    if (!e) socket_.bind(tcp::endpoint(SourceAddress(source_), 0), e);
    if (e) return Gone();
    socket_.async_connect(to, [this](error_code failed) {
      if (failed) return Gone();
      connected_ = true;
      Write();
    });
  }
  void Close() {
    error_code ignored;
    socket_.close(ignored);
  }

  size_t source() const { return source_; }
  bool connected() const { return connected_; }
  bool answered() const { return answered_; }
  bool closed() const { return closed_; }

 private:
  void Write() {
    asio::async_write(socket_, asio::buffer(out_), [this](error_code e, size_t) {
      Started();
      if (e) return Gone();
      Read();
    });
  }

  void Read() {
    socket_.async_read_some(asio::buffer(buf_), [this](error_code e, size_t n) {
      if (e) return Gone();
      in_.append(buf_.data(), n);
      Consume();
    });
  }

  // Hands on each whole answer, and goes on with the next call if there is one.
  void Consume() {
    std::optional<Answer> a = ParseAnswer(in_);
    if (!a) return Read();
    in_.erase(0, a->size);
    std::optional<std::string> next = handlers_.answer(*a);
    if (!next) {
      answered_ = true;
      End();
      return Read();  // stays open until the server closes it or the run ends
    }
    out_ = std::move(*next);
    Write();
  }

  void Gone() {
    closed_ = connected_;
    Started();
    End();
  }
  void Started() {
    if (started_) std::exchange(started_, nullptr)();
  }
  void End() {
    if (handlers_.end) std::exchange(handlers_.end, nullptr)();
  }

  tcp::socket socket_;
  size_t source_;
  Handlers handlers_;
  std::function<void()> started_;
  bool connected_ = false, answered_ = false, closed_ = false;
  std::string out_, in_;
  std::array<char, 4096> buf_;
};

// Starts connections from a queue with a bound on those still connecting; calls `all_done` once
// every one has written its first call or failed.
class Opener {
 public:
  Opener(tcp::endpoint to, std::function<void()> all_done)
      : to_(to), all_done_(std::move(all_done)) {}

  void Add(Conn* c, std::string first) { Add(c, to_, std::move(first)); }
  void Add(Conn* c, tcp::endpoint to, std::string first) {
    queue_.push_back({c, to, std::move(first)});
  }

  void Run() {
    left_ = queue_.size();
    if (left_ == 0) return all_done_();
    for (size_t i = 0; i < kConnectsInFlight && !queue_.empty(); ++i) Next();
  }

 private:
  void Next() {
    if (queue_.empty()) return;
    auto [c, to, first] = std::move(queue_.front());
    queue_.pop_front();
    c->Start(to, std::move(first), [this] {
      Next();
      if (--left_ == 0) all_done_();
    });
  }

  tcp::endpoint to_;
  std::function<void()> all_done_;
  struct Queued {
    Conn* conn;
    tcp::endpoint to;
    std::string first;
  };
  std::deque<Queued> queue_;
  size_t left_ = 0;
};

std::string Get(std::string_view target, int port) {
  return "GET " + std::string(target) + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\n\r\n";
}

std::string CreateCall(int port) {
  const std::string body = R"({"client_pubkey":")" + PublicKey() + R"(","format":"sh"})";
  return "POST /api/v1/requests HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
         "\r\nContent-Type: application/json\r\nContent-Length: " + std::to_string(body.size()) +
         "\r\n\r\n" + body;
}

// The string after `before` in `text` up to the next `until`; empty when there is none.
std::string Between(const std::string& text, std::string_view before, char until) {
  const size_t at = text.find(before);
  if (at == std::string::npos) return "";
  const size_t end = text.find(until, at + before.size());
  return end == std::string::npos ? "" : text.substr(at + before.size(), end - at - before.size());
}

// The "id" of a create answer.
std::string IdOf(const std::string& body) { return Between(body, R"("id":")", '"'); }

void RaiseDescriptorLimit() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) == 0) {
    limit.rlim_cur = limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &limit);
  }
}

class Run {
 public:
  Run(int port, size_t count, long pid, std::string idle_path)
      : to_(asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(port)),
        port_(port),
        count_(count),
        pid_(pid),
        idle_path_(std::move(idle_path)),
        deadline_(io_),
        settle_(io_) {}

  int Go() {
    deadline_.expires_after(kDeadline);
    deadline_.async_wait([this](error_code e) {
      if (e) return;
      std::printf("hold: gave up after %lld s\n", static_cast<long long>(kDeadline.count()));
      io_.stop();
    });
    std::printf("hold: rss_idle_kib %ld\n", RssKiB(pid_));
    if (idle_path_.empty())
      Create();
    else
      Hold();
    io_.run();
    return ok_ ? 0 : 1;
  }

 private:
  // One connection per source, kPerSource creates each, one after another.
  void Create() {
    const size_t sources = (count_ + kPerSource - 1) / kPerSource;
    opener_ = std::make_unique<Opener>(to_, [] {});
    for (size_t s = 0; s < sources; ++s) {
      const size_t calls = std::min(kPerSource, count_ - s * kPerSource);
      Handlers h;
      h.answer = [this, s, calls, made = size_t{0}](const Answer& a) mutable {
        const std::string id = a.status == 201 ? IdOf(a.body) : "";
        if (id.empty())
          ++refused_;
        else
          ids_.emplace_back(s, id);
        if (++made == calls) return std::optional<std::string>();
        return std::optional<std::string>(CreateCall(port_));
      };
      h.end = [this] {
        if (--creating_ == 0) Created();
      };
      opener_->Add(creators_.emplace_back(std::make_unique<Conn>(io_, s, std::move(h))).get(),
                   CreateCall(port_));
    }
    creating_ = sources;
    opener_->Run();
  }

  void Created() {
    std::printf("hold: created %zu (refused %zu)\n", ids_.size(), refused_);
    for (auto& c : creators_) {
      if (!c->connected() || c->closed()) ++failed_creators_;
      c->Close();
    }
    if (failed_creators_) std::printf("hold: %zu create connections failed\n", failed_creators_);
    // Let the service see the closes before the wait calls arrive.
    settle_.expires_after(500ms);
    settle_.async_wait([this](error_code) {
      std::printf("hold: rss_open_kib %ld\n", RssKiB(pid_));
      Hold();
    });
  }

  void Hold() {
    opener_ = std::make_unique<Opener>(to_, [this] {
      settle_.expires_after(kSettle);
      settle_.async_wait([this](error_code) { Count(); });
    });
    const size_t n = idle_path_.empty() ? ids_.size() : count_;
    for (size_t i = 0; i < n; ++i) {
      const size_t source = idle_path_.empty() ? ids_[i].first : i / kPerSource;
      Handlers h;
      std::string call;
      if (idle_path_.empty()) {
        h.answer = [this](const Answer& a) {
          ++answered_by_status_[a.status / 100 % 10];
          return std::optional<std::string>();
        };
        call = Get("/api/v1/requests/" + ids_[i].second + "/wait?interval=30", port_);
      } else {
        // The idle connection's GET is answered; the connection then counts as held while open.
        h.answer = [](const Answer&) { return std::optional<std::string>(); };
        call = Get(idle_path_, port_);
      }
      opener_->Add(holders_.emplace_back(std::make_unique<Conn>(io_, source, std::move(h))).get(),
                   std::move(call));
    }
    opener_->Run();
  }

  void Count() {
    size_t held = 0, answered = 0, closed = 0, unanswered = 0, failed = 0;
    for (auto& c : holders_) {
      if (!c->connected())
        ++failed;
      else if (idle_path_.empty())
        ++(c->answered() ? answered : c->closed() ? closed : held);
      else
        ++(c->closed() ? closed : c->answered() ? held : unanswered);
    }
    std::printf("hold: rss_held_kib %ld\n", RssKiB(pid_));
    std::printf(
        "hold: held %zu of %zu (answered %zu, closed by the server %zu, unanswered %zu, not "
        "connected %zu)\n",
        held, holders_.size(), answered, closed, unanswered, failed);
    if (idle_path_.empty() && answered)
      std::printf("hold: wait answers by class: 2xx %zu, 4xx %zu, 5xx %zu\n",
                  answered_by_status_[2], answered_by_status_[4], answered_by_status_[5]);
    ok_ = true;
    std::fflush(stdout);
    io_.stop();
  }

  asio::io_context io_{1};
  tcp::endpoint to_;
  int port_;
  size_t count_;
  long pid_;
  std::string idle_path_;
  asio::steady_timer deadline_, settle_;
  std::unique_ptr<Opener> opener_;
  std::vector<std::unique_ptr<Conn>> creators_, holders_;
  std::vector<std::pair<size_t, std::string>> ids_;
  size_t creating_ = 0, refused_ = 0, failed_creators_ = 0;
  size_t answered_by_status_[10] = {};
  bool ok_ = false;
};

// Opens requests on every instance, holds a wait call for each on the instance that opened it,
// then approves them all through the page and its form as browsers do, each on the next
// instance (so that with two, every wake-up crosses to the other). Times the approvals and the
// deliveries to the held waits.
class ApproveRun {
 public:
  ApproveRun(std::vector<int> ports, size_t count)
      : ports_(std::move(ports)), count_(count), deadline_(io_), settle_(io_) {}

  int Go() {
    deadline_.expires_after(kDeadline);
    deadline_.async_wait([this](error_code e) {
      if (e) return;
      std::printf("approve: gave up after %lld s\n", static_cast<long long>(kDeadline.count()));
      Report();
    });
    Create();
    io_.run();
    return ok_ ? 0 : 1;
  }

 private:
  struct Req {
    size_t source, at;  // the client's address; the instance (index) that opened it
    std::string id, link;
  };
  using Clock = std::chrono::steady_clock;
  static constexpr size_t kApprovers = 32;  // approvals in flight, each from an address of its own

  tcp::endpoint To(size_t at) const {
    return {asio::ip::make_address("127.0.0.1"), static_cast<unsigned short>(ports_[at])};
  }

  // kPerSource creates from each source, one after another, source s on instance s % N.
  void Create() {
    const size_t sources = (count_ + kPerSource - 1) / kPerSource;
    opener_ = std::make_unique<Opener>(To(0), [] {});
    creating_ = sources;
    for (size_t s = 0; s < sources; ++s) {
      const size_t at = s % ports_.size(), calls = std::min(kPerSource, count_ - s * kPerSource);
      Handlers h;
      h.answer = [this, s, at, calls, made = size_t{0}](const Answer& a) mutable {
        std::string link = Between(a.body, "/a/", '"');
        if (a.status == 201 && !link.empty())
          reqs_.push_back({s, at, IdOf(a.body), "/a/" + link});
        else
          ++refused_;
        if (++made == calls) return std::optional<std::string>();
        return std::optional<std::string>(CreateCall(ports_[at]));
      };
      h.end = [this] {
        if (--creating_ == 0) Hold();
      };
      opener_->Add(conns_.emplace_back(std::make_unique<Conn>(io_, s, std::move(h))).get(), To(at),
                   CreateCall(ports_[at]));
    }
    opener_->Run();
  }

  void Hold() {
    std::printf("approve: created %zu (refused %zu) on %zu instance(s)\n", reqs_.size(), refused_,
                ports_.size());
    for (auto& c : conns_) c->Close();
    opener_ = std::make_unique<Opener>(To(0), [this] {
      settle_.expires_after(kSettle);
      settle_.async_wait([this](error_code) { Approve(); });
    });
    for (const Req& r : reqs_) {
      Handlers h;
      h.answer = [this](const Answer& a) {
        if (a.status == 200 && a.body.find("ciphertext_base64") != std::string::npos) {
          ++delivered_;
          last_delivery_ = Clock::now();
        } else {
          ++undelivered_;
        }
        return std::optional<std::string>();
      };
      h.end = [this] {
        ++waits_ended_;
        MaybeDone();
      };
      opener_->Add(holders_.emplace_back(std::make_unique<Conn>(io_, r.source, std::move(h))).get(),
                   To(r.at), Get("/api/v1/requests/" + r.id + "/wait?interval=30", ports_[r.at]));
    }
    opener_->Run();
  }

  void Approve() {
    size_t held = 0;
    for (auto& c : holders_) held += c->connected() && !c->answered() && !c->closed();
    std::printf("approve: held %zu of %zu wait calls\n", held, reqs_.size());
    for (const Req& r : reqs_) queues_[(r.at + 1) % ports_.size()].push_back(&r);
    start_ = Clock::now();
    approving_ = 0;
    for (size_t j = 0; j < kApprovers; ++j) {
      ++approving_;
      NextApproval(j);
    }
  }

  // Approver `j` (its own address, its instance j % N) takes the next request of its instance:
  // the page on a new connection, then its form with the page's cookie.
  void NextApproval(size_t j) {
    const size_t at = j % ports_.size();
    if (queues_[at].empty()) {
      if (--approving_ == 0) {
        approved_at_ = Clock::now();
        MaybeDone();
      }
      return;
    }
    const Req* r = queues_[at].front();
    queues_[at].pop_front();
    const int port = ports_[at];
    Handlers h;
    h.answer = [this, r, port, posted = false](const Answer& a) mutable {
      if (posted) {
        ++(a.status / 100 == 2 ? approved_ : refused_approvals_);
        return std::optional<std::string>();
      }
      const std::string csrf = Between(a.body, R"(name="csrf" value=")", '"');
      std::string cookie;
      for (std::string_view name : {"\r\nSet-Cookie: ", "\r\nset-cookie: "})
        if (cookie.empty()) cookie = Between(a.head + "\r\n", name, ';');
      if (a.status != 200 || csrf.empty() || cookie.empty()) {
        ++refused_approvals_;
        return std::optional<std::string>();
      }
      posted = true;
      const std::string body = "csrf=" + csrf + "&decision=approve";
      return std::optional<std::string>(
          "POST " + r->link + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
          "\r\nCookie: " + cookie +
          "\r\nContent-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
          std::to_string(body.size()) + "\r\n\r\n" + body);
    };
    // Closed once done, from outside its own handler; the next approval on a new connection.
    const size_t index = approvers_.size();
    h.end = [this, j, index] {
      asio::post(io_, [this, j, index] {
        approvers_[index]->Close();
        NextApproval(j);
      });
    };
    approvers_.push_back(std::make_unique<Conn>(io_, kApproverSources + j, std::move(h)));
    approvers_.back()->Start(To(at), Get(r->link, port), [] {});
  }

  void MaybeDone() {
    if (approving_ == 0 && waits_ended_ == holders_.size() && !reported_) Report();
  }

  void Report() {
    if (reported_) return;
    reported_ = true;
    const auto seconds = [this](Clock::time_point t) {
      return std::chrono::duration<double>(t - start_).count();
    };
    const double approving = seconds(approved_at_), delivering = seconds(last_delivery_);
    std::printf("approve: approved %zu of %zu (refused %zu) in %.3f s: %.0f/s\n", approved_,
                reqs_.size(), refused_approvals_, approving,
                approving > 0 ? approved_ / approving : 0.0);
    std::printf("approve: delivered %zu of %zu (waits ended otherwise %zu) in %.3f s: %.0f/s\n",
                delivered_, reqs_.size(), undelivered_, delivering,
                delivering > 0 ? delivered_ / delivering : 0.0);
    ok_ = approved_ == reqs_.size() && delivered_ == reqs_.size() && !reqs_.empty();
    std::fflush(stdout);
    for (auto& c : approvers_) c->Close();
    for (auto& c : holders_) c->Close();
    io_.stop();
  }

  // The approvers' addresses are past the clients' (one /24 each, 127.A.B.1).
  static constexpr size_t kApproverSources = 60000;

  asio::io_context io_{1};
  std::vector<int> ports_;
  size_t count_;
  asio::steady_timer deadline_, settle_;
  std::unique_ptr<Opener> opener_;
  std::vector<std::unique_ptr<Conn>> conns_, holders_, approvers_;
  std::deque<Req> reqs_;
  std::map<size_t, std::deque<const Req*>> queues_;
  Clock::time_point start_, approved_at_, last_delivery_;
  size_t creating_ = 0, refused_ = 0, approving_ = 0, approved_ = 0, refused_approvals_ = 0;
  size_t delivered_ = 0, undelivered_ = 0, waits_ended_ = 0;
  bool ok_ = false, reported_ = false;
};

}  // namespace

// "8080,8081" as ports; empty when any is not one.
std::vector<int> Ports(const std::string& list) {
  std::vector<int> ports;
  for (size_t at = 0; at <= list.size();) {
    const size_t end = std::min(list.find(',', at), list.size());
    const int port = std::atoi(list.substr(at, end - at).c_str());
    if (port <= 0 || port > 65535) return {};
    ports.push_back(port);
    at = end + 1;
  }
  return ports;
}

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (mode == "approve" && argc == 4 && sodium_init() >= 0) {
    const std::vector<int> ports = Ports(argv[2]);
    const long count = std::atol(argv[3]);
    if (!ports.empty() && count > 0 && count <= 100000) {
      RaiseDescriptorLimit();
      std::setvbuf(stdout, nullptr, _IOLBF, 0);
      return ApproveRun(ports, static_cast<size_t>(count)).Go();
    }
  }
  const bool waits = mode == "waits" && argc == 5, idle = mode == "idle" && argc == 6;
  const int port = waits || idle ? std::atoi(argv[2]) : 0;
  const long count = waits || idle ? std::atol(argv[3]) : 0;
  const long pid = waits || idle ? std::atol(argv[4]) : 0;
  if (port <= 0 || port > 65535 || count <= 0 || count > 1000000 || pid <= 0 || sodium_init() < 0) {
    std::fprintf(stderr,
                 "usage: hold_calls waits PORT N PID\n"
                 "       hold_calls idle PORT N PID PATH\n"
                 "       hold_calls approve PORT[,PORT...] N\n");
    return 2;
  }
  RaiseDescriptorLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Run run(port, static_cast<size_t>(count), pid, idle ? argv[5] : "");
  return run.Go();
}
