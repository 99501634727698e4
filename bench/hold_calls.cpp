// Holds many connections open against a server on 127.0.0.1 and reads the server's resident memory
// before and while they are held, for scripts/bench.
//
//   hold_calls waits PORT N PID   opens N requests at tamrix-service (20 from each source
//                                 address, its per-client limit), closes those connections, then
//                                 holds one wait call per request, each on a connection of its own
//   hold_calls idle PORT N PID PATH
//                                 N keep-alive connections, each idle after one GET of PATH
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
                std::string(buf.substr(head + 4, length)), head + 4 + length};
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

  void Add(Conn* c, std::string first) { queue_.emplace_back(c, std::move(first)); }

  void Run() {
    left_ = queue_.size();
    if (left_ == 0) return all_done_();
    for (size_t i = 0; i < kConnectsInFlight && !queue_.empty(); ++i) Next();
  }

 private:
  void Next() {
    if (queue_.empty()) return;
    auto [c, first] = std::move(queue_.front());
    queue_.pop_front();
    c->Start(to_, std::move(first), [this] {
      Next();
      if (--left_ == 0) all_done_();
    });
  }

  tcp::endpoint to_;
  std::function<void()> all_done_;
  std::deque<std::pair<Conn*, std::string>> queue_;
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

// The "id" of a create answer.
std::string IdOf(const std::string& body) {
  const std::string key = R"("id":")";
  const size_t at = body.find(key);
  if (at == std::string::npos) return "";
  const size_t end = body.find('"', at + key.size());
  return end == std::string::npos ? "" : body.substr(at + key.size(), end - at - key.size());
}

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

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  const bool waits = mode == "waits" && argc == 5, idle = mode == "idle" && argc == 6;
  const int port = waits || idle ? std::atoi(argv[2]) : 0;
  const long count = waits || idle ? std::atol(argv[3]) : 0;
  const long pid = waits || idle ? std::atol(argv[4]) : 0;
  if (port <= 0 || port > 65535 || count <= 0 || count > 1000000 || pid <= 0 || sodium_init() < 0) {
    std::fprintf(stderr,
                 "usage: hold_calls waits PORT N PID\n"
                 "       hold_calls idle PORT N PID PATH\n");
    return 2;
  }
  RaiseDescriptorLimit();
  std::setvbuf(stdout, nullptr, _IOLBF, 0);
  Run run(port, static_cast<size_t>(count), pid, idle ? argv[5] : "");
  return run.Go();
}
