// Beast is confined to this file, so its choice of string_view cannot differ between units.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "service/http/server.hpp"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/signal_set.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/read_size.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <exception>
#include <limits>
#include <list>
#include <optional>
#include <set>
#include <unordered_map>

namespace tamrix::service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;
// IO objects bound to the io_context's own executor, not the type-erased any_io_executor: a
// socket, a timer and every pending operation are smaller by its 40-odd bytes.
using Executor = asio::io_context::executor_type;
using Socket = asio::basic_stream_socket<tcp, Executor>;
using Acceptor = asio::basic_socket_acceptor<tcp, Executor>;
using SteadyTimer =
    asio::basic_waitable_timer<std::chrono::steady_clock,
                               asio::wait_traits<std::chrono::steady_clock>, Executor>;
using TlsStream = asio::ssl::stream<Socket>;

namespace {

// A system error as every message of the service words it (errnoReason); others as Asio has it.
std::string Reason(const error_code& ec) {
  return ec.category() == boost::system::system_category() ? errnoReason(ec.value()) : ec.message();
}

// A refused connection is drained this long (or this much) after its answer, so that unread
// request bytes do not make the kernel reset the connection and drop the answer.
constexpr auto kLingerTime = std::chrono::milliseconds(1000);
constexpr size_t kLingerBytes = 1 << 20;
// After Stop, whatever is still open is closed this much later.
constexpr auto kStopGrace = std::chrono::milliseconds(1000);
// A failed accept (out of descriptors, say) is retried after this pause rather than at once.
constexpr auto kAcceptRetry = std::chrono::milliseconds(100);
// An idle connection whose buffer grew past this gives the memory back.
constexpr size_t kKeepBuffer = 4096;
// Descriptors kept back from the connection table: the listener, the store's database and
// journal, bundle and certificate files, standard streams.
constexpr size_t kReservedDescriptors = 64;
constexpr size_t kMinConnections = 16;

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    unsigned char x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

// An IMF-fixdate, independent of the locale.
std::string HttpDate(std::time_t t) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[40];
  std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", kDays[tm.tm_wday],
                tm.tm_mday, kMonths[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                tm.tm_sec);
  return buf;
}

std::string Reason(int status) {
  const auto s = bhttp::int_to_status(static_cast<unsigned>(status));
  if (s == bhttp::status::unknown) return "Unknown";
  return std::string(bhttp::obsolete_reason(s));
}

bool SafeHeaderText(std::string_view s) {
  for (char c : s)
    if (c == '\r' || c == '\n' || c == '\0') return false;
  return true;
}

std::string AddressText(const asio::ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped())
    return asio::ip::make_address_v4(asio::ip::v4_mapped, a.to_v6()).to_string();
  return a.to_string();
}

Response JsonError(int status, std::string_view text) {
  Response r;
  r.status = status;
  r.headers = {{"Content-Type", "application/json"}, {"Cache-Control", "no-store"}};
  r.body = "{\"error\":\"" + std::string(text) + "\"}";
  return r;
}

}  // namespace

size_t DescriptorRoom() {
  rlimit limit{};
  if (getrlimit(RLIMIT_NOFILE, &limit) != 0) return kMinConnections;
  const uint64_t soft = limit.rlim_cur == RLIM_INFINITY ? uint64_t{1} << 20 : limit.rlim_cur;
  if (soft < kReservedDescriptors + kMinConnections) return kMinConnections;
  return static_cast<size_t>(soft - kReservedDescriptors);
}

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}

// Sent once; whoever holds the last copy of an unanswered server Reply has it answer 500, so
// that the request does not end in silence.
struct Reply::State {
  virtual ~State() = default;
  virtual void Deliver(Response response) = 0;
  virtual bool Live() const = 0;
  virtual void WatchClose(std::function<void()> /*fn*/) {}
  void Orphaned() {
    if (sent || !Live()) return;
    sent = true;
    try {
      Deliver(JsonError(500, "internal error"));
    } catch (...) {
    }
  }
  bool sent = false;
};

struct Reply::FunctionState final : Reply::State {
  std::function<void(Response)> send;
  std::function<bool()> open;
  std::function<void(std::function<void()>)> on_closed;
  void WatchClose(std::function<void()> fn) override {
    if (on_closed) on_closed(std::move(fn));
  }
  ~FunctionState() override {
    if (open) Orphaned();
  }
  void Deliver(Response response) override {
    auto f = std::move(send);
    open = nullptr;
    if (f) f(std::move(response));
  }
  bool Live() const override { return send && (!open || open()); }
};

Reply::Reply(std::shared_ptr<State> state) : state_(std::move(state)) {}

Reply::Reply(std::function<void(Response)> send) {
  auto state = std::make_shared<FunctionState>();
  state->send = std::move(send);
  state_ = std::move(state);
}

Reply::Reply(std::function<void(Response)> send, std::function<bool()> open,
             std::function<void(std::function<void()>)> on_closed)
    : Reply(std::move(send)) {
  auto& state = static_cast<FunctionState&>(*state_);
  state.open = std::move(open);
  state.on_closed = std::move(on_closed);
}

void Reply::Send(Response response) {
  if (!state_ || state_->sent) return;
  state_->sent = true;
  state_->Deliver(std::move(response));
}

bool Reply::Open() const { return state_ && !state_->sent && state_->Live(); }

void Reply::OnClosed(std::function<void()> fn) {
  if (state_ && !state_->sent) state_->WatchClose(std::move(fn));
}

class Session;

// What closing a connection to make room costs, cheapest first. kNone: never closed for room
// (a request is in a handler, or its answer on the way).
enum class Spare { kLinger, kIdle, kUnfinished, kNone };

// The connections that may be closed to make room for a newcomer: per class, per network,
// oldest first. The network holding most in the cheapest class gives up its oldest, so that
// whoever fills the table pays for it, not the newcomer.
class SpareIndex {
 public:
  /// Where a session stands in the index.
  struct Slot {
    Spare spare = Spare::kNone;
    std::list<Session*>::iterator it;
  };

  /// Files `s` under `spare` for `network`; a session already in that class keeps its age.
  void Put(Session* s, Slot& slot, Spare spare, const std::string& network) {
    if (slot.spare == spare) return;
    Take(slot, network);
    if (spare == Spare::kNone) return;
    const size_t c = static_cast<size_t>(spare);
    std::list<Session*>& group = groups_[c][network];
    if (!group.empty()) by_size_[c].erase({group.size(), network});
    group.push_back(s);
    by_size_[c].insert({group.size(), network});
    slot = {spare, std::prev(group.end())};
  }

  /// Removes the session at `slot`, if it is filed.
  void Take(Slot& slot, const std::string& network) {
    if (slot.spare == Spare::kNone) return;
    const size_t c = static_cast<size_t>(slot.spare);
    auto g = groups_[c].find(network);
    by_size_[c].erase({g->second.size(), network});
    g->second.erase(slot.it);
    if (g->second.empty())
      groups_[c].erase(g);
    else
      by_size_[c].insert({g->second.size(), network});
    slot.spare = Spare::kNone;
  }

  /// The session to close for room, or null when none may be.
  Session* Cheapest() const {
    for (size_t c = 0; c < kClasses; ++c) {
      if (by_size_[c].empty()) continue;
      return groups_[c].at(by_size_[c].rbegin()->second).front();
    }
    return nullptr;
  }

 private:
  static constexpr size_t kClasses = static_cast<size_t>(Spare::kNone);
  std::array<std::unordered_map<std::string, std::list<Session*>>, kClasses> groups_;
  std::array<std::set<std::pair<size_t, std::string>>, kClasses> by_size_;
};

// The connections and TLS handshakes of one address or network. A network also holds the TLS
// connections waiting for a handshake place, in arrival order.
struct Tally {
  size_t connections = 0;
  size_t handshakes = 0;
  std::list<std::weak_ptr<Session>> waiting;
};

struct Core;

// One event loop and the servers on it: Run runs them all, Stop stops them all.
struct Loop {
  asio::io_context ioc{1};
  std::vector<Core*> cores;  // touched before Run and on the loop thread only
  std::atomic<bool> stop_requested{false};
};

// The loop and what it owns; Server::Impl is this, named so that sessions can reach it.
struct Core {
  // Declared first so that it is destroyed last, after everything that uses it; shared by
  // every server on the loop.
  std::shared_ptr<Loop> loop;
  asio::io_context& ioc;
  Handler handler;
  ServerOptions options;
  size_t max_connections = 0;  // resolved at Listen
  // The listening sockets: the one Listen opened, or each one the service manager passed.
  struct Listener {
    explicit Listener(asio::io_context& ioc) : acceptor(ioc), retry(ioc) {}
    Acceptor acceptor;
    SteadyTimer retry;
  };
  std::list<Listener> listeners;
  SteadyTimer stop_timer{ioc};
  // Signals handled on the loop; cancelled on Stop so that Run can end.
  std::list<asio::signal_set> signal_sets;
  std::vector<std::shared_ptr<std::function<void(error_code, int)>>> signal_handlers;
  bool stopping = false;
  bool finished = false;
  // Every open connection, owned here from accept until Close: a session whose answer is
  // parked has no operation pending that would keep it alive.
  std::unordered_map<Session*, std::shared_ptr<Session>> sessions;
  // Only the connections that the caps apply to: not a trusted proxy's, not those refused.
  std::unordered_map<std::string, Tally> per_address;
  std::unordered_map<std::string, Tally> per_network;
  SpareIndex spare;
  // The handlers' timers share one steady_timer, armed for the earliest: each costs two small
  // entries, not a timer and a pending wait of its own.
  struct Timer {
    std::chrono::steady_clock::time_point due;
    std::function<void()> fn;
  };
  std::unordered_map<TimerId, Timer> timers;
  std::set<std::pair<std::chrono::steady_clock::time_point, TimerId>> timer_queue;
  SteadyTimer timer_wheel{ioc};
  std::chrono::steady_clock::time_point wheel_due = std::chrono::steady_clock::time_point::max();
  TimerId next_timer = 1;
  // What lingering connections read and drop, all into the same bytes: a flood of refused
  // connections costs no buffer each.
  std::array<char, 16 * 1024> drain;
  // The Date header's value, made again only when the second changes.
  std::time_t date_second = 0;
  std::string date;
  ServerStats stats;

  Core(Handler h, ServerOptions o, std::shared_ptr<Loop> l)
      : loop(std::move(l)), ioc(loop->ioc), handler(std::move(h)), options(std::move(o)) {
    loop->cores.push_back(this);
  }
  ~Core() { std::erase(loop->cores, this); }

  void ResolveMaxConnections() {
    const size_t room = DescriptorRoom();
    const size_t asked = options.limits.max_connections;
    max_connections = asked == 0 ? room : std::min(asked, room);
  }
  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  void Accept(Listener& l);
  void OnAccept(Listener& l, error_code ec, Socket socket);
  void CloseListeners() {
    error_code ec;
    for (Listener& l : listeners) {
      l.acceptor.close(ec);
      l.retry.cancel();
    }
  }
  bool MakeRoom(const std::string& for_address);
  void BeginStop();
  void Finish();
  void SessionClosed(Session* s);
  // A TLS connection's first byte is in: its handshake starts now, or once its address and
  // network have a place.
  void HandshakeWanted(Session& s);
  // A counted handshake ended, one way or another: its place goes to the next that waits.
  void HandshakeEnded(Session& s);
  void StartWaiting(const std::string& network);
  void ArmTimers();
  void FireTimers();
  const std::string& Date() {
    const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
    if (now != date_second || date.empty()) {
      date_second = now;
      date = HttpDate(now);
    }
    return date;
  }
  void Guarded(const char* what, const std::function<void()>& fn) const {
    try {
      fn();
    } catch (const std::exception& e) {
      Log(std::string(what) + " failed: " + e.what());
    } catch (...) {
      Log(std::string(what) + " failed");
    }
  }
};

// One connection. Requests are read one at a time: the next is not read before the answer to
// the last is written, which answers pipelined requests in order and bounds what a connection
// holds to one request.
//
// States and deadlines. One timer (timer_), armed anew for each phase by Arm and made only when
// armed; a stale expiry is told by timer_gen_. Room: the class in which MakeRoom may close the
// connection (Spare).
//
//   state       what it does                        timer and bound           expiry  room
//   kFirstByte  TLS: nothing read, no TLS state     header_deadline from      close   unfin.
//   kQueued     TLS: waits for a handshake place    accept, one for these
//   kHandshake  TLS: the handshake                  three and the first
//                                                   request's header
//   kIdle       between requests, no parser; plain  idle_timeout              close   idle (*)
//               holds no buffer either
//   kHeader     reading headers (max_header_bytes,  header_deadline from      408     unfin.
//               max_headers)                        their first byte
//   kContinue   writing "100 Continue"              body_deadline from the    408     unfin.
//   kBody       reading the body (max_body_bytes)   header's end
//   kHandler    in the handler, then parked until   none, and no timer kept:  -       none
//               the Reply is sent; no parser, no    the handler owns the
//               buffer; a hang-up is still seen     time (a held wait's
//               (WatchPeer) and closes              maximum); on Stop, the
//                                                   kStopGrace that follows
//   kWriting    writing the answer                  max(idle_timeout,         close   none
//                                                   header_deadline)
//   kLinger     closing: our end of stream sent,    kLingerTime, or           close   linger
//               the peer's bytes read and dropped   kLingerBytes drained
//   kClosed     gone; the table lets go of it       -                         -       -
//
// (*) before the first request, unfinished. The order: kIdle (plain) or kFirstByte -> kQueued
// -> kHandshake (TLS), then kHeader -> [kContinue ->] [kBody ->] kHandler -> kWriting -> kIdle
// for the next request, or kLinger -> kClosed. A refusal (4xx) goes from any reading state
// straight to kWriting and then kLinger.
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class State : uint8_t {
    kFirstByte,
    kQueued,
    kHandshake,
    kIdle,
    kHeader,
    kBody,
    kContinue,
    kHandler,
    kWriting,
    kLinger,
    kClosed
  };

  /// `counted`: in the per-address and per-network tallies, and so under their caps.
  /// `trusted`: the peer is a trusted proxy, whose X-Forwarded-For names the client.
  Session(Core& server, Socket socket, std::string address, std::string network_key, bool counted,
          bool trusted)
      : server_(server),
        socket_(std::move(socket)),
        address_(std::move(address)),
        network_key_(std::move(network_key)),
        counted_(counted),
        trusted_(trusted) {}

  /// Starts the connection; `refusal` non-empty answers 429 with it before reading anything
  /// (plain HTTP only: over TLS a refused connection is closed at accept).
  void Start(std::string refusal) {
    SetSpare(Spare::kUnfinished);
    if (server_.options.tls) {
      // No TLS state until the first byte: a connection that sends nothing costs little, and
      // the deadline from accept bounds how long it may.
      state_ = State::kFirstByte;
      Arm(server_.options.limits.header_deadline);
      socket_->async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (self->state_ != State::kFirstByte) return;
        if (ec) return self->Close();
        self->state_ = State::kQueued;
        self->server_.HandshakeWanted(*self);
      });
      return;
    }
    if (!refusal.empty()) return Refuse(429, refusal);
    WaitForRequest();
  }

  /// Stop was asked for: close what is not answering a request.
  void OnStop() {
    switch (state_) {
      case State::kHandler:
      case State::kLinger:
        break;  // an answer may still come; the hard deadline bounds it
      case State::kWriting:
        close_after_ = true;
        break;
      default:
        Close();
    }
  }

  void Close() {
    if (state_ == State::kClosed) return;
    const std::shared_ptr<Session> keep = shared_from_this();  // the table lets go below
    // A parked answer's owner hears of it once the session is closed (its Reply is dead).
    std::function<void()> closed_notice =
        state_ == State::kHandler ? std::move(on_closed_) : std::function<void()>();
    on_closed_ = nullptr;
    state_ = State::kClosed;
    ++timer_gen_;
    timer_.reset();
    server_.spare.Take(slot_, network_key_);
    EndHandshake();
    error_code ec;
    Raw().close(ec);
    server_.SessionClosed(this);
    if (closed_notice) closed_notice();
  }

  /// Begins the TLS handshake; `place` when it holds one of its address's and network's
  /// handshake places.
  void Handshake(bool place) {
    state_ = State::kHandshake;
    holds_place_ = place;
    try {
      // The context this handshake started with stays alive with it, whatever a reload
      // puts in its place for the next.
      tls_ = std::make_unique<Tls>(server_.options.tls, std::move(*socket_));
      socket_.reset();
    } catch (const std::exception& e) {  // out of memory, or no TLS state to be had
      server_.Log("closed connection from " + address_ + ": " + e.what());
      asio::post(server_.ioc, [self = shared_from_this()] { self->Close(); });
      return;
    }
    // OpenSSL's read and write buffers go back whenever they are empty: an idle connection
    // keeps a few KiB, not some 70.
    SSL_set_mode(tls_->stream.native_handle(), SSL_MODE_RELEASE_BUFFERS);
    tls_->stream.async_handshake(asio::ssl::stream_base::server,
                                 [self = shared_from_this()](error_code ec) {
                                   if (self->state_ != State::kHandshake) return;
                                   self->EndHandshake();
                                   if (ec) {
                                     ++self->server_.stats.tls_handshake_failures;
                                     self->server_.Log("closed connection from " + self->address_ +
                                                       ": tls handshake failed: " + ec.message());
                                     return self->Close();
                                   }
                                   ++self->server_.stats.tls_handshakes;
                                   self->ReadHeader(/*arm=*/false);
                                 });
  }

  State state() const { return state_; }
  bool counted() const { return counted_; }
  const std::string& address() const { return address_; }
  /// Made again when asked (at accept, close and TLS handshakes): every connection keeps one
  /// copy of its address less.
  std::string address_key() const { return net::AddressKey(address_); }
  const std::string& network_key() const { return network_key_; }

 private:
  Socket& Raw() { return tls_ ? tls_->stream.next_layer() : *socket_; }

  template <class F>
  void WithStream(F&& f) {
    if (tls_)
      f(tls_->stream);
    else
      f(*socket_);
  }

  void SetSpare(Spare spare) { server_.spare.Put(this, slot_, spare, network_key_); }

  void EndHandshake() {
    if (!holds_place_) return;
    holds_place_ = false;
    server_.HandshakeEnded(*this);
  }

  // The one deadline of the current phase; what expiry means depends on the phase.
  void Arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++timer_gen_;
    if (!timer_) timer_ = std::make_unique<SteadyTimer>(server_.ioc);
    timer_->expires_after(d);
    timer_->async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->OnDeadline();
    });
  }
  // `drop`: the timer goes too, until the next Arm (a parked answer has no deadline of ours).
  void Disarm(bool drop = false) {
    ++timer_gen_;
    if (drop)
      timer_.reset();
    else if (timer_)
      timer_->cancel();
  }

  void OnDeadline() {
    switch (state_) {
      case State::kHeader:
      case State::kBody:
      case State::kContinue: {
        // Cancel the read; its handler sees timed_out_ and answers 408.
        timed_out_ = true;
        error_code ec;
        Raw().cancel(ec);
        break;
      }
      case State::kFirstByte:
      case State::kQueued:
      case State::kHandshake:
        server_.Log("closed connection from " + address_ + ": tls handshake not finished in time");
        Close();
        break;
      default:
        Close();
    }
  }

  // Between requests: wait for the next one's first byte under the idle time-out. A plain
  // socket is only watched, with no buffer; TLS may hold decrypted bytes the socket does not
  // show, so it is read.
  void WaitForRequest() {
    if (server_.stopping) return Close();
    if (in_ && in_->buffer.size() > 0) return ReadHeader(/*arm=*/true);
    state_ = State::kIdle;
    SetSpare(seq_ > 0 ? Spare::kIdle : Spare::kUnfinished);
    Arm(server_.options.limits.idle_timeout);
    if (!tls_) {
      in_.reset();
      socket_->async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (self->state_ != State::kIdle) return;
        if (ec) return self->Close();
        self->ReadHeader(/*arm=*/true);
      });
      return;
    }
    if (!in_) in_ = std::make_unique<Reading>();
    beast::flat_buffer& buffer = in_->buffer;
    if (buffer.capacity() > kKeepBuffer) buffer.shrink_to_fit();
    WithStream([&](auto& stream) {
      stream.async_read_some(buffer.prepare(beast::read_size(buffer, 16 * 1024)),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (self->state_ != State::kIdle) return;
                               if (ec) return self->Close();
                               self->in_->buffer.commit(n);
                               self->ReadHeader(/*arm=*/true);
                             });
    });
  }

  void NewParser() {
    const Limits& l = server_.options.limits;
    if (!in_) in_ = std::make_unique<Reading>();
    auto& parser = in_->parser.emplace();
    parser.header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(l.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser.body_limit(static_cast<std::uint64_t>(l.max_body_bytes));
  }

  void ReadHeader(bool arm) {
    if (arm) Arm(server_.options.limits.header_deadline);
    state_ = State::kHeader;
    SetSpare(Spare::kUnfinished);
    timed_out_ = false;
    NewParser();
    WithStream([&](auto& stream) {
      bhttp::async_read_header(stream, in_->buffer, *in_->parser,
                               [self = shared_from_this()](error_code ec, size_t) {
                                 if (self->state_ != State::kHeader) return;
                                 if (ec) return self->ReadFailed(ec, "header");
                                 self->HeaderDone();
                               });
    });
  }

  void HeaderDone() {
    const auto& msg = in_->parser->get();
    size_t fields = 0, hosts = 0, codings = 0;
    std::string_view host, coding;
    for (const auto& f : msg) {
      ++fields;
      if (f.name() == bhttp::field::host) {
        ++hosts;
        host = f.value();
      } else if (f.name() == bhttp::field::transfer_encoding) {
        ++codings;
        coding = f.value();
      }
    }
    if (fields > server_.options.limits.max_headers) return Refuse(431, "too many header fields");
    // A body framed any other way could be read as the next request, here or by a proxy in
    // front that frames it differently.
    if (codings > 0 && (codings > 1 || msg.version() < 11 || !IEquals(coding, "chunked")))
      return Refuse(400, "unsupported transfer encoding");
    // The host checks read one Host; with two, a proxy and this server may each read another.
    if (hosts > 1) return Refuse(400, "more than one Host header");
    if (msg.version() >= 11 && host.empty()) return Refuse(400, "missing Host header");
    if (in_->parser->is_done()) return Dispatch();
    Arm(server_.options.limits.body_deadline);
    const bool expect = msg.version() >= 11 && IEquals(msg[bhttp::field::expect], "100-continue");
    if (!expect) return ReadBody();
    state_ = State::kContinue;
    static constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
    WithStream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(kContinue.data(), kContinue.size()),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->state_ != State::kContinue) return;
                          if (ec) return self->ReadFailed(ec, "body");
                          self->ReadBody();
                        });
    });
  }

  void ReadBody() {
    state_ = State::kBody;
    WithStream([&](auto& stream) {
      bhttp::async_read(stream, in_->buffer, *in_->parser,
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->state_ != State::kBody) return;
                          if (ec) return self->ReadFailed(ec, "body");
                          self->Dispatch();
                        });
    });
  }

  void ReadFailed(error_code ec, const char* part) {
    Disarm();
    if (timed_out_) return Refuse(408, std::string("request ") + part + " not received in time");
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow)
      return Refuse(431, "request header too large");
    if (ec == bhttp::error::body_limit) return Refuse(413, "request body too large");
    if (ec == bhttp::error::end_of_stream || ec == bhttp::error::partial_message ||
        ec.category() != bhttp::make_error_code(bhttp::error::end_of_stream).category())
      return Close();  // the peer went away, or the socket failed
    Refuse(400, "malformed request");
  }

  void Dispatch() {
    Disarm(/*drop=*/true);
    SetSpare(Spare::kNone);
    auto& msg = in_->parser->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.peer = address_;
    req.remote = trusted_ ? Client(req.headers) : address_;
    req.tls = server_.options.tls != nullptr;
    head_ = msg.method() == bhttp::verb::head;
    close_after_ = !msg.keep_alive();
    // A parked answer may wait half a minute: it keeps no parser, and no read buffer unless a
    // pipelined request already sits in it.
    in_->parser.reset();
    if (in_->buffer.size() == 0)
      in_.reset();
    else
      in_->buffer.shrink_to_fit();

    state_ = State::kHandler;
    const uint64_t seq = ++seq_;
    Reply reply(std::make_shared<Answerer>(weak_from_this(), seq));
    try {
      server_.handler(std::move(req), reply);
    } catch (const std::exception& e) {
      server_.Log(std::string("handler failed: ") + e.what());
      reply.Send(JsonError(500, "internal error"));
    } catch (...) {
      server_.Log("handler failed");
      reply.Send(JsonError(500, "internal error"));
    }
    if (state_ == State::kHandler && seq_ == seq) WatchPeer(seq);
  }

  // The right to answer request `seq`: a parked answer costs this one small object.
  struct Answerer final : Reply::State {
    Answerer(std::weak_ptr<Session> s, uint64_t n) : session(std::move(s)), seq(n) {}
    ~Answerer() override { Orphaned(); }
    void Deliver(Response r) override {
      if (auto s = session.lock()) s->Answer(seq, std::move(r));
    }
    bool Live() const override {
      auto s = session.lock();
      return s && s->state_ == Session::State::kHandler && s->seq_ == seq;
    }
    void WatchClose(std::function<void()> fn) override {
      if (Live()) session.lock()->on_closed_ = std::move(fn);
    }
    std::weak_ptr<Session> session;
    uint64_t seq;
  };

  // The client behind a trusted proxy, from the X-Forwarded-For values in `headers`.
  std::string Client(const std::vector<std::pair<std::string, std::string>>& headers) const {
    std::vector<std::string_view> forwarded;
    for (const auto& [name, value] : headers)
      if (IEquals(name, "X-Forwarded-For")) forwarded.push_back(value);
    return net::ClientAddress(address_, forwarded, server_.options.trusted_proxies);
  }

  // Who a log line names: the peer, and behind a trusted proxy the client it forwarded.
  std::string Who() const {
    if (!trusted_ || !in_ || !in_->parser) return address_;
    std::vector<std::pair<std::string, std::string>> headers;
    for (const auto& f : in_->parser->get())
      headers.emplace_back(std::string(f.name_string()), std::string(f.value()));
    const std::string client = Client(headers);
    return client == address_ ? address_ : client + " via " + address_;
  }

  // While an answer is parked nothing is read, but a peer that hangs up is still noticed:
  // the socket turns readable and a peek finds the end of the stream.
  void WatchPeer(uint64_t seq) {
    watching_ = true;
    Raw().async_wait(tcp::socket::wait_read, [self = shared_from_this(), seq](error_code ec) {
      if (self->state_ != State::kHandler || self->seq_ != seq) return;
      self->watching_ = false;
      if (ec) return self->Close();
      char c;
      const ssize_t n = ::recv(self->Raw().native_handle(), &c, 1, MSG_PEEK | MSG_DONTWAIT);
      if (n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR))
        return self->Close();
      if (n < 0) self->WatchPeer(seq);
      // n > 0: the next request has begun; it waits in the kernel until this one is answered.
    });
  }

  void Answer(uint64_t seq, Response r) {
    if (state_ != State::kHandler || seq != seq_) return;
    on_closed_ = nullptr;
    if (watching_) {
      watching_ = false;
      error_code ec;
      Raw().cancel(ec);
    }
    Write(std::move(r));
  }

  void Refuse(int status, const std::string& reason) {
    server_.Log("refused " + std::to_string(status) + " to " + Who() + ": " + reason);
    close_after_ = true;
    head_ = false;
    if (server_.options.refusal_page) {
      const std::string_view accept =
          in_ && in_->parser ? std::string_view(in_->parser->get()[bhttp::field::accept]) : "";
      if (std::optional<Response> page = server_.options.refusal_page(status, reason, accept))
        return Write(std::move(*page));
    }
    Write(JsonError(status, reason));
  }

  void Write(Response r) {
    SetSpare(Spare::kNone);
    if (server_.stopping) close_after_ = true;
    const bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
    ++server_.stats.responses[std::clamp(r.status / 100, 1, 5)];
    out_ = "HTTP/1.1 " + std::to_string(r.status) + " " + Reason(r.status) + "\r\n";
    for (const auto& [name, value] : r.headers) {
      // The server frames the answer itself; and no header may break the framing.
      if (IEquals(name, "Content-Length") || IEquals(name, "Transfer-Encoding") ||
          IEquals(name, "Date") || IEquals(name, "Connection")) {
        if (IEquals(name, "Connection") && IEquals(value, "close")) close_after_ = true;
        continue;
      }
      if (name.empty() || !SafeHeaderText(name) || !SafeHeaderText(value)) {
        server_.Log("dropped an answer header with a line break or NUL: " + name);
        continue;
      }
      out_ += name + ": " + value + "\r\n";
    }
    if (!no_body) out_ += "Content-Length: " + std::to_string(r.body.size()) + "\r\n";
    out_ += "Date: " + server_.Date() + "\r\n";
    // Browsers that once reached the service by https never try plain http for it again.
    if (server_.options.tls) out_ += "Strict-Transport-Security: max-age=31536000\r\n";
    out_ += close_after_ ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
    if (!no_body && !head_) out_ += r.body;

    state_ = State::kWriting;
    Arm(std::max(server_.options.limits.idle_timeout, server_.options.limits.header_deadline));
    WithStream([&](auto& stream) {
      asio::async_write(stream, asio::buffer(out_),
                        [self = shared_from_this()](error_code ec, size_t) {
                          if (self->state_ != State::kWriting) return;
                          std::string().swap(self->out_);
                          if (ec) return self->Close();
                          if (self->close_after_ || self->server_.stopping) return self->Linger();
                          self->WaitForRequest();
                        });
    });
  }

  // The answer is out and the connection ends: send our end of stream, then read and drop
  // what the peer still sends, for a short while, before closing.
  void Linger() {
    state_ = State::kLinger;
    SetSpare(Spare::kLinger);
    Arm(kLingerTime);
    in_.reset();
    if (tls_) {
      tls_->stream.async_shutdown([self = shared_from_this()](error_code) {
        if (self->state_ == State::kLinger) self->Close();
      });
      return;
    }
    error_code ec;
    socket_->shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    Drain();
  }

  void Drain() {
    socket_->async_read_some(asio::buffer(server_.drain),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (self->state_ != State::kLinger) return;
                               self->drained_ += n;
                               if (ec || self->drained_ > kLingerBytes) return self->Close();
                               self->Drain();
                             });
  }

  Core& server_;
  // The socket until TLS is set up on it (at the first byte), or for good on plain HTTP.
  std::optional<Socket> socket_;
  // On the heap and only while needed: a held wait call keeps no TLS state beyond OpenSSL's.
  struct Tls {
    Tls(std::shared_ptr<asio::ssl::context> c, Socket&& socket)
        : context(std::move(c)), stream(std::move(socket), *context) {}
    std::shared_ptr<asio::ssl::context> context;
    TlsStream stream;
  };
  std::unique_ptr<Tls> tls_;
  // The deadline's timer; none while the answer is parked, so that a held wait keeps none.
  std::unique_ptr<SteadyTimer> timer_;
  uint64_t timer_gen_ = 0;
  std::string address_;
  std::string network_key_;
  SpareIndex::Slot slot_;
  // The state and the flags side by side: a connection's fixed part is what a held wait costs.
  State state_ = State::kIdle;
  bool counted_;
  bool trusted_;
  bool holds_place_ = false;
  bool head_ = false;
  bool close_after_ = false;
  bool timed_out_ = false;
  bool watching_ = false;
  // What reading a request needs, on the heap only while one is read or pipelined bytes wait:
  // a parked answer and an idle plain connection keep neither buffer nor parser.
  struct Reading {
    beast::flat_buffer buffer;
    std::optional<bhttp::request_parser<bhttp::string_body>> parser;
  };
  std::unique_ptr<Reading> in_;
  std::string out_;
  uint64_t seq_ = 0;
  /// The parked answer's OnClosed: one per connection, since one answer at a time is parked.
  std::function<void()> on_closed_;
  size_t drained_ = 0;
};

void Core::Accept(Listener& l) {
  l.acceptor.async_accept(
      [this, &l](error_code ec, Socket socket) { OnAccept(l, ec, std::move(socket)); });
}

void Core::OnAccept(Listener& l, error_code ec, Socket socket) {
  if (stopping || !l.acceptor.is_open()) return;
  if (ec) {
    Log("accept failed: " + Reason(ec));
    l.retry.expires_after(kAcceptRetry);
    l.retry.async_wait([this, &l](error_code e) {
      if (!e && !stopping) Accept(l);
    });
    return;
  }
  Accept(l);
  error_code e;
  const auto peer = socket.remote_endpoint(e);
  if (e) return;  // already gone
  ++stats.accepted;
  const std::string address = AddressText(peer.address());
  const bool trusted = net::AnyContains(options.trusted_proxies, address);
  std::string address_key = net::AddressKey(address), network_key = net::NetworkKey(address);
  const Limits& limits = options.limits;
  std::string refusal;
  if (!trusted) {
    const auto a = per_address.find(address_key);
    const auto n = per_network.find(network_key);
    if (a != per_address.end() && a->second.connections >= limits.max_connections_per_address) {
      refusal = "too many connections from this address";
      ++stats.refused_address;
    } else if (n != per_network.end() &&
               n->second.connections >= limits.max_connections_per_network) {
      refusal = "too many connections from this network";
      ++stats.refused_network;
    }
  }
  const bool full = sessions.size() >= max_connections;
  // Over TLS an answer would cost the handshake that a flood wants spent; and a refusal makes
  // no room for itself.
  if (!refusal.empty() && (options.tls || full)) {
    Log("closed connection from " + address + ": " + refusal);
    socket.close(e);
    return;
  }
  if (full && !MakeRoom(address)) {
    ++stats.refused_full;
    Log("closed connection from " + address + ": too many connections");
    socket.close(e);
    return;
  }
  socket.set_option(tcp::no_delay(true), e);
  const bool counted = !trusted && refusal.empty();
  std::shared_ptr<Session> session;
  try {
    session = std::make_shared<Session>(*this, std::move(socket), address, std::move(network_key),
                                        counted, trusted);
  } catch (const std::exception& ex) {  // out of memory
    Log("closed connection from " + address + ": " + ex.what());
    return;
  }
  if (counted) {
    ++per_address[address_key].connections;
    ++per_network[session->network_key()].connections;
  }
  sessions.emplace(session.get(), session);
  session->Start(refusal);
}

bool Core::MakeRoom(const std::string& for_address) {
  Session* cheapest = spare.Cheapest();
  if (!cheapest) return false;
  const auto it = sessions.find(cheapest);
  std::shared_ptr<Session> s = it == sessions.end() ? nullptr : it->second;
  if (!s) return false;
  Log("closed connection from " + s->address() + " to make room for " + for_address);
  ++stats.shed;
  s->Close();
  return true;
}

void Core::HandshakeWanted(Session& s) {
  if (!s.counted()) return s.Handshake(/*place=*/false);
  Tally& a = per_address[s.address_key()];
  Tally& n = per_network[s.network_key()];
  if (a.handshakes < options.limits.max_handshakes_per_address &&
      n.handshakes < options.limits.max_handshakes_per_network) {
    ++a.handshakes;
    ++n.handshakes;
    return s.Handshake(/*place=*/true);
  }
  n.waiting.push_back(s.shared_from_this());
}

void Core::HandshakeEnded(Session& s) {
  --per_address[s.address_key()].handshakes;
  --per_network[s.network_key()].handshakes;
  StartWaiting(s.network_key());
}

void Core::StartWaiting(const std::string& network) {
  const auto found = per_network.find(network);
  if (found == per_network.end()) return;
  Tally& n = found->second;
  for (auto w = n.waiting.begin();
       w != n.waiting.end() && n.handshakes < options.limits.max_handshakes_per_network;) {
    std::shared_ptr<Session> s = w->lock();
    if (!s || s->state() != Session::State::kQueued) {
      w = n.waiting.erase(w);
      continue;
    }
    Tally& a = per_address[s->address_key()];
    if (a.handshakes >= options.limits.max_handshakes_per_address) {
      ++w;
      continue;
    }
    w = n.waiting.erase(w);
    ++a.handshakes;
    ++n.handshakes;
    s->Handshake(/*place=*/true);
  }
}

void Core::SessionClosed(Session* s) {
  if (s->counted()) {
    const std::string address_key = s->address_key();
    for (auto [map, key] :
         {std::pair{&per_address, &address_key}, std::pair{&per_network, &s->network_key()}}) {
      auto it = map->find(*key);
      if (it != map->end() && --it->second.connections == 0 && it->second.handshakes == 0)
        map->erase(it);
    }
  }
  sessions.erase(s);
  if (stopping && sessions.empty()) Finish();
}

void Core::BeginStop() {
  if (stopping) return;
  stopping = true;
  error_code ec;
  CloseListeners();
  for (asio::signal_set& set : signal_sets) set.cancel(ec);
  if (options.on_stop) Guarded("on_stop", options.on_stop);
  stop_timer.expires_after(kStopGrace);
  stop_timer.async_wait([this](error_code e) {
    if (!e) Finish();
  });
  std::vector<std::shared_ptr<Session>> open;
  for (auto& [_, s] : sessions) open.push_back(s);
  for (auto& s : open) s->OnStop();
  if (sessions.empty()) Finish();
}

void Core::Finish() {
  if (finished) return;
  finished = true;
  stop_timer.cancel();
  std::vector<std::shared_ptr<Session>> open;
  for (auto& [_, s] : sessions) open.push_back(s);
  for (auto& s : open) s->Close();
  sessions.clear();
  // Timers nobody will need again would keep the loop, and Run, going.
  timers.clear();
  timer_queue.clear();
  timer_wheel.cancel();
}

void Core::ArmTimers() {
  if (timer_queue.empty()) {
    wheel_due = std::chrono::steady_clock::time_point::max();
    timer_wheel.cancel();
    return;
  }
  const auto earliest = timer_queue.begin()->first;
  if (earliest == wheel_due) return;
  wheel_due = earliest;
  timer_wheel.expires_at(earliest);
  timer_wheel.async_wait([this](error_code ec) {
    if (ec) return;  // re-armed or cancelled
    wheel_due = std::chrono::steady_clock::time_point::max();
    FireTimers();
  });
}

void Core::FireTimers() {
  // Only those due now: one that a timer sets for "now" again waits for the next round.
  const auto now = std::chrono::steady_clock::now();
  std::vector<TimerId> ready;
  while (!timer_queue.empty() && timer_queue.begin()->first <= now) {
    ready.push_back(timer_queue.begin()->second);
    timer_queue.erase(timer_queue.begin());
  }
  for (TimerId id : ready) {
    auto it = timers.find(id);
    if (it == timers.end()) continue;  // cancelled by an earlier one
    auto fn = std::move(it->second.fn);
    timers.erase(it);
    Guarded("timer", fn);
  }
  if (!finished) ArmTimers();
}

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options),
                                   std::make_shared<Loop>())) {}

Server::Server(Handler handler, ServerOptions options, Server& loop_of)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options), loop_of.impl_->loop)) {}

Server::~Server() = default;

Result<int> Server::Listen() {
  Core& s = *impl_;
  const std::string& host = s.options.host;
  const std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(s.options.port);
  auto fail = [&](const error_code& ec) {
    return Error("cannot listen on " + shown + ": " + Reason(ec));
  };
  error_code ec;
  tcp::resolver resolver(s.ioc);
  const auto results =
      resolver.resolve(host, std::to_string(s.options.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec);
  if (results.empty()) return fail(asio::error::host_not_found);
  s.CloseListeners();
  s.listeners.clear();
  Acceptor& a = s.listeners.emplace_back(s.ioc).acceptor;
  for (const auto& entry : results) {
    if (a.is_open()) a.close(ec);
    a.open(entry.endpoint().protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(tcp::socket::max_listen_connections, ec);
    if (!ec) {
      const auto local = a.local_endpoint(ec);
      if (!ec) {
        s.ResolveMaxConnections();
        return static_cast<int>(local.port());
      }
    }
  }
  s.CloseListeners();
  s.listeners.clear();
  return fail(ec);
}

Result<int> Server::Adopt(const std::vector<int>& fds) {
  Core& s = *impl_;
  if (fds.empty()) return Error("no passed socket to serve on");
  s.CloseListeners();
  s.listeners.clear();
  int first_port = 0;
  for (const int fd : fds) {
    auto fail = [&](const std::string& why) {
      s.CloseListeners();
      s.listeners.clear();
      return Error("cannot serve on passed descriptor " + std::to_string(fd) + ": " + why);
    };
    sockaddr_storage local{};
    socklen_t length = sizeof local;
    if (getsockname(fd, reinterpret_cast<sockaddr*>(&local), &length) != 0)
      return fail(errnoReason(errno));
    if (local.ss_family != AF_INET && local.ss_family != AF_INET6)
      return fail("not a TCP socket on IPv4 or IPv6");
    int listening = 0;
    socklen_t flag_length = sizeof listening;
    if (getsockopt(fd, SOL_SOCKET, SO_ACCEPTCONN, &listening, &flag_length) != 0 || !listening)
      return fail("not a listening socket");
    error_code ec;
    Acceptor& a = s.listeners.emplace_back(s.ioc).acceptor;
    a.assign(local.ss_family == AF_INET ? tcp::v4() : tcp::v6(), fd, ec);
    if (ec) return fail(Reason(ec));
    const auto endpoint = a.local_endpoint(ec);
    if (ec) return fail(Reason(ec));
    if (first_port == 0) first_port = endpoint.port();
  }
  s.ResolveMaxConnections();
  return first_port;
}

void Server::SetTls(std::shared_ptr<boost::asio::ssl::context> tls) {
  Core& s = *impl_;
  // Only a server that serves TLS changes its certificate; the scheme stays as started.
  if (s.options.tls && tls) s.options.tls = std::move(tls);
}

void Server::SetLimits(const Limits& limits, std::vector<net::Cidr> trusted_proxies) {
  Core& s = *impl_;
  s.options.limits = limits;
  s.options.trusted_proxies = std::move(trusted_proxies);
  if (s.max_connections != 0) s.ResolveMaxConnections();
}

void Server::OnSignals(const std::vector<int>& signals, std::function<void(int)> fn) {
  Core& s = *impl_;
  asio::signal_set& set = s.signal_sets.emplace_back(s.ioc);
  for (const int n : signals) {
    error_code ec;
    set.add(n, ec);
    if (ec) s.Log("cannot handle signal " + std::to_string(n) + ": " + Reason(ec));
  }
  auto handler = std::make_shared<std::function<void(error_code, int)>>();
  *handler = [&s, &set, fn = std::move(fn), weak = std::weak_ptr(handler)](error_code ec, int n) {
    if (ec || s.stopping) return;
    s.Guarded("signal", [&] { fn(n); });
    // Waits for the next one; a stop asked for by this one cancels the set on its way.
    if (auto h = weak.lock(); h && !s.stopping) set.async_wait(*h);
  };
  s.signal_handlers.push_back(handler);
  set.async_wait(*handler);
}

void Server::Run() {
  Loop& loop = *impl_->loop;
  if (loop.stop_requested) {
    for (Core* c : loop.cores) c->CloseListeners();
    return;
  }
  for (Core* c : loop.cores)
    for (Core::Listener& l : c->listeners)
      if (l.acceptor.is_open()) c->Accept(l);
  loop.ioc.run();
}

void Server::Stop() {
  impl_->loop->stop_requested = true;
  asio::post(impl_->ioc, [loop = impl_->loop.get()] {
    for (Core* c : std::vector<Core*>(loop->cores)) c->BeginStop();
  });
}

ServerStats Server::Stats() const {
  ServerStats out = impl_->stats;
  out.open = impl_->sessions.size();
  return out;
}

void Server::Post(std::function<void()> fn) {
  asio::post(impl_->ioc, [impl = impl_.get(), fn = std::move(fn)] { impl->Guarded("task", fn); });
}

TimerId Server::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  Core& s = *impl_;
  if (s.finished) return 0;
  const TimerId id = s.next_timer++;
  const auto due = std::chrono::steady_clock::now() + delay;
  s.timers.emplace(id, Core::Timer{due, std::move(fn)});
  s.timer_queue.emplace(due, id);
  if (due < s.wheel_due) s.ArmTimers();
  return id;
}

void Server::Cancel(TimerId id) {
  Core& s = *impl_;
  const auto it = s.timers.find(id);
  if (it == s.timers.end()) return;
  s.timer_queue.erase({it->second.due, id});
  s.timers.erase(it);
  // The shared timer may stay armed for a time nobody waits for; it then finds nothing due.
}

}  // namespace tamrix::service::http
