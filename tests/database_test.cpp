// The real tamrix-service binary on a real PostgreSQL that the test starts: the service starts
// with --database (checking that notifications arrive), the administration commands work on
// the database, and a URI that holds a password is refused without being repeated.

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <string>
#include <vector>

#include "tests/support/postgres.hpp"
#include "tests/support/process.hpp"
#include "tests/support/support.hpp"

namespace tamrix {
namespace {

namespace fs = std::filesystem;

class DatabaseTest : public testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    server_ = test::RunningPostgres(&why);
    if (server_ == nullptr) TAMRIX_SKIP_UNLESS_CI(why);
    const std::string db = server_->CreateDatabase("service_case");
    uri_ = server_->Uri(db);
    shown_ = uri_.substr(0, uri_.find('?'));
  }

  // The password comes from the environment's password file, as in production.
  test::RunResult Service(std::vector<std::string> args) {
    test::RunOptions o;
    o.env["PGPASSFILE"] = server_->passfile().string();
    o.timeout = std::chrono::seconds(120);
    return test::RunService(args, o);
  }

  test::PostgresServer* server_ = nullptr;
  std::string uri_;
  std::string shown_;
  test::TempDir tmp_;
};

TEST_F(DatabaseTest, TheServiceStartsOnTheDatabaseAndTheCommandsShareIt) {
  const fs::path bundle = tmp_.path() / "app.env";
  std::ofstream(bundle) << "DB_URL=postgres://app\n";
  int port = 0;
  ::close(test::ListenOnLoopback(&port));
  // Started in a real shell, read until it says it listens (bounded: 120 tries of 0.5 s),
  // then stopped with SIGTERM.
  const std::string script =
      "\"$0\" --listen 127.0.0.1:$1 --database \"$2\" \"$3\" 2>\"$4\" & pid=$!\n"
      "for i in $(seq 1 120); do grep -q 'listening on' \"$4\" && break; "
      "kill -0 $pid 2>/dev/null || break; sleep 0.5; done\n"
      "kill -TERM $pid 2>/dev/null; wait $pid; cat \"$4\"\n";
  test::RunOptions o;
  o.env["PGPASSFILE"] = server_->passfile().string();
  o.timeout = std::chrono::seconds(180);
  test::RunResult serve =
      test::Run({"sh", "-c", script, test::ServiceBinary().string(), std::to_string(port), uri_,
                 bundle.string(), (tmp_.path() / "serve.log").string()},
                o);
  EXPECT_NE(serve.out.find(" info data in database " + shown_ + "\n"), std::string::npos)
      << serve.out;
  EXPECT_NE(serve.out.find("listening on http://"), std::string::npos) << serve.out;

  test::RunResult invite =
      Service({"approver", "invite", "alice", "--all-bundles", "--database", uri_});
  ASSERT_EQ(invite.status, 0) << invite.err;
  EXPECT_NE(invite.out.find("/enroll/"), std::string::npos) << invite.out;
  test::RunResult list = Service({"approver", "list", "--database", uri_});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("alice"), std::string::npos) << list.out;
  test::RunResult audit = Service({"audit", "--json", "--database", uri_});
  ASSERT_EQ(audit.status, 0) << audit.err;
  EXPECT_NE(audit.out.find("\"event\":\"invited\""), std::string::npos) << audit.out;
}

TEST_F(DatabaseTest, AUriWithAPasswordIsRefusedAndNotRepeated) {
  const std::string with_password = "postgresql://" + server_->role() + ":" + server_->password() +
                                    "@127.0.0.1:" + std::to_string(server_->port()) + "/postgres";
  const fs::path bundle = tmp_.path() / "app.env";
  std::ofstream(bundle) << "A=1\n";
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"approver", "list", "--database", with_password},
        std::vector<std::string>{"audit", "--database", with_password},
        std::vector<std::string>{"--database", with_password, bundle.string()}}) {
    test::RunResult r = Service(args);
    EXPECT_NE(r.status, 0) << args[0];
    EXPECT_NE(r.err.find("password file"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find(server_->password()), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find(server_->password()), std::string::npos) << r.out;
  }
}

}  // namespace
}  // namespace tamrix
