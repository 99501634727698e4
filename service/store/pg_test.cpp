// The PostgreSQL layer against a real server that the test starts: values stay data, a
// transaction is all or nothing, refusals say what failed, and the listener and the
// connections come back by themselves after the server restarts.

#include "service/store/pg.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/postgres.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service::pg {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using Kind = ListenerEvent::Kind;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Long enough for a restart on a loaded machine; a wait ends as soon as its event is there.
constexpr seconds kEventLimit{60};

// Everything a listener reported, for the test thread to wait on.
class Events {
 public:
  Listener::Callback Callback() {
    return [this](const ListenerEvent& e) {
      std::lock_guard<std::mutex> lock(mutex_);
      events_.push_back(e);
      changed_.notify_all();
    };
  }
  /// Waits until `done(events)` or kEventLimit; returns done(events).
  bool WaitFor(const std::function<bool(const std::vector<ListenerEvent>&)>& done) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, kEventLimit, [&] { return done(events_); });
  }
  /// Waits for the notification `payload`.
  bool WaitForPayload(const std::string& payload) {
    return WaitFor([&](const std::vector<ListenerEvent>& events) {
      for (const ListenerEvent& e : events)
        if (e.kind == Kind::kNotification && e.text == payload) return true;
      return false;
    });
  }
  /// The events so far, each as "notification PAYLOAD", "lost" or "reconnected".
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const ListenerEvent& e : events_) {
      out.push_back(e.kind == Kind::kNotification ? "notification " + e.text
                    : e.kind == Kind::kLost       ? "lost"
                                                  : "reconnected");
    }
    return out;
  }
  /// The payloads so far, in order.
  std::vector<std::string> Payloads() {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::string> out;
    for (const ListenerEvent& e : events_)
      if (e.kind == Kind::kNotification) out.push_back(e.text);
    return out;
  }
  size_t Count(Kind kind) {
    std::lock_guard<std::mutex> lock(mutex_);
    size_t n = 0;
    for (const ListenerEvent& e : events_) n += e.kind == kind;
    return n;
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ListenerEvent> events_;
};

class PgTest : public testing::Test {
 protected:
  void SetUp() override {
    // Started again where a failed test left it stopped.
    std::string why;
    server_ = test::RunningPostgres(&why);
    if (server_ == nullptr) TAMRIX_SKIP_UNLESS_CI(why);
  }

  std::unique_ptr<Connection> Open() {
    Result<std::unique_ptr<Connection>> c = Connection::Open(server_->UriWithPassfile());
    if (!c) {
      ADD_FAILURE() << c.error().message();
      return nullptr;
    }
    return std::move(*c);
  }

  std::unique_ptr<Listener> Listen(const std::string& channel, Events& events,
                                   ListenerOptions options = FastRetry()) {
    Result<std::unique_ptr<Listener>> l =
        Listener::Start(server_->UriWithPassfile(), channel, events.Callback(), options);
    if (!l) {
      ADD_FAILURE() << l.error().message();
      return nullptr;
    }
    return std::move(*l);
  }

  static ListenerOptions FastRetry() {
    ListenerOptions options;
    options.retry_first = milliseconds(50);
    options.retry_max = milliseconds(500);
    return options;
  }

  // Runs a statement that must succeed and returns its rows.
  static std::vector<Row> Must(Connection& c, std::string_view sql,
                               const std::vector<Param>& params = {}) {
    Result<Rows> r = c.Exec(sql, params);
    if (!r) {
      ADD_FAILURE() << r.error().message();
      return {};
    }
    return r->rows;
  }

  static std::string Count(Connection& c, const std::string& table) {
    std::vector<Row> rows = Must(c, "SELECT count(*) FROM " + table);
    return rows.size() == 1 && rows[0].size() == 1 && rows[0][0] ? *rows[0][0] : "(none)";
  }

  test::PostgresServer* server_ = nullptr;
};

TEST_F(PgTest, ParametersStayDataWhateverTheyHold) {
  std::unique_ptr<Connection> c = Open();
  ASSERT_TRUE(c);
  Must(*c, "CREATE TABLE params (id serial PRIMARY KEY, v text)");
  std::string every_ascii;
  for (int b = 1; b < 0x80; ++b) every_ascii += static_cast<char>(b);
  const std::vector<Param> values = {
      "O'Brien",
      "'); DROP TABLE params; --",
      "x' OR '1'='1",
      "\"double\" and `back` quotes",
      "back\\slash \\' \\\\",
      "$1 $2 ? :name %s",
      "E'\\x41' U&'\\0041'",
      "$$dollar$$ $tag$quoted$tag$",
      every_ascii,
      "\xC3\xBC\xE2\x9C\x93 \xF0\x9F\x94\x91 text in UTF-8",
      "",
      "NULL",
      std::nullopt,
      std::string(7000, 'z') + "'",
  };
  for (const Param& v : values) {
    SCOPED_TRACE(v ? test::Visible(v->substr(0, 40)) : "(null)");
    std::vector<Row> rows = Must(*c, "INSERT INTO params (v) VALUES ($1) RETURNING id, v", {v});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][1], v);
    rows = Must(*c, "SELECT v, $2::text FROM params WHERE id = $1", {rows[0][0], v});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], v);
    EXPECT_EQ(rows[0][1], v);
  }
  // Nothing ran as SQL: the table is there, and a comparison with an injection matches only
  // the row that holds those very characters.
  EXPECT_EQ(Count(*c, "params"), std::to_string(values.size()));
  std::vector<Row> rows = Must(*c, "SELECT count(*) FROM params WHERE v = $1", {"x' OR '1'='1"});
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0][0], "1");
}

TEST_F(PgTest, TextThatCannotTravelIsRefusedNotMangled) {
  std::unique_ptr<Connection> c = Open();
  ASSERT_TRUE(c);
  Must(*c, "CREATE TABLE refused (v text)");
  const struct {
    const char* name;
    std::string sql;
    std::vector<Param> params;
    std::string message;
  } cases[] = {
      // libpq would send the text up to the NUL and the rest would be gone without a word.
      {"NUL byte",
       "INSERT INTO refused VALUES ($1)",
       {std::string("before\0after", 12)},
       "parameter $1 holds a NUL byte"},
      {"NUL byte in a later parameter",
       "INSERT INTO refused VALUES ($1), ($2)",
       {"fine", std::string("\0", 1)},
       "parameter $2 holds a NUL byte"},
      {"not UTF-8", "INSERT INTO refused VALUES ($1)", {"caf\xE9"}, "SQLSTATE 22021"},
      {"two statements",
       "INSERT INTO refused VALUES ('a'); INSERT INTO refused VALUES ('b')",
       {},
       "cannot insert multiple commands into a prepared statement"},
      {"empty statement", "", {}, "it is empty"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Result<Rows> r = c->Exec(t.sql, t.params);
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), HasSubstr(t.message));
  }
  EXPECT_EQ(Count(*c, "refused"), "0");
}

TEST_F(PgTest, TransactionIsAllOrNothing) {
  std::unique_ptr<Connection> c = Open();
  ASSERT_TRUE(c);
  Must(*c, "CREATE TABLE tx (k text PRIMARY KEY)");
  const struct {
    const char* name;
    std::function<Error(Connection&)> body;
    std::string error;  // empty: it commits
    std::string rows;   // in the table afterwards
  } cases[] = {
      {"the body gives up",
       [](Connection& t) {
         Must(t, "INSERT INTO tx VALUES ('a')");
         Must(t, "INSERT INTO tx VALUES ('b')");
         return Error("changed my mind");
       },
       "changed my mind", "0"},
      {"a failed statement the body ignores",
       [](Connection& t) {
         Must(t, "INSERT INTO tx VALUES ('c')");
         (void)t.Exec("INSERT INTO tx VALUES ('c')");
         return Error();
       },
       "rolled back: a statement in it failed", "0"},
      {"a nested transaction",
       [](Connection& t) { return t.Transaction([](Connection&) { return Error(); }); },
       "cannot begin inside another", "0"},
      {"all is well",
       [](Connection& t) {
         Must(t, "INSERT INTO tx VALUES ('d')");
         Must(t, "INSERT INTO tx VALUES ('e')");
         return Error();
       },
       "", "2"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.name);
    Error e = c->Transaction(t.body);
    if (t.error.empty()) {
      EXPECT_FALSE(e) << e.message();
    } else {
      ASSERT_TRUE(e);
      EXPECT_THAT(e.message(), HasSubstr(t.error));
    }
    EXPECT_EQ(Count(*c, "tx"), t.rows);
    // Afterwards the session is out of the transaction: a statement commits on its own.
    std::vector<Row> rows = Must(*c, "SELECT now() = statement_timestamp()");
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0][0], "f") << "still in a transaction";
  }
}

TEST_F(PgTest, UniqueViolationNamesTheConstraintNotTheValue) {
  std::unique_ptr<Connection> c = Open();
  ASSERT_TRUE(c);
  Must(*c, "CREATE TABLE approvers (name text CONSTRAINT approvers_name_key PRIMARY KEY)");
  const std::string value = "value-that-stays-out-of-messages";
  Must(*c, "INSERT INTO approvers VALUES ($1)", {value});

  Result<Rows> again = c->Exec("INSERT INTO approvers VALUES ($1)", {value});
  ASSERT_FALSE(again);
  EXPECT_EQ(c->sqlstate(), kUniqueViolation);
  EXPECT_THAT(
      again.error().message(),
      HasSubstr("statement \"INSERT INTO approvers VALUES ($1)\" failed: duplicate key "
                "value violates unique constraint \"approvers_name_key\" (SQLSTATE 23505)"));
  EXPECT_THAT(again.error().message(), Not(HasSubstr(value)));

  // Through a transaction the caller still learns which refusal it was.
  Error e = c->Transaction([&](Connection& t) -> Error {
    Result<Rows> r = t.Exec("INSERT INTO approvers VALUES ($1)", {value});
    return r ? Error() : r.take_error();
  });
  ASSERT_TRUE(e);
  EXPECT_EQ(c->sqlstate(), kUniqueViolation);
  EXPECT_THAT(e.message(), Not(HasSubstr(value)));
  EXPECT_EQ(Count(*c, "approvers"), "1");
  EXPECT_TRUE(c->sqlstate().empty()) << "a statement that succeeds clears it";
}

TEST_F(PgTest, UrisAreCheckedAndPasswordsStayOutOfThemAndOfMessages) {
  const std::string port = std::to_string(server_->port());
  const struct {
    std::string uri;
    std::string result;  // the description, or a part of the error
  } cases[] = {
      {"postgresql://u@db.example:5433/app?sslmode=verify-full",
       "postgresql://u@db.example:5433/app"},
      {"postgres://127.0.0.1/app", "postgresql://127.0.0.1/app"},
      {"host=127.0.0.1 dbname=app", "must be named by a postgresql:// URI"},
      {"postgresql://u:hunter2@127.0.0.1/app", "holds a password"},
      {"postgresql://u:@127.0.0.1/app", "holds a password"},
      {"postgresql://u@127.0.0.1/app?password=hunter2", "holds a password"},
      {"postgresql://u@127.0.0.1/app?pass%77ord=hunter2", "holds a password"},
      {"postgresql://u@127.0.0.1/app?password=hunter2%zz",
       "invalid database URI: it does not parse"},
      {"postgresql://u@127.0.0.1/app?nosuchthing=1",
       "invalid database URI: invalid URI query parameter"},
  };
  for (const auto& t : cases) {
    SCOPED_TRACE(t.uri);
    Result<std::string> d = DescribeUri(t.uri);
    const std::string said = d ? *d : d.error().message();
    EXPECT_THAT(said, HasSubstr(t.result));
    EXPECT_THAT(said, Not(HasSubstr("hunter2")));
    if (!d) {
      // The connection and the listener check the same way before they connect.
      Result<std::unique_ptr<Connection>> c = Connection::Open(t.uri);
      ASSERT_FALSE(c);
      EXPECT_EQ(c.error().message(), d.error().message());
    }
  }

  // The password comes from the password file, here named by PGPASSFILE.
  const char* saved = std::getenv("PGPASSFILE");
  const std::string saved_value = saved ? saved : "";
  setenv("PGPASSFILE", server_->passfile().c_str(), 1);
  Result<std::unique_ptr<Connection>> c = Connection::Open(server_->Uri());
  EXPECT_TRUE(c) << c.error().message();
  if (c) {
    EXPECT_EQ((*c)->target(), "postgresql://tamrix_test@127.0.0.1:" + port + "/tamrix_test");
  }

  // A wrong password is an error that names the target and keeps the password to itself.
  test::TempDir dir;
  const std::string wrong = "not-the-password-" + port;
  const auto passfile = dir.Write("pgpass", "127.0.0.1:" + port + ":*:*:" + wrong + "\n");
  ASSERT_EQ(chmod(passfile.c_str(), 0600), 0);
  setenv("PGPASSFILE", passfile.c_str(), 1);
  c = Connection::Open(server_->Uri());
  ASSERT_FALSE(c);
  EXPECT_THAT(
      c.error().message(),
      HasSubstr("connect to postgresql://tamrix_test@127.0.0.1:" + port + "/tamrix_test: "));
  EXPECT_THAT(c.error().message(), HasSubstr("password authentication failed"));
  EXPECT_THAT(c.error().message(), Not(HasSubstr(wrong)));
  if (saved) {
    setenv("PGPASSFILE", saved_value.c_str(), 1);
  } else {
    unsetenv("PGPASSFILE");
  }
}

TEST_F(PgTest, ListenerDeliversNotificationsInOrderAndOnlyWhenCommitted) {
  Events events;
  std::unique_ptr<Listener> listener = Listen("approvals", events);
  ASSERT_TRUE(listener);
  std::unique_ptr<Connection> sender = Open();
  ASSERT_TRUE(sender);

  std::vector<std::string> sent;
  for (int i = 0; i < 20; ++i) sent.push_back("request-" + std::to_string(i));
  sent.push_back("quotes ' \" \\ and \xE2\x9C\x93");
  sent.push_back(std::string(kMaxPayload - 1, 'p'));
  for (const std::string& p : sent) ASSERT_FALSE(sender->Notify("approvals", p));
  ASSERT_TRUE(events.WaitForPayload(sent.back()));
  EXPECT_EQ(events.Payloads(), sent);

  Error too_long = sender->Notify("approvals", std::string(kMaxPayload, 'p'));
  ASSERT_TRUE(too_long);
  EXPECT_THAT(too_long.message(), HasSubstr("not shorter than 8000"));

  // Sent inside a transaction: delivered at commit, never when rolled back. A notification
  // from another session, sent while the transaction is open, marks "by now".
  std::unique_ptr<Connection> other = Open();
  ASSERT_TRUE(other);
  Error e = sender->Transaction([&](Connection& t) {
    if (Error n = t.Notify("approvals", "committed")) return n;
    EXPECT_FALSE(other->Notify("approvals", "marker-1"));
    EXPECT_TRUE(events.WaitForPayload("marker-1"));
    EXPECT_THAT(events.Payloads(), Not(::testing::Contains("committed")));
    return Error();
  });
  ASSERT_FALSE(e) << e.message();
  EXPECT_TRUE(events.WaitForPayload("committed"));
  e = sender->Transaction([&](Connection& t) {
    if (Error n = t.Notify("approvals", "rolled-back")) return n;
    return Error("roll it back");
  });
  ASSERT_TRUE(e);
  ASSERT_FALSE(other->Notify("approvals", "marker-2"));
  ASSERT_TRUE(events.WaitForPayload("marker-2"));
  EXPECT_THAT(events.Payloads(), Not(::testing::Contains("rolled-back")));
  EXPECT_EQ(events.Count(Kind::kLost) + events.Count(Kind::kReconnected), 0u);
}

TEST_F(PgTest, ListenerSurvivesARestartAndSaysSo) {
  Events events;
  std::unique_ptr<Listener> listener = Listen("restarts", events);
  ASSERT_TRUE(listener);
  std::unique_ptr<Connection> sender = Open();
  ASSERT_TRUE(sender);
  ASSERT_FALSE(sender->Notify("restarts", "before"));
  ASSERT_TRUE(events.WaitForPayload("before"));

  server_->Restart();
  ASSERT_TRUE(events.WaitFor([](const std::vector<ListenerEvent>& seen) {
    return !seen.empty() && seen.back().kind == Kind::kReconnected;
  })) << ::testing::PrintToString(events.Seen());
  // The sender's session ended too; its next statement goes to a new one.
  ASSERT_FALSE(sender->Notify("restarts", "after"));
  ASSERT_TRUE(events.WaitForPayload("after"));
  EXPECT_THAT(events.Seen(),
              ElementsAre("notification before", "lost", "reconnected", "notification after"));
}

TEST_F(PgTest, ListenerRetriesWhileTheServerIsDown) {
  Events events;
  std::unique_ptr<Listener> listener = Listen("outage", events);
  ASSERT_TRUE(listener);
  server_->Stop();
  ASSERT_TRUE(events.WaitFor([](const std::vector<ListenerEvent>& seen) {
    return !seen.empty() && seen.back().kind == Kind::kLost;
  }));
  {
    std::vector<std::string> seen = events.Seen();
    EXPECT_THAT(seen, ElementsAre("lost"));
  }
  server_->Start();
  ASSERT_TRUE(events.WaitFor([](const std::vector<ListenerEvent>& seen) {
    return !seen.empty() && seen.back().kind == Kind::kReconnected;
  })) << ::testing::PrintToString(events.Seen());
  std::unique_ptr<Connection> sender = Open();
  ASSERT_TRUE(sender);
  ASSERT_FALSE(sender->Notify("outage", "back"));
  EXPECT_TRUE(events.WaitForPayload("back"));
  // One loss, one return, however many attempts failed in between.
  EXPECT_THAT(events.Seen(), ElementsAre("lost", "reconnected", "notification back"));
}

TEST_F(PgTest, ListenerStopsPromptlyAndThenIsSilent) {
  // "Promptly" here is far below the waits it must cut short; the bound only keeps a broken
  // Stop from passing.
  constexpr seconds kPrompt{20};
  std::unique_ptr<Connection> sender = Open();
  ASSERT_TRUE(sender);

  // Idle on a live connection, where it waits on the socket with no time limit.
  Events idle;
  std::unique_ptr<Listener> listener = Listen("stopping", idle);
  ASSERT_TRUE(listener);
  auto start = std::chrono::steady_clock::now();
  listener->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  // After Stop no callback: a second listener on the channel shows when the NOTIFY is out.
  Events witness;
  std::unique_ptr<Listener> second = Listen("stopping", witness);
  ASSERT_TRUE(second);
  ASSERT_FALSE(sender->Notify("stopping", "after stop"));
  ASSERT_TRUE(witness.WaitForPayload("after stop"));
  EXPECT_TRUE(idle.Seen().empty());
  second.reset();

  // Waiting out a long retry interval while the server is down.
  Events waiting;
  ListenerOptions slow;
  slow.retry_first = seconds(600);
  slow.retry_max = seconds(600);
  listener = Listen("stopping", waiting, slow);
  ASSERT_TRUE(listener);
  server_->Stop();
  ASSERT_TRUE(waiting.WaitFor([](const std::vector<ListenerEvent>& seen) {
    return !seen.empty() && seen.back().kind == Kind::kLost;
  }));
  start = std::chrono::steady_clock::now();
  listener.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, kPrompt);
  server_->Start();

  // A server that accepts the connection and never answers: the attempt ends at its limit.
  int port = 0;
  const int silent = test::ListenOnLoopback(&port);
  ListenerOptions short_limit;
  short_limit.connect_timeout = seconds(1);
  Result<std::unique_ptr<Listener>> hung = Listener::Start(
      "postgresql://u@127.0.0.1:" + std::to_string(port) + "/db?sslmode=disable", "stopping",
      [](const ListenerEvent&) {}, short_limit);
  close(silent);
  ASSERT_FALSE(hung);
  EXPECT_THAT(hung.error().message(),
              HasSubstr("listen on stopping at postgresql://u@127.0.0.1:" + std::to_string(port) +
                        "/db: no connection within 1 s"));
}

TEST_F(PgTest, StatementAfterARestartReconnects) {
  std::unique_ptr<Connection> c = Open();
  ASSERT_TRUE(c);
  Must(*c, "CREATE TABLE survivors (k text)");
  std::vector<Row> before = Must(*c, "SELECT pg_backend_pid()");
  ASSERT_EQ(before.size(), 1u);

  server_->Restart();
  // The first statement after the restart works, on a new session.
  Result<Rows> after = c->Exec("SELECT pg_backend_pid()");
  ASSERT_TRUE(after) << after.error().message();
  EXPECT_NE(after->rows[0][0], before[0][0]);

  // While the server is down, a statement fails and says where it could not go.
  server_->Stop();
  Result<Rows> down = c->Exec("SELECT 1");
  ASSERT_FALSE(down);
  EXPECT_THAT(down.error().message(),
              HasSubstr("connect to postgresql://tamrix_test@127.0.0.1:" +
                        std::to_string(server_->port()) + "/tamrix_test: "));
  server_->Start();
  EXPECT_TRUE(c->Exec("SELECT 1")) << "after the server is back";
}

TEST_F(PgTest, ConnectionLostInATransactionIsNotReplayedOnANewOne) {
  std::unique_ptr<Connection> c = Open();
  ASSERT_TRUE(c);
  Must(*c, "CREATE TABLE halves (k text)");
  std::vector<std::string> said;
  Error e = c->Transaction([&](Connection& t) {
    Must(t, "INSERT INTO halves VALUES ('first')");
    server_->Restart();
    // Had these reconnected, they would commit one by one; COMMIT would then find no
    // transaction and succeed.
    for (const char* k : {"second", "third"}) {
      Result<Rows> r = t.Exec("INSERT INTO halves VALUES ($1)", {k});
      said.push_back(r ? "inserted" : r.error().message());
    }
    return Error();
  });
  ASSERT_TRUE(e);
  EXPECT_THAT(e.message(), HasSubstr("commit: "));
  EXPECT_THAT(e.message(), HasSubstr("lost in a transaction, which the server rolled back"));
  ASSERT_EQ(said.size(), 2u);
  EXPECT_THAT(said[0], HasSubstr("failed: the connection is lost: "));
  EXPECT_THAT(said[1], HasSubstr("lost in a transaction, which the server rolled back"));
  EXPECT_EQ(Count(*c, "halves"), "0") << "on a new session, once the transaction is over";
}

TEST_F(PgTest, CheckNotificationsFindsWhetherTheyArrive) {
  std::unique_ptr<Connection> sender = Open();
  ASSERT_TRUE(sender);
  Error ok = CheckNotifications(*sender, server_->UriWithPassfile(), seconds(30));
  EXPECT_FALSE(ok) << ok.message();

  // Notifications stay within a database: sent in another one they never arrive, as through
  // a pooler that hands the listener's session to someone else.
  server_->Superuser("CREATE DATABASE elsewhere OWNER " + server_->role() + ";\n");
  std::string uri = server_->UriWithPassfile();
  uri.replace(uri.find("/tamrix_test?"), 13, "/elsewhere?");
  Result<std::unique_ptr<Connection>> elsewhere = Connection::Open(uri);
  ASSERT_TRUE(elsewhere) << elsewhere.error().message();
  Error lost = CheckNotifications(**elsewhere, server_->UriWithPassfile(), seconds(2));
  ASSERT_TRUE(lost);
  EXPECT_THAT(lost.message(), HasSubstr("check notifications: a NOTIFY sent to "
                                        "postgresql://tamrix_test@127.0.0.1:"));
  EXPECT_THAT(lost.message(), HasSubstr("did not arrive within 2 s"));
}

}  // namespace
}  // namespace tamrix::service::pg
