#include "service/table.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <nlohmann/json.hpp>

#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

using namespace std::chrono_literals;

// Time that moves only when told.
struct FakeClock {
  Now now{std::chrono::steady_clock::time_point(1000s),
          std::chrono::system_clock::time_point(1'800'000'000s)};
  Clock clock() {
    return [this] { return now; };
  }
  void Advance(std::chrono::milliseconds d) {
    now.steady += d;
    now.wall += d;
  }
};

using Key = ::tamrix::test::ClientKey;

class TableTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { ASSERT_GE(sodium_init(), 0); }
  TableTest() {
    bundle_.name = "app";
    bundle_.names = {"A", "B"};
    bundle_.values = {{"A", "one \"1\"\n"}, {"B", "\t2\x01"}};
  }
  NewRequest Ask(const std::string& remote = "10.0.0.1") {
    NewRequest n;
    n.public_key = key_.pk;
    n.bundle = &bundle_;
    n.names = bundle_.names;
    n.format = "sh";
    n.remote = remote;
    return n;
  }
  Table Make(size_t max_open = 100, size_t per_client = 20) {
    return Table(clock_.clock(), TableLimits{60s, max_open, per_client});
  }

  FakeClock clock_;
  Bundle bundle_;
  Key key_;
};

TEST_F(TableTest, OpensWithFreshTokensAndTheWholeLifetime) {
  Table t = Make();
  OpenRequest* a = t.Open(Ask()).request;
  OpenRequest* b = t.Open(Ask()).request;
  ASSERT_TRUE(a && b);
  for (const OpenRequest* r : {a, b}) {
    for (const std::string* token : {&r->id, &r->secret, &r->csrf}) {
      EXPECT_EQ(token->size(), 32u);
      EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(r->expires, clock_.now.steady + 60s);
    EXPECT_EQ(r->expires_wall, clock_.now.wall + 60s);
    EXPECT_EQ(r->state, RequestState::kPending);
  }
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(a->secret, b->secret);
  EXPECT_NE(a->csrf, a->secret);
  EXPECT_EQ(t.Find(a->id), a);
  EXPECT_EQ(t.Find("nope"), nullptr);
}

TEST_F(TableTest, ApprovalSealsTheChosenVariablesToTheKeyAndIsDeliveredOnce) {
  Table t = Make();
  NewRequest n = Ask();
  n.names = {"B"};
  OpenRequest* r = t.Open(std::move(n)).request;
  const std::string id = r->id;
  ASSERT_TRUE(t.Approve(*r));
  EXPECT_EQ(r->state, RequestState::kApproved);
  std::string box = t.Deliver(*r);
  EXPECT_EQ(nlohmann::json::parse(key_.Open(box)), (nlohmann::json{{"B", "\t2\x01"}}));
  EXPECT_EQ(t.Find(id), nullptr);
  EXPECT_EQ(t.size(), 0u);

  Key stranger;
  EXPECT_EQ(stranger.Open(box), "(does not open)");
}

TEST_F(TableTest, DeniedRequestsCarryNoBoxAndEnd) {
  Table t = Make();
  OpenRequest* r = t.Open(Ask()).request;
  const std::string id = r->id;
  t.Deny(*r);
  EXPECT_EQ(r->state, RequestState::kDenied);
  EXPECT_TRUE(r->ciphertext_base64.empty());
  t.End(*r);
  EXPECT_EQ(t.Find(id), nullptr);
  EXPECT_EQ(t.OpenFrom("10.0.0.1"), 0u);
}

TEST_F(TableTest, RequestsExpireAtTheirLifetimeAndAreTakenOutOnce) {
  Table t = Make();
  OpenRequest* first = t.Open(Ask()).request;
  const std::string first_id = first->id;
  ASSERT_TRUE(t.Approve(*first));  // approved but never collected
  clock_.Advance(30s);
  const std::string second_id = t.Open(Ask()).request->id;

  clock_.Advance(29'999ms);
  EXPECT_NE(t.Find(first_id), nullptr);
  EXPECT_TRUE(t.Expire().empty());

  clock_.Advance(1ms);
  EXPECT_EQ(t.Find(first_id), nullptr);  // gone at once, before it is taken out
  std::vector<OpenRequest> gone = t.Expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, first_id);
  EXPECT_EQ(gone[0].remote, "10.0.0.1");
  EXPECT_TRUE(gone[0].ciphertext_base64.empty());
  EXPECT_TRUE(t.Expire().empty());
  EXPECT_EQ(t.size(), 1u);

  clock_.Advance(30s);
  gone = t.Expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, second_id);
  EXPECT_EQ(t.size(), 0u);
}

TEST_F(TableTest, BoundsInAllAndPerClientAddressAreFreedWhenRequestsEnd) {
  Table t = Make(/*max_open=*/5, /*per_client=*/2);
  std::vector<OpenRequest*> mine;
  for (int i = 0; i < 2; ++i) mine.push_back(t.Open(Ask("10.0.0.1")).request);
  EXPECT_EQ(t.Open(Ask("10.0.0.1")).refusal, OpenRefusal::kClientFull);
  EXPECT_EQ(t.OpenFrom("10.0.0.1"), 2u);
  // Another address is not locked out by the first one.
  for (int i = 0; i < 2; ++i) ASSERT_NE(t.Open(Ask("10.0.0.2")).request, nullptr);
  ASSERT_NE(t.Open(Ask("10.0.0.3")).request, nullptr);
  EXPECT_EQ(t.Open(Ask("10.0.0.4")).refusal, OpenRefusal::kFull);

  struct Ending {
    const char* what;
    std::function<void(OpenRequest&)> end;
  };
  const Ending endings[] = {
      {"delivered",
       [&](OpenRequest& r) {
         ASSERT_TRUE(t.Approve(r));
         (void)t.Deliver(r);
       }},
      {"denied and reported",
       [&](OpenRequest& r) {
         t.Deny(r);
         t.End(r);
       }},
  };
  for (size_t i = 0; i < 2; ++i) {
    endings[i].end(*mine[i]);
    EXPECT_EQ(t.OpenFrom("10.0.0.1"), 1u) << endings[i].what;
    OpenRequest* again = t.Open(Ask("10.0.0.1")).request;
    EXPECT_NE(again, nullptr) << endings[i].what;
    mine[i] = again;
  }
  clock_.Advance(60s);
  // Expired requests free their places at the next open, without an Expire call first.
  for (int i = 0; i < 2; ++i) EXPECT_NE(t.Open(Ask("10.0.0.1")).request, nullptr);
  EXPECT_EQ(t.size(), 2u);
}

}  // namespace
}  // namespace tamrix::service
