// Beast is confined to this file, so its choice of string_view cannot differ between units.
#define BOOST_BEAST_USE_STD_STRING_VIEW 1

#include "service/http/server.hpp"

#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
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
#include <map>
#include <optional>
#include <unordered_map>

namespace tamrix::service::http {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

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
std::string HttpDate(std::chrono::system_clock::time_point now) {
  static constexpr const char* kDays[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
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

std::string_view Request::Header(std::string_view name) const {
  for (const auto& [k, v] : headers)
    if (IEquals(k, name)) return v;
  return {};
}

struct Reply::State {
  std::function<void(Response)> send;
  std::function<bool()> open;
  bool sent = false;
  // The last copy of a server's Reply went away unanswered: the request must not end in
  // silence.
  ~State() {
    if (sent || !send || !open || !open()) return;
    try {
      send(JsonError(500, "internal error"));
    } catch (...) {
    }
  }
};

Reply::Reply(std::function<void(Response)> send) : state_(std::make_shared<State>()) {
  state_->send = std::move(send);
}

Reply::Reply(std::function<void(Response)> send, std::function<bool()> open)
    : Reply(std::move(send)) {
  state_->open = std::move(open);
}

void Reply::Send(Response response) {
  if (!state_ || state_->sent) return;
  state_->sent = true;
  auto send = std::move(state_->send);
  state_->open = nullptr;
  if (send) send(std::move(response));
}

bool Reply::Open() const {
  return state_ && !state_->sent && state_->send && (!state_->open || state_->open());
}

class Session;

// The loop and what it owns; Server::Impl is this, named so that sessions can reach it.
struct Core {
  // Declared first so that it is destroyed last, after everything that uses it.
  asio::io_context ioc{1};
  Handler handler;
  ServerOptions options;
  tcp::acceptor acceptor{ioc};
  asio::steady_timer accept_retry{ioc};
  asio::steady_timer stop_timer{ioc};
  std::atomic<bool> stop_requested{false};
  bool stopping = false;
  bool finished = false;
  std::unordered_map<Session*, std::weak_ptr<Session>> sessions;
  std::unordered_map<std::string, size_t> per_address;
  std::map<TimerId, std::pair<std::unique_ptr<asio::steady_timer>, std::function<void()>>> timers;
  TimerId next_timer = 1;

  Core(Handler h, ServerOptions o) : handler(std::move(h)), options(std::move(o)) {}

  void Log(const std::string& line) const {
    if (options.log) options.log(line);
  }
  void Accept();
  void OnAccept(error_code ec, tcp::socket socket);
  void BeginStop();
  void Finish();
  void SessionClosed(Session* s, const std::string& address, bool counted);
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
class Session : public std::enable_shared_from_this<Session> {
 public:
  enum class State {
    kIdle,
    kHandshake,
    kHeader,
    kBody,
    kContinue,
    kHandler,
    kWriting,
    kLinger,
    kClosed
  };

  Session(Core& server, tcp::socket socket, std::string address, bool counted)
      : server_(server), timer_(server.ioc), address_(std::move(address)), counted_(counted) {
    if (server.options.tls)
      tls_.emplace(std::move(socket), *server.options.tls);
    else
      plain_.emplace(std::move(socket));
  }

  /// Starts the connection; `refusal` non-empty answers 429 with it before reading anything.
  void Start(std::string refusal) {
    refusal_ = std::move(refusal);
    if (tls_) {
      // The handshake belongs to the first request's header and shares its deadline, which
      // starts at the first byte.
      state_ = State::kIdle;
      Arm(server_.options.limits.idle_timeout);
      Raw().async_wait(tcp::socket::wait_read, [self = shared_from_this()](error_code ec) {
        if (self->state_ != State::kIdle) return;
        if (ec) return self->Close();
        self->Handshake();
      });
      return;
    }
    if (!refusal_.empty()) return Refuse(429, refusal_);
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
    state_ = State::kClosed;
    ++timer_gen_;
    timer_.cancel();
    error_code ec;
    Raw().close(ec);
    server_.SessionClosed(this, address_, counted_);
  }

 private:
  tcp::socket& Raw() { return tls_ ? tls_->next_layer() : *plain_; }

  template <class F>
  void WithStream(F&& f) {
    if (tls_)
      f(*tls_);
    else
      f(*plain_);
  }

  // The one deadline of the current phase; what expiry means depends on the phase.
  void Arm(std::chrono::milliseconds d) {
    const uint64_t gen = ++timer_gen_;
    timer_.expires_after(d);
    timer_.async_wait([self = shared_from_this(), gen](error_code ec) {
      if (ec || gen != self->timer_gen_) return;
      self->OnDeadline();
    });
  }
  void Disarm() {
    ++timer_gen_;
    timer_.cancel();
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
      case State::kHandshake:
        server_.Log("closed connection from " + address_ + ": tls handshake not finished in time");
        Close();
        break;
      default:
        Close();
    }
  }

  void Handshake() {
    state_ = State::kHandshake;
    Arm(server_.options.limits.header_deadline);
    tls_->async_handshake(asio::ssl::stream_base::server,
                          [self = shared_from_this()](error_code ec) {
                            if (self->state_ != State::kHandshake) return;
                            if (ec) {
                              self->server_.Log("closed connection from " + self->address_ +
                                                ": tls handshake failed: " + ec.message());
                              return self->Close();
                            }
                            if (!self->refusal_.empty()) return self->Refuse(429, self->refusal_);
                            self->ReadHeader(/*arm=*/false);
                          });
  }

  // Between requests: wait for the next one's first byte under the idle time-out.
  void WaitForRequest() {
    if (server_.stopping) return Close();
    if (buffer_.size() > 0) return ReadHeader(/*arm=*/true);
    if (buffer_.capacity() > kKeepBuffer) buffer_.shrink_to_fit();
    state_ = State::kIdle;
    Arm(server_.options.limits.idle_timeout);
    WithStream([&](auto& stream) {
      stream.async_read_some(buffer_.prepare(beast::read_size(buffer_, 16 * 1024)),
                             [self = shared_from_this()](error_code ec, size_t n) {
                               if (self->state_ != State::kIdle) return;
                               if (ec) return self->Close();
                               self->buffer_.commit(n);
                               self->ReadHeader(/*arm=*/true);
                             });
    });
  }

  void NewParser() {
    const Limits& l = server_.options.limits;
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(
        std::min<size_t>(l.max_header_bytes, std::numeric_limits<std::uint32_t>::max())));
    parser_->body_limit(static_cast<std::uint64_t>(l.max_body_bytes));
  }

  void ReadHeader(bool arm) {
    if (arm) Arm(server_.options.limits.header_deadline);
    state_ = State::kHeader;
    timed_out_ = false;
    NewParser();
    WithStream([&](auto& stream) {
      bhttp::async_read_header(stream, buffer_, *parser_,
                               [self = shared_from_this()](error_code ec, size_t) {
                                 if (self->state_ != State::kHeader) return;
                                 if (ec) return self->ReadFailed(ec, "header");
                                 self->HeaderDone();
                               });
    });
  }

  void HeaderDone() {
    const auto& msg = parser_->get();
    const size_t fields = static_cast<size_t>(std::distance(msg.begin(), msg.end()));
    if (fields > server_.options.limits.max_headers) return Refuse(431, "too many header fields");
    if (parser_->is_done()) return Dispatch();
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
      bhttp::async_read(stream, buffer_, *parser_,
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
    Disarm();
    auto& msg = parser_->get();
    Request req;
    req.method = std::string(msg.method_string());
    req.target = std::string(msg.target());
    const auto q = req.target.find('?');
    req.path = req.target.substr(0, q);
    if (q != std::string::npos) req.query = req.target.substr(q + 1);
    for (const auto& f : msg) req.headers.emplace_back(f.name_string(), f.value());
    req.body = std::move(msg.body());
    req.remote = address_;
    req.tls = tls_.has_value();
    head_ = msg.method() == bhttp::verb::head;
    close_after_ = !msg.keep_alive();
    parser_.reset();

    state_ = State::kHandler;
    const uint64_t seq = ++seq_;
    std::weak_ptr<Session> weak = shared_from_this();
    Reply reply(
        [weak, seq](Response r) {
          if (auto s = weak.lock()) s->Answer(seq, std::move(r));
        },
        [weak, seq] {
          auto s = weak.lock();
          return s && s->state_ == State::kHandler && s->seq_ == seq;
        });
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
    if (watching_) {
      watching_ = false;
      error_code ec;
      Raw().cancel(ec);
    }
    Write(std::move(r));
  }

  void Refuse(int status, const std::string& reason) {
    server_.Log("refused " + std::to_string(status) + " to " + address_ + ": " + reason);
    close_after_ = true;
    head_ = false;
    Write(JsonError(status, reason));
  }

  void Write(Response r) {
    if (server_.stopping) close_after_ = true;
    const bool no_body = r.status < 200 || r.status == 204 || r.status == 304;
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
    out_ += "Date: " + HttpDate(std::chrono::system_clock::now()) + "\r\n";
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
    Arm(kLingerTime);
    if (tls_) {
      tls_->async_shutdown([self = shared_from_this()](error_code) {
        if (self->state_ == State::kLinger) self->Close();
      });
      return;
    }
    error_code ec;
    plain_->shutdown(tcp::socket::shutdown_send, ec);
    if (ec) return Close();
    buffer_.consume(buffer_.size());
    Drain();
  }

  void Drain() {
    plain_->async_read_some(buffer_.prepare(16 * 1024),
                            [self = shared_from_this()](error_code ec, size_t n) {
                              if (self->state_ != State::kLinger) return;
                              self->drained_ += n;
                              if (ec || self->drained_ > kLingerBytes) return self->Close();
                              self->Drain();
                            });
  }

  Core& server_;
  std::optional<tcp::socket> plain_;
  std::optional<asio::ssl::stream<tcp::socket>> tls_;
  asio::steady_timer timer_;
  uint64_t timer_gen_ = 0;
  std::string address_;
  bool counted_;
  std::string refusal_;
  State state_ = State::kIdle;
  beast::flat_buffer buffer_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::string out_;
  uint64_t seq_ = 0;
  bool head_ = false;
  bool close_after_ = false;
  bool timed_out_ = false;
  bool watching_ = false;
  size_t drained_ = 0;
};

void Core::Accept() {
  acceptor.async_accept(
      [this](error_code ec, tcp::socket socket) { OnAccept(ec, std::move(socket)); });
}

void Core::OnAccept(error_code ec, tcp::socket socket) {
  if (stopping || !acceptor.is_open()) return;
  if (ec) {
    Log("accept failed: " + ec.message());
    accept_retry.expires_after(kAcceptRetry);
    accept_retry.async_wait([this](error_code e) {
      if (!e && !stopping) Accept();
    });
    return;
  }
  Accept();
  error_code e;
  const auto peer = socket.remote_endpoint(e);
  if (e) return;  // already gone
  const std::string address = AddressText(peer.address());
  if (sessions.size() >= options.limits.max_connections) {
    Log("closed connection from " + address + ": too many connections");
    socket.close(e);
    return;
  }
  socket.set_option(tcp::no_delay(true), e);
  size_t& count = per_address[address];
  const bool over = count >= options.limits.max_connections_per_address;
  if (!over) ++count;
  if (count == 0) per_address.erase(address);
  std::shared_ptr<Session> session;
  try {
    session = std::make_shared<Session>(*this, std::move(socket), address, !over);
  } catch (const std::exception& ex) {  // out of memory, or no TLS state to be had
    Log("closed connection from " + address + ": " + ex.what());
    if (!over && --per_address[address] == 0) per_address.erase(address);
    return;
  }
  sessions.emplace(session.get(), session);
  session->Start(over ? "too many connections from this address" : "");
}

void Core::SessionClosed(Session* s, const std::string& address, bool counted) {
  sessions.erase(s);
  if (counted) {
    auto it = per_address.find(address);
    if (it != per_address.end() && --it->second == 0) per_address.erase(it);
  }
  if (stopping && sessions.empty()) Finish();
}

void Core::BeginStop() {
  if (stopping) return;
  stopping = true;
  error_code ec;
  acceptor.close(ec);
  accept_retry.cancel();
  if (options.on_stop) Guarded("on_stop", options.on_stop);
  stop_timer.expires_after(kStopGrace);
  stop_timer.async_wait([this](error_code e) {
    if (!e) Finish();
  });
  std::vector<std::shared_ptr<Session>> open;
  for (auto& [_, weak] : sessions)
    if (auto s = weak.lock()) open.push_back(s);
  for (auto& s : open) s->OnStop();
  if (sessions.empty()) Finish();
}

void Core::Finish() {
  if (finished) return;
  finished = true;
  stop_timer.cancel();
  std::vector<std::shared_ptr<Session>> open;
  for (auto& [_, weak] : sessions)
    if (auto s = weak.lock()) open.push_back(s);
  for (auto& s : open) s->Close();
  sessions.clear();
  // Timers nobody will need again would keep the loop, and Run, going.
  timers.clear();
}

struct Server::Impl : Core {
  using Core::Core;
};

Server::Server(Handler handler, ServerOptions options)
    : impl_(std::make_unique<Impl>(std::move(handler), std::move(options))) {}

Server::~Server() = default;

Result<int> Server::Listen() {
  Core& s = *impl_;
  const std::string& host = s.options.host;
  const std::string shown = (host.find(':') != std::string::npos ? "[" + host + "]" : host) + ":" +
                            std::to_string(s.options.port);
  auto fail = [&](const error_code& ec) {
    return Error("cannot listen on " + shown + ": " + ec.message());
  };
  error_code ec;
  tcp::resolver resolver(s.ioc);
  const auto results =
      resolver.resolve(host, std::to_string(s.options.port),
                       tcp::resolver::passive | tcp::resolver::numeric_service, ec);
  if (ec) return fail(ec);
  if (results.empty()) return fail(asio::error::host_not_found);
  for (const auto& entry : results) {
    tcp::acceptor& a = s.acceptor;
    if (a.is_open()) a.close(ec);
    a.open(entry.endpoint().protocol(), ec);
    if (!ec) a.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) a.bind(entry.endpoint(), ec);
    if (!ec) a.listen(tcp::socket::max_listen_connections, ec);
    if (!ec) {
      const auto local = a.local_endpoint(ec);
      if (!ec) return static_cast<int>(local.port());
    }
  }
  error_code ignored;
  s.acceptor.close(ignored);
  return fail(ec);
}

void Server::Run() {
  Core& s = *impl_;
  if (s.stop_requested) {
    error_code ec;
    s.acceptor.close(ec);
    return;
  }
  if (s.acceptor.is_open()) s.Accept();
  s.ioc.run();
}

void Server::Stop() {
  impl_->stop_requested = true;
  asio::post(impl_->ioc, [impl = impl_.get()] { impl->BeginStop(); });
}

void Server::Post(std::function<void()> fn) {
  asio::post(impl_->ioc, [impl = impl_.get(), fn = std::move(fn)] { impl->Guarded("task", fn); });
}

TimerId Server::After(std::chrono::milliseconds delay, std::function<void()> fn) {
  Core& s = *impl_;
  if (s.finished) return 0;
  const TimerId id = s.next_timer++;
  auto timer = std::make_unique<asio::steady_timer>(s.ioc, delay);
  timer->async_wait([impl = &s, id](error_code ec) {
    if (ec) return;
    auto it = impl->timers.find(id);
    if (it == impl->timers.end()) return;
    auto f = std::move(it->second.second);
    impl->timers.erase(it);
    impl->Guarded("timer", f);
  });
  s.timers.emplace(id, std::make_pair(std::move(timer), std::move(fn)));
  return id;
}

void Server::Cancel(TimerId id) { impl_->timers.erase(id); }

}  // namespace tamrix::service::http
