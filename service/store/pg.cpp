#include "service/store/pg.hpp"

#include <fcntl.h>
#include <libpq-fe.h>
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <mutex>
#include <random>
#include <utility>

namespace tamrix::service::pg {

namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kPasswordRefused =
    "the database URI holds a password: put it in a password file instead (PGPASSFILE, "
    "~/.pgpass or the file the URI's passfile parameter names)";

// libpq's messages end in a newline and continue on tab-indented lines; ours are one line.
std::string OneLine(std::string_view text) {
  std::string out;
  bool space = false;
  for (const char c : text) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      space = true;
      continue;
    }
    if (space && !out.empty()) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// A statement as messages quote it: its text holds no values, only placeholders.
std::string quoted(std::string_view sql) {
  constexpr size_t kShown = 60;
  std::string s = OneLine(sql);
  if (s.size() > kShown) s = s.substr(0, kShown) + "...";
  return "\"" + s + "\"";
}

std::string duration(std::chrono::milliseconds d) {
  if (d.count() % 1000 == 0) return std::to_string(d.count() / 1000) + " s";
  return std::to_string(d.count()) + " ms";
}

std::string RandomHex(size_t bytes) {
  std::random_device rd;
  std::string out;
  for (size_t i = 0; i < bytes; ++i) {
    char buf[3];
    std::snprintf(buf, sizeof buf, "%02x", static_cast<unsigned>(rd() & 0xFF));
    out += buf;
  }
  return out;
}

// Server notices (a WARNING, the FATAL that ends an idle session) would otherwise go to
// standard error, where the service writes one line per event of its own.
void IgnoreNotice(void*, const char*) {}

using ResultPtr = std::unique_ptr<PGresult, decltype(&PQclear)>;

enum class Wait { kReady, kStopped, kTimedOut, kFailed };

// Waits until `fd` (ignored when negative) has `events`, `stop_fd` is readable, or
// `deadline` passes. The byte in `stop_fd` is left there, so that every later wait stops too.
Wait WaitFor(int fd, short events, int stop_fd, Clock::time_point deadline) {
  for (;;) {
    int timeout_ms = -1;
    if (deadline != Clock::time_point::max()) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
      if (left.count() <= 0) return Wait::kTimedOut;
      timeout_ms = static_cast<int>(std::min<int64_t>(left.count() + 1, 60'000));
    }
    pollfd fds[2] = {{fd, events, 0}, {stop_fd, POLLIN, 0}};
    const int n = poll(fds, stop_fd >= 0 ? 2 : 1, timeout_ms);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Wait::kFailed;
    if (fds[1].revents != 0 && stop_fd >= 0) return Wait::kStopped;
    if (fds[0].revents != 0) return Wait::kReady;
  }
}

// Opens a connection without blocking past `deadline`, aborted when `stop_fd` becomes
// readable. The URI's own parameters win over the fallback application name; the client
// encoding is always UTF-8, which is what the callers' text is.
Result<PGconn*> ConnectWithin(const std::string& uri, Clock::time_point deadline,
                              std::chrono::milliseconds timeout, int stop_fd) {
  const char* const keywords[] = {"fallback_application_name", "dbname", "client_encoding",
                                  nullptr};
  const char* const values[] = {"tamrix-service", uri.c_str(), "UTF8", nullptr};
  PGconn* conn = PQconnectStartParams(keywords, values, /*expand_dbname=*/1);
  if (conn == nullptr) return Error("out of memory");
  PQsetNoticeProcessor(conn, IgnoreNotice, nullptr);
  auto fail = [conn](std::string why) {
    PQfinish(conn);
    return Error(std::move(why));
  };
  if (PQstatus(conn) == CONNECTION_BAD) return fail(OneLine(PQerrorMessage(conn)));
  // libpq's loop: start as if the last poll asked to write.
  PostgresPollingStatusType status = PGRES_POLLING_WRITING;
  for (;;) {
    if (status == PGRES_POLLING_OK) return conn;
    if (status == PGRES_POLLING_FAILED) return fail(OneLine(PQerrorMessage(conn)));
    const short events = status == PGRES_POLLING_READING ? POLLIN : POLLOUT;
    switch (WaitFor(PQsocket(conn), events, stop_fd, deadline)) {
      case Wait::kReady:
        break;
      case Wait::kStopped:
        return fail("stopped");
      case Wait::kTimedOut:
        return fail("no connection within " + duration(timeout));
      case Wait::kFailed:
        return fail("poll: " + errnoReason(errno));
    }
    status = PQconnectPoll(conn);
  }
}

// Why a result is not a success: the server's primary message and SQLSTATE, or libpq's own
// message when the server never answered. The server's detail line is left out: it can
// quote a row's values.
std::string ResultError(PGconn* conn, const PGresult* res, std::string* sqlstate) {
  const char* state = res ? PQresultErrorField(res, PG_DIAG_SQLSTATE) : nullptr;
  const char* primary = res ? PQresultErrorField(res, PG_DIAG_MESSAGE_PRIMARY) : nullptr;
  if (state != nullptr && primary != nullptr) {
    *sqlstate = state;
    return OneLine(primary) + " (SQLSTATE " + state + ")";
  }
  const char* text = res ? PQresultErrorMessage(res) : "";
  if (text == nullptr || *text == '\0') text = PQerrorMessage(conn);
  std::string why = OneLine(text);
  if (PQstatus(conn) != CONNECTION_OK) why = "the connection is lost: " + why;
  return why;
}

bool ValidChannel(std::string_view channel) {
  if (channel.empty() || channel.size() > 63 || (channel[0] >= '0' && channel[0] <= '9'))
    return false;
  return std::all_of(channel.begin(), channel.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
  });
}

}  // namespace

Result<std::string> DescribeUri(std::string_view uri) {
  size_t scheme_end = std::string_view::npos;
  for (std::string_view scheme : {"postgresql://", "postgres://"})
    if (uri.substr(0, scheme.size()) == scheme) scheme_end = scheme.size();
  if (scheme_end == std::string_view::npos)
    return Error("the database must be named by a postgresql:// URI");
  // The user part's password is refused before libpq parses it, since libpq's messages about
  // a malformed part quote that part.
  const std::string_view authority =
      uri.substr(scheme_end, uri.find_first_of("/?", scheme_end) - scheme_end);
  const size_t at = authority.rfind('@');
  if (at != std::string_view::npos && authority.substr(0, at).find(':') != std::string_view::npos)
    return Error(std::string(kPasswordRefused));

  const std::string text(uri);
  char* parse_error = nullptr;
  PQconninfoOption* options = PQconninfoParse(text.c_str(), &parse_error);
  if (options == nullptr) {
    std::string why = parse_error ? OneLine(parse_error) : "out of memory";
    PQfreemem(parse_error);
    // A query parameter may be a password in disguise; its message would quote it.
    const size_t query = uri.find('?');
    std::string rest(query == std::string_view::npos ? "" : uri.substr(query));
    for (char& c : rest) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (rest.find('%') != std::string::npos || rest.find("password") != std::string::npos)
      why = "it does not parse";
    return Error("invalid database URI: " + why);
  }
  std::map<std::string, std::string> values;
  for (const PQconninfoOption* o = options; o->keyword != nullptr; ++o)
    if (o->val != nullptr) values[o->keyword] = o->val;
  PQconninfoFree(options);
  if (!values["password"].empty()) return Error(std::string(kPasswordRefused));

  std::string target = "postgresql://";
  if (!values["user"].empty()) target += values["user"] + "@";
  target += values["host"].empty() ? values["hostaddr"] : values["host"];
  if (!values["port"].empty()) target += ":" + values["port"];
  target += "/" + values["dbname"];
  return target;
}

Connection::Connection(std::string uri, std::string target,
                       std::chrono::milliseconds connect_timeout)
    : uri_(std::move(uri)), target_(std::move(target)), connect_timeout_(connect_timeout) {}

Connection::~Connection() {
  if (conn_ != nullptr) PQfinish(conn_);
}

Result<std::unique_ptr<Connection>> Connection::Open(std::string_view uri,
                                                     std::chrono::milliseconds connect_timeout) {
  Result<std::string> target = DescribeUri(uri);
  if (!target) return target.take_error();
  std::unique_ptr<Connection> c(new Connection(std::string(uri), *target, connect_timeout));
  if (Error e = c->ready()) return e;
  return c;
}

Error Connection::ready() {
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK && !in_transaction_ &&
      PQtransactionStatus(conn_) == PQTRANS_IDLE) {
    // An idle session has nothing to say unless the server ended it, as a restart ends every
    // session: read that now, so that the statement goes to a new connection instead of
    // failing on the old one.
    // libpq takes the server's farewell for a notice and sees the end of the stream only on
    // the next read, so read while there is something to read (a few reads at most).
    for (int reads = 0; reads < 4 && PQstatus(conn_) == CONNECTION_OK; ++reads) {
      pollfd p{PQsocket(conn_), POLLIN, 0};
      if (poll(&p, 1, 0) <= 0) break;
      PQconsumeInput(conn_);
      while (PGnotify* n = PQnotifies(conn_)) PQfreemem(n);
    }
  }
  if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) return {};
  if (conn_ != nullptr) {
    // A transaction open on the lost session is gone with it: say so, rather than run the
    // statements after it on a new session where they would commit one by one.
    const bool lost_transaction = in_transaction_ || open_transaction_;
    open_transaction_ = false;
    if (lost_transaction) {
      return Error("the connection to " + target_ +
                   " was lost in a transaction, which the server rolled back");
    }
    PQfinish(conn_);
    conn_ = nullptr;
  }
  Result<PGconn*> conn =
      ConnectWithin(uri_, Clock::now() + connect_timeout_, connect_timeout_, /*stop_fd=*/-1);
  if (!conn) return Error::Wrap("connect to " + target_, conn.take_error());
  conn_ = *conn;
  return {};
}

Result<Rows> Connection::Exec(std::string_view sql, const std::vector<Param>& params) {
  sqlstate_.clear();
  for (size_t i = 0; i < params.size(); ++i) {
    if (params[i] && params[i]->find('\0') != std::string::npos) {
      return Error("statement " + quoted(sql) + ": parameter $" + std::to_string(i + 1) +
                   " holds a NUL byte, which text cannot carry");
    }
  }
  if (Error e = ready()) return Error::Wrap("statement " + quoted(sql), std::move(e));
  return exec(sql, params);
}

Result<Rows> Connection::exec(std::string_view sql, const std::vector<Param>& params) {
  std::vector<const char*> values;
  values.reserve(params.size());
  for (const Param& p : params) values.push_back(p ? p->c_str() : nullptr);
  const std::string text(sql);
  ResultPtr res(PQexecParams(conn_, text.c_str(), static_cast<int>(values.size()),
                             /*paramTypes=*/nullptr, values.data(), /*paramLengths=*/nullptr,
                             /*paramFormats=*/nullptr, /*resultFormat=text*/ 0),
                &PQclear);
  if (PQstatus(conn_) == CONNECTION_OK) {
    const PGTransactionStatusType t = PQtransactionStatus(conn_);
    open_transaction_ = t == PQTRANS_INTRANS || t == PQTRANS_INERROR;
  }
  const ExecStatusType status = res ? PQresultStatus(res.get()) : PGRES_FATAL_ERROR;
  if (status == PGRES_EMPTY_QUERY) return Error("statement " + quoted(sql) + ": it is empty");
  if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK) {
    std::string why =
        status == PGRES_COPY_IN || status == PGRES_COPY_OUT || status == PGRES_COPY_BOTH
            ? "COPY is not run through this connection"
            : ResultError(conn_, res.get(), &sqlstate_);
    return Error("statement " + quoted(sql) + " failed: " + why);
  }
  Rows out;
  out.command = PQcmdStatus(res.get());
  const int rows = PQntuples(res.get());
  const int columns = PQnfields(res.get());
  out.rows.reserve(static_cast<size_t>(rows));
  for (int r = 0; r < rows; ++r) {
    Row row;
    row.reserve(static_cast<size_t>(columns));
    for (int c = 0; c < columns; ++c) {
      if (PQgetisnull(res.get(), r, c)) {
        row.emplace_back(std::nullopt);
      } else {
        row.emplace_back(std::string(PQgetvalue(res.get(), r, c),
                                     static_cast<size_t>(PQgetlength(res.get(), r, c))));
      }
    }
    out.rows.push_back(std::move(row));
  }
  out.affected = std::strtoull(PQcmdTuples(res.get()), nullptr, 10);
  return out;
}

Error Connection::Transaction(const std::function<Error(Connection&)>& body) {
  if (in_transaction_) return Error("a transaction cannot begin inside another");
  if (Result<Rows> begin = Exec("BEGIN"); !begin)
    return Error::Wrap("begin a transaction", begin.take_error());
  // No reconnecting until it ends: a statement of the body on a new session would commit on
  // its own.
  in_transaction_ = true;
  Error failed = body(*this);
  if (!failed) {
    const bool alive = conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK;
    Result<Rows> commit = Exec("COMMIT");
    if (!commit) {
      // Sent, and then no answer from the server: it may have committed before it went away.
      failed = alive && sqlstate_.empty()
                   ? Error::Wrap("commit (whether it committed is not known)", commit.take_error())
                   : Error::Wrap("commit", commit.take_error());
    } else if (commit->command != "COMMIT") {
      // COMMIT of a transaction in which a statement failed answers ROLLBACK, not an error.
      failed = Error("the transaction was rolled back: a statement in it failed");
    }
  } else if (conn_ != nullptr && PQstatus(conn_) == CONNECTION_OK) {
    const std::string state = sqlstate_;
    if (Result<Rows> rollback = Exec("ROLLBACK"); !rollback) {
      // The session must not stay in the transaction; ending it rolls back.
      PQfinish(conn_);
      conn_ = nullptr;
    }
    sqlstate_ = state;
  }
  in_transaction_ = false;
  open_transaction_ = false;
  return failed;
}

Error Connection::Notify(std::string_view channel, std::string_view payload) {
  if (payload.size() >= kMaxPayload) {
    return Error("notify on " + std::string(channel) + ": the payload of " +
                 std::to_string(payload.size()) + " bytes is not shorter than " +
                 std::to_string(kMaxPayload));
  }
  Result<Rows> r = Exec("SELECT pg_notify($1, $2)", {std::string(channel), std::string(payload)});
  if (!r) return Error::Wrap("notify on " + std::string(channel), r.take_error());
  return {};
}

Listener::Listener(std::string uri, std::string target, std::string channel, Callback callback,
                   ListenerOptions options)
    : uri_(std::move(uri)),
      target_(std::move(target)),
      channel_(std::move(channel)),
      callback_(std::move(callback)),
      options_(options) {}

Listener::~Listener() {
  Stop();
  for (int fd : wake_)
    if (fd >= 0) close(fd);
}

Result<std::unique_ptr<Listener>> Listener::Start(std::string_view uri, std::string_view channel,
                                                  Callback callback, ListenerOptions options) {
  Result<std::string> target = DescribeUri(uri);
  if (!target) return target.take_error();
  if (!ValidChannel(channel)) {
    return Error("listen: the channel name \"" + std::string(channel) +
                 "\" is not lower-case letters, digits and '_' (up to 63, no digit first)");
  }
  std::unique_ptr<Listener> l(
      new Listener(std::string(uri), *target, std::string(channel), std::move(callback), options));
  if (pipe2(l->wake_, O_CLOEXEC | O_NONBLOCK) != 0)
    return Error("listen: pipe: " + errnoReason(errno));
  Result<PGconn*> conn = l->connect();
  if (!conn) return conn.take_error();
  l->thread_ = std::thread([self = l.get(), c = *conn] { self->run(c); });
  return l;
}

void Listener::Stop() {
  if (!stopped_.exchange(true)) {
    const char byte = 1;
    [[maybe_unused]] const ssize_t n = write(wake_[1], &byte, 1);
  }
  if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
}

Result<PGconn*> Listener::connect() {
  const std::string what = "listen on " + channel_ + " at " + target_;
  const Clock::time_point deadline = Clock::now() + options_.connect_timeout;
  Result<PGconn*> connected = ConnectWithin(uri_, deadline, options_.connect_timeout, wake_[0]);
  if (!connected) return Error::Wrap(what, connected.take_error());
  PGconn* conn = *connected;
  auto fail = [&](std::string why) {
    PQfinish(conn);
    return Error(what + ": " + why);
  };
  auto wait_or_fail = [&](short events) -> std::string {
    switch (WaitFor(PQsocket(conn), events, wake_[0], deadline)) {
      case Wait::kReady:
        return {};
      case Wait::kStopped:
        return "stopped";
      case Wait::kTimedOut:
        return "no answer to LISTEN within " + duration(options_.connect_timeout);
      case Wait::kFailed:
        return "poll: " + errnoReason(errno);
    }
    return "poll";
  };
  // Non-blocking from here on, so that a server that stops answering cannot hold Stop().
  // The channel is a checked plain identifier: LISTEN takes no parameters.
  const std::string sql = "LISTEN " + channel_;
  if (PQsetnonblocking(conn, 1) != 0 || PQsendQuery(conn, sql.c_str()) == 0)
    return fail(OneLine(PQerrorMessage(conn)));
  for (int pending; (pending = PQflush(conn)) != 0;) {
    if (pending < 0) return fail(OneLine(PQerrorMessage(conn)));
    if (std::string why = wait_or_fail(POLLIN | POLLOUT); !why.empty()) return fail(why);
    if (PQconsumeInput(conn) == 0) return fail(OneLine(PQerrorMessage(conn)));
  }
  std::string refused;
  for (;;) {
    while (PQisBusy(conn)) {
      if (std::string why = wait_or_fail(POLLIN); !why.empty()) return fail(why);
      if (PQconsumeInput(conn) == 0) return fail(OneLine(PQerrorMessage(conn)));
    }
    ResultPtr res(PQgetResult(conn), &PQclear);
    if (!res) break;
    if (PQresultStatus(res.get()) != PGRES_COMMAND_OK && refused.empty()) {
      std::string state;
      refused = ResultError(conn, res.get(), &state);
    }
  }
  if (!refused.empty()) return fail(refused);
  return conn;
}

void Listener::run(PGconn* conn) {
  std::chrono::milliseconds delay = options_.retry_first;
  auto deliver = [&] {
    while (PGnotify* n = PQnotifies(conn)) {
      std::string payload = n->extra ? n->extra : "";
      PQfreemem(n);
      if (!stopped_) callback_({ListenerEvent::Kind::kNotification, std::move(payload)});
    }
  };
  while (!stopped_) {
    if (conn == nullptr) {
      if (WaitFor(-1, 0, wake_[0], Clock::now() + delay) == Wait::kStopped) break;
      Result<PGconn*> connected = connect();
      if (!connected) {
        delay = std::min(delay * 2, options_.retry_max);
        continue;
      }
      conn = *connected;
      delay = options_.retry_first;
      if (!stopped_) callback_({ListenerEvent::Kind::kReconnected, {}});
    }
    // What came with the last read (or with LISTEN's answer) is already buffered.
    deliver();
    const Wait w = WaitFor(PQsocket(conn), POLLIN, wake_[0], Clock::time_point::max());
    if (w == Wait::kStopped) break;
    std::string lost;
    if (w == Wait::kFailed) {
      lost = "poll: " + errnoReason(errno);
    } else if (PQconsumeInput(conn) == 0 || PQstatus(conn) != CONNECTION_OK) {
      lost = OneLine(PQerrorMessage(conn));
    }
    if (lost.empty()) continue;
    deliver();
    PQfinish(conn);
    conn = nullptr;
    if (!stopped_) {
      callback_({ListenerEvent::Kind::kLost, "lost the connection to " + target_ + ": " + lost});
    }
  }
  if (conn != nullptr) PQfinish(conn);
}

Error CheckNotifications(Connection& sender, std::string_view uri,
                         std::chrono::milliseconds timeout) {
  const std::string channel = "tamrix_check_" + RandomHex(8);
  const std::string token = RandomHex(16);
  std::mutex mutex;
  std::condition_variable arrived_cv;
  bool arrived = false;
  ListenerOptions options;
  options.connect_timeout = timeout;
  Result<std::unique_ptr<Listener>> listener = Listener::Start(
      uri, channel,
      [&](const ListenerEvent& e) {
        if (e.kind != ListenerEvent::Kind::kNotification || e.text != token) return;
        std::lock_guard<std::mutex> lock(mutex);
        arrived = true;
        arrived_cv.notify_all();
      },
      options);
  if (!listener) return Error::Wrap("check notifications", listener.take_error());
  if (Error e = sender.Notify(channel, token)) return Error::Wrap("check notifications", e);
  bool ok = false;
  {
    std::unique_lock<std::mutex> lock(mutex);
    ok = arrived_cv.wait_for(lock, timeout, [&] { return arrived; });
  }
  (*listener)->Stop();
  if (ok) return {};
  return Error("check notifications: a NOTIFY sent to " + sender.target() +
               " did not arrive within " + duration(timeout) +
               " (a connection pooler in transaction mode accepts LISTEN but delivers nothing: "
               "point the service at the server itself)");
}

}  // namespace tamrix::service::pg
