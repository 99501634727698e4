#pragma once
// PostgreSQL through libpq: a connection that runs statements with bound text parameters and
// transactions, and a listener that hands each LISTEN/NOTIFY payload to a callback.
//
// Both block the thread they run on and nothing else: the service runs statements on worker
// threads (one connection per worker) and posts the results to its event loop, and the
// listener has a thread of its own. A connection is used by one thread at a time.
//
// The database is named by a libpq URI, postgresql://user@host:port/db?sslmode=... It never
// holds a password: libpq reads that from PGPASSFILE, ~/.pgpass or the file the URI's
// passfile parameter names, so that no password is on a command line or in a message.
//
// What the service relies on:
// - Values travel only as bound parameters ($1, $2, ...), as text, never spliced into SQL; one
//   statement per call (the server refuses several). Text is UTF-8 and cannot hold a NUL byte.
// - A statement on a connection that the server ended while idle (a restart ends every
//   session) reconnects first; a connection lost in a transaction is reported, not replayed.
// - Notifications sent while the listener is disconnected are lost: after a reconnect the
//   listener says so, and its user re-reads what it holds. Payloads stay under 8000 bytes.
// - A pooler in transaction mode accepts LISTEN but delivers nothing; CheckNotifications
//   finds that at start.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "internal/errors.hpp"

struct pg_conn;  // libpq's PGconn, whose header stays in pg.cpp

namespace tamrix::service::pg {

/// The SQLSTATE of a unique or primary-key violation.
inline constexpr std::string_view kUniqueViolation = "23505";
/// The SQLSTATE of a serialization failure (retry the transaction).
inline constexpr std::string_view kSerializationFailure = "40001";
/// A NOTIFY payload must be shorter than this many bytes.
inline constexpr size_t kMaxPayload = 8000;
/// How long a connection attempt may take, unless the caller says otherwise.
inline constexpr std::chrono::milliseconds kConnectTimeout{10000};

/// A statement's parameter: text, or SQL NULL.
using Param = std::optional<std::string>;
/// A result row: one text value per column, nullopt for NULL.
using Row = std::vector<std::optional<std::string>>;

/// What a statement returned.
struct Rows {
  std::vector<Row> rows;
  uint64_t affected = 0;  ///< rows inserted, updated, deleted or selected
  std::string command;    ///< the server's command tag ("INSERT 0 1", "COMMIT")
};

/// The URI's target as messages name it (postgresql://user@host:port/db), or why the URI is
/// refused: not a postgresql:// URI, unparsable, or holding a password.
Result<std::string> DescribeUri(std::string_view uri);

/// One connection to the database, opened again when the server ended it.
class Connection {
 public:
  /// Connects to `uri` within `connect_timeout` (each later reconnect too).
  static Result<std::unique_ptr<Connection>> Open(
      std::string_view uri, std::chrono::milliseconds connect_timeout = kConnectTimeout);
  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  /// Runs one statement with `params` bound to $1, $2, ...
  Result<Rows> Exec(std::string_view sql, const std::vector<Param>& params = {});
  /// Runs `body` between BEGIN and COMMIT, and rolls back when it returns an error or a
  /// statement in it failed. Set a stricter isolation with SET TRANSACTION first in `body`.
  Error Transaction(const std::function<Error(Connection&)>& body);
  /// Sends `payload` on `channel` (at commit, inside a transaction).
  Error Notify(std::string_view channel, std::string_view payload);

  /// The SQLSTATE of the last statement the server refused ("23505"), or empty.
  const std::string& sqlstate() const { return sqlstate_; }
  /// The database as messages name it.
  const std::string& target() const { return target_; }

 private:
  Connection(std::string uri, std::string target, std::chrono::milliseconds connect_timeout);
  // Makes sure there is a live connection to send on, reconnecting outside a transaction.
  Error ready();
  Result<Rows> exec(std::string_view sql, const std::vector<Param>& params);

  std::string uri_;
  std::string target_;
  std::chrono::milliseconds connect_timeout_;
  pg_conn* conn_ = nullptr;
  bool in_transaction_ = false;    // inside Transaction()
  bool open_transaction_ = false;  // the session was in a transaction after the last statement
  std::string sqlstate_;
};

/// What a listener tells its callback.
struct ListenerEvent {
  enum class Kind {
    kNotification,  ///< a NOTIFY arrived; `text` is its payload
    kLost,          ///< the connection broke; `text` says why. Reconnecting follows.
    kReconnected,   ///< listening again; notifications sent meanwhile are lost
  };
  Kind kind;
  std::string text;
};

/// How a listener connects and retries.
struct ListenerOptions {
  std::chrono::milliseconds connect_timeout = kConnectTimeout;
  std::chrono::milliseconds retry_first{100};  ///< the wait before the first reconnect
  std::chrono::milliseconds retry_max{5000};   ///< the wait doubles up to this
};

/// A dedicated connection that LISTENs on one channel and hands every notification to a
/// callback, on its own thread, until stopped. It reconnects by itself after the server goes
/// away. The callback runs on the listener's thread: post to the event loop from it, and do
/// not call Stop() from it.
class Listener {
 public:
  using Callback = std::function<void(const ListenerEvent&)>;

  /// Connects and LISTENs on `channel` (lower-case letters, digits and '_', up to 63 bytes,
  /// not starting with a digit) before it returns, so that a wrong URI or an unreachable
  /// server is an error here; then listens on its thread.
  static Result<std::unique_ptr<Listener>> Start(std::string_view uri, std::string_view channel,
                                                 Callback callback, ListenerOptions options = {});
  /// Stops it.
  ~Listener();
  Listener(const Listener&) = delete;
  Listener& operator=(const Listener&) = delete;

  /// Ends the thread, promptly also while it waits on the server or to reconnect; after it
  /// returns the callback is not called again.
  void Stop();

 private:
  Listener(std::string uri, std::string target, std::string channel, Callback callback,
           ListenerOptions options);
  // Connects and LISTENs within the connect timeout; aborted by Stop().
  Result<pg_conn*> connect();
  void run(pg_conn* conn);

  std::string uri_;
  std::string target_;
  std::string channel_;
  Callback callback_;
  ListenerOptions options_;
  int wake_[2] = {-1, -1};  // a byte in wake_[1] stops the thread
  std::atomic<bool> stopped_{false};
  std::thread thread_;
};

/// Checks that notifications arrive through `uri`: listens on a channel of its own, sends one
/// NOTIFY on it from `sender`, and waits for it up to `timeout`.
Error CheckNotifications(Connection& sender, std::string_view uri,
                         std::chrono::milliseconds timeout);

}  // namespace tamrix::service::pg
