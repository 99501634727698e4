#include "service/approvals/table.hpp"

#include <gtest/gtest.h>
#include <sodium.h>

#include <algorithm>
#include <map>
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
  TableTest() {
    bundle_.name = "app";
    bundle_.names = {"A", "B"};
    bundle_.values = {{"A", "one \"1\"\n"}, {"B", "\t2\x01"}};
  }
  NewRequest Ask(const std::string& remote = "10.0.0.1") {
    NewRequest n;
    n.public_key = key_.pk;
    n.bundle = &bundle_;
    n.names.assign(bundle_.names.begin(), bundle_.names.end());
    n.format = "sh";
    n.remote = remote;
    return n;
  }
  Table Make(size_t max_open = 100, size_t per_client = 20, size_t per_network = 100) {
    return Table(clock_.clock(), TableLimits{60s, max_open, per_client, per_network, 30s});
  }

  FakeClock clock_;
  Bundle bundle_;
  Key key_;
};

TEST_F(TableTest, OpensWithFreshTokensAndTheWholeLifetime) {
  Table t = Make();
  RequestTable::Opened oa = t.Open(Ask());
  RequestTable::Opened ob = t.Open(Ask());
  OpenRequest* a = oa.request;
  OpenRequest* b = ob.request;
  ASSERT_TRUE(a && b);
  for (const OpenRequest* r : {a, b}) {
    for (const std::string* token : {&r->id, &r->csrf}) {
      EXPECT_EQ(token->size(), 32u);
      EXPECT_EQ(token->find_first_not_of("0123456789abcdef"), std::string::npos);
    }
    EXPECT_EQ(r->expires, clock_.now.steady + 60s);
    EXPECT_EQ(r->expires_wall, clock_.now.wall + 60s);
    EXPECT_EQ(r->state, RequestState::kPending);
  }
  // The link's token: 128 bits in 22 URL-safe characters, kept only as its hash.
  for (const RequestTable::Opened* o : {&oa, &ob}) {
    EXPECT_EQ(o->link.size(), 22u);
    EXPECT_EQ(o->link.find_first_not_of(
                  "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_"),
              std::string::npos);
    EXPECT_EQ(o->request->link_hash, LinkHash(o->link));
    EXPECT_EQ(o->request->link_hash.find(o->link), std::string::npos);
  }
  EXPECT_NE(a->id, b->id);
  EXPECT_NE(oa.link, ob.link);
  EXPECT_EQ(t.Find(a->id), a);
  EXPECT_EQ(t.Find("nope"), nullptr);
  EXPECT_EQ(t.FindByLink(LinkHash(oa.link)), a);
  EXPECT_EQ(t.FindByLink(LinkHash(ob.link)), b);
  for (const std::string& wrong :
       {std::string(), a->id, oa.link, LinkHash(a->id), LinkHash(oa.link.substr(0, 21))})
    EXPECT_EQ(t.FindByLink(wrong), nullptr) << wrong;
  t.End(*a);
  EXPECT_EQ(t.FindByLink(LinkHash(oa.link)), nullptr);
}

TEST_F(TableTest, ApprovalSealsTheChosenVariablesToTheKey) {
  Table t = Make();
  NewRequest n = Ask();
  n.names = {"B"};
  OpenRequest* r = t.Open(std::move(n)).request;
  ASSERT_TRUE(t.Approve(*r));
  EXPECT_EQ(r->state, RequestState::kApproved);
  Delivery d = t.Deliver(*r, "10.0.0.1");
  EXPECT_EQ(nlohmann::json::parse(key_.Open(d.box)), (nlohmann::json{{"B", "\t2\x01"}}));

  Key stranger;
  EXPECT_EQ(stranger.Open(d.box), "(does not open)");
}

// Every way a request's names are given reads back as the same names, in order, as views, as
// JSON and through a copy; and a request for all of them seals all of them.
TEST_F(TableTest, NamesReadBackAsGivenHoweverTheyAreKept) {
  const std::vector<std::string> all = {"A", "B", "C"}, empty;
  struct Case {
    const char* what;
    NameList names;
    std::vector<std::string> want;
  };
  NameList grown = NameList::AllOf(all);
  grown.push_back("A");
  NameList chosen;
  chosen.assign(all.begin() + 1, all.end());
  const Case cases[] = {
      {"every name", NameList::AllOf(all), all},
      {"every name of an empty bundle", NameList::AllOf(empty), {}},
      {"a choice", chosen, {"B", "C"}},
      {"every name, then one more", grown, {"A", "B", "C", "A"}},
      {"a list of views", std::vector<std::string_view>{"C", "A"}, {"C", "A"}},
      {"none", NameList(), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const NameList copy = c.names;
    EXPECT_EQ(std::vector<std::string>(copy.begin(), copy.end()), c.want);
    EXPECT_EQ(copy.size(), c.want.size());
    EXPECT_EQ(copy.empty(), c.want.empty());
    EXPECT_EQ(nlohmann::json(c.names), nlohmann::json(c.want));
  }

  Table t = Make();
  NewRequest n = Ask();
  n.names = NameList::AllOf(bundle_.names);
  OpenRequest* r = t.Open(std::move(n)).request;
  ASSERT_TRUE(r && t.Approve(*r));
  EXPECT_EQ(nlohmann::json::parse(key_.Open(t.Deliver(*r, "10.0.0.1").box)),
            (nlohmann::json{{"A", "one \"1\"\n"}, {"B", "\t2\x01"}}));
}

TEST_F(TableTest, TheBoxStaysForTheGracePeriodAfterItsFirstDeliveryWhoeverCalledFirst) {
  Table t = Make(/*max_open=*/1);
  OpenRequest* r = t.Open(Ask("10.0.0.1")).request;
  const std::string id = r->id;
  ASSERT_TRUE(t.Approve(*r));
  clock_.Advance(5s);

  // Someone else who learnt the id calls first; the terminal, after them, gets its own copy.
  struct Call {
    const char* from;
    size_t copy;
  };
  const Call calls[] = {{"10.9.9.9", 1}, {"10.0.0.1", 2}, {"10.0.0.1", 3}};
  for (const Call& c : calls) {
    SCOPED_TRACE(c.from);
    if (c.copy > 1) clock_.Advance(10s);
    ASSERT_EQ(t.Find(id), r);
    Delivery d = t.Deliver(*r, c.from);
    EXPECT_EQ(d.copy, c.copy);
    EXPECT_EQ(d.first_to, "10.9.9.9");
    EXPECT_EQ(nlohmann::json::parse(key_.Open(d.box)),
              (nlohmann::json{{"A", "one \"1\"\n"}, {"B", "\t2\x01"}}));
  }
  // The first delivery gave the places back: the table (of one) takes a new request.
  EXPECT_EQ(t.OpenFrom("10.0.0.1"), 0u);
  OpenRequest* next = t.Open(Ask("10.0.0.1")).request;
  ASSERT_NE(next, nullptr);
  t.End(*next);

  // 30 s after the first delivery the box is gone, without an "expired" report.
  clock_.Advance(9'999ms);
  ASSERT_EQ(t.Find(id), r);
  clock_.Advance(1ms);
  EXPECT_EQ(t.Find(id), nullptr);
  EXPECT_TRUE(t.Expire().empty());
  EXPECT_EQ(t.size(), 0u);
}

TEST_F(TableTest, PastMaxOpenDeliveredBoxesTheOldestGoesFirst) {
  Table t = Make(/*max_open=*/2);
  std::vector<std::string> ids;
  for (int i = 0; i < 4; ++i) {
    OpenRequest* r = t.Open(Ask("10.0.0." + std::to_string(i))).request;
    ASSERT_NE(r, nullptr) << i;
    ids.push_back(r->id);
    ASSERT_TRUE(t.Approve(*r));
    EXPECT_EQ(t.Deliver(*r, "10.0.0.1").copy, 1u);
    clock_.Advance(1s);
  }
  // Two open requests and two delivered ones at most: memory stays bounded however fast
  // requests are approved and collected.
  EXPECT_EQ(t.Find(ids[0]), nullptr);
  EXPECT_EQ(t.Find(ids[1]), nullptr);
  EXPECT_NE(t.Find(ids[2]), nullptr);
  EXPECT_NE(t.Find(ids[3]), nullptr);
  EXPECT_EQ(t.size(), 2u);
  for (int i = 0; i < 2; ++i) ASSERT_NE(t.Open(Ask("10.0.1.1")).request, nullptr);
  EXPECT_EQ(t.size(), 4u);
  clock_.Advance(60s);
  EXPECT_EQ(t.Expire().size(), 2u);  // the two open ones; the delivered go without a word
  EXPECT_EQ(t.size(), 0u);
}

TEST_F(TableTest, TheGracePeriodNeverOutlivesTheRequest) {
  Table t = Make();
  OpenRequest* r = t.Open(Ask()).request;
  const std::string id = r->id;
  ASSERT_TRUE(t.Approve(*r));
  clock_.Advance(50s);
  (void)t.Deliver(*r, "10.0.0.1");
  clock_.Advance(9'999ms);
  EXPECT_EQ(t.Find(id), r);
  clock_.Advance(1ms);  // the request's 60 s are up
  EXPECT_EQ(t.Find(id), nullptr);
  EXPECT_TRUE(t.Expire().empty());
}

TEST_F(TableTest, SealingADeliveredRequestAgainKeepsItsCopiesAndPlaces) {
  Table t = Make();
  OpenRequest* r = t.Open(Ask()).request;
  t.Approved(*r, "first");
  EXPECT_EQ(t.Deliver(*r, "10.0.0.1").copy, 1u);
  EXPECT_EQ(t.OpenFrom("10.0.0.1"), 0u);
  t.Approved(*r, "again");  // as read back from a store
  Delivery d = t.Deliver(*r, "10.0.0.2");
  EXPECT_EQ(d.box, "again");
  EXPECT_EQ(d.copy, 2u);
  EXPECT_EQ(d.first_to, "10.0.0.1");
  t.End(*r);  // its places were given back once, at the first delivery
  EXPECT_EQ(t.OpenFrom("10.0.0.1"), 0u);
  EXPECT_NE(t.Open(Ask()).request, nullptr);
  EXPECT_EQ(t.size(), 1u);
}

TEST_F(TableTest, DeniedRequestsCarryNoBoxAndEnd) {
  Table t = Make();
  OpenRequest* r = t.Open(Ask()).request;
  const std::string id = r->id;
  t.Deny(*r);
  EXPECT_EQ(r->state, RequestState::kDenied);
  EXPECT_EQ(r->sealed, nullptr);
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
  EXPECT_EQ(gone[0].sealed, nullptr);
  EXPECT_TRUE(t.Expire().empty());
  EXPECT_EQ(t.size(), 1u);

  clock_.Advance(30s);
  gone = t.Expire();
  ASSERT_EQ(gone.size(), 1u);
  EXPECT_EQ(gone[0].id, second_id);
  EXPECT_EQ(t.size(), 0u);
}

// Requests of many lifetimes, taken in from a store with expiries of their own, delivered
// (their grace period moves them forward) and ended out of order: each sweep takes out exactly
// those past their time, earliest first, and Find agrees with it at every step.
TEST_F(TableTest, ExpiryKeepsItsOrderWhateverRequestsDoMeanwhile) {
  Table t = Make(/*max_open=*/1000);
  struct Known {
    std::chrono::steady_clock::time_point expires;
    bool delivered = false;
  };
  std::map<std::string, Known> live;
  uint32_t seed = 12345;
  auto next = [&seed](uint32_t n) {
    seed = seed * 1103515245u + 12345u;
    return (seed >> 8) % n;
  };
  for (int step = 0; step < 400; ++step) {
    const std::string remote = "10." + std::to_string(step / 20) + ".0.1";
    switch (next(6)) {
      case 0:
      case 1: {  // opened, under a lifetime of 1 to 90 s
        TableLimits limits{std::chrono::seconds(1 + next(90)), 1000, 20, 100, 30s};
        t.SetLimits(limits);
        OpenRequest* r = t.Open(Ask(remote)).request;
        ASSERT_NE(r, nullptr) << step;
        live[r->id] = {r->expires};
        break;
      }
      case 2: {  // taken in from a store, with any expiry in the next 2 minutes
        OpenRequest r;
        r.id = "adopted-" + std::to_string(step);
        r.link_hash = LinkHash(r.id);
        r.remote = remote;
        r.expires = clock_.now.steady + std::chrono::milliseconds(next(120'000));
        ASSERT_NE(t.Adopt(std::move(r)), nullptr) << step;
        live["adopted-" + std::to_string(step)] = {
            t.Find("adopted-" + std::to_string(step))->expires};
        break;
      }
      case 3:
      case 4: {  // one of those held delivered, or ended
        if (live.empty()) break;
        auto it = std::next(live.begin(), next(static_cast<uint32_t>(live.size())));
        OpenRequest* r = t.Find(it->first);
        ASSERT_NE(r, nullptr) << step;
        if (it->second.delivered || next(2) == 0) {
          t.End(*r);
          live.erase(it);
        } else {
          t.Approved(*r, "box");
          (void)t.Deliver(*r, remote);
          it->second = {r->expires, true};
        }
        break;
      }
      default: {  // time passes, and the sweep comes
        clock_.Advance(std::chrono::milliseconds(next(5'000)));
        std::vector<std::string> due;
        for (auto it = live.begin(); it != live.end();) {
          if (it->second.expires > clock_.now.steady) {
            ++it;
            continue;
          }
          if (!it->second.delivered) due.push_back(it->first);
          it = live.erase(it);
        }
        std::vector<OpenRequest> gone = t.Expire();
        std::vector<std::string> got;
        for (size_t i = 0; i < gone.size(); ++i) {
          got.push_back(gone[i].id);
          if (i > 0) {
            EXPECT_LE(gone[i - 1].expires, gone[i].expires) << step;
          }
        }
        std::sort(got.begin(), got.end());
        EXPECT_EQ(got, due) << step;
        EXPECT_EQ(t.size(), live.size()) << step;
        for (const auto& [id, known] : live) EXPECT_NE(t.Find(id), nullptr) << step << " " << id;
      }
    }
  }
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
         (void)t.Deliver(r, "10.0.0.1");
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

TEST_F(TableTest, TheAddressesOfOneNetworkShareItsBoundAndOtherNetworksKeepTheirs) {
  Table t = Make(/*max_open=*/100, /*per_client=*/2, /*per_network=*/3);
  struct Case {
    const char* from;
    OpenRefusal refusal;
  };
  // Networks are the /24 of IPv4 and the /64 of IPv6.
  const Case cases[] = {
      {"192.0.2.1", OpenRefusal::kNone},
      {"192.0.2.1", OpenRefusal::kNone},
      {"192.0.2.1", OpenRefusal::kClientFull},
      {"192.0.2.200", OpenRefusal::kNone},
      {"192.0.2.201", OpenRefusal::kNetworkFull},
      {"192.0.3.1", OpenRefusal::kNone},
      {"198.51.100.7", OpenRefusal::kNone},
      {"2001:db8:0:1::1", OpenRefusal::kNone},
      {"2001:db8:0:1:ffff::2", OpenRefusal::kNone},
      {"2001:db8:0:1:abcd::3", OpenRefusal::kNone},
      {"2001:db8:0:1::4", OpenRefusal::kNetworkFull},
      {"2001:db8:0:2::1", OpenRefusal::kNone},
      {"::ffff:192.0.2.9", OpenRefusal::kNetworkFull},  // IPv4 in IPv6 clothing
  };
  std::vector<OpenRequest*> first_network;
  for (const Case& c : cases) {
    Table::Opened o = t.Open(Ask(c.from));
    EXPECT_EQ(o.refusal, c.refusal) << c.from;
    EXPECT_EQ(o.request != nullptr, c.refusal == OpenRefusal::kNone) << c.from;
    if (o.request && std::string_view(c.from).rfind("192.0.2.", 0) == 0)
      first_network.push_back(o.request);
  }
  EXPECT_EQ(t.OpenFromNetwork("192.0.2.77"), 3u);
  EXPECT_EQ(t.OpenFromNetwork("2001:db8:0:1::77"), 3u);

  // Each way a request ends gives its network's place back.
  ASSERT_EQ(first_network.size(), 3u);
  ASSERT_TRUE(t.Approve(*first_network[0]));
  (void)t.Deliver(*first_network[0], "192.0.2.1");
  EXPECT_EQ(t.OpenFromNetwork("192.0.2.77"), 2u);
  t.Deny(*first_network[1]);
  t.End(*first_network[1]);
  EXPECT_EQ(t.OpenFromNetwork("192.0.2.77"), 1u);
  ASSERT_NE(t.Open(Ask("192.0.2.50")).request, nullptr);
  ASSERT_NE(t.Open(Ask("192.0.2.51")).request, nullptr);
  EXPECT_EQ(t.Open(Ask("192.0.2.52")).refusal, OpenRefusal::kNetworkFull);
  clock_.Advance(60s);
  EXPECT_EQ(t.Open(Ask("192.0.2.52")).refusal, OpenRefusal::kNone);
  EXPECT_EQ(t.OpenFromNetwork("192.0.2.77"), 1u);
}

TEST_F(TableTest, SealablePublicKeysAreExactlyThoseLibsodiumSealsTo) {
  auto seals = [](const std::array<unsigned char, 32>& key) {
    std::array<unsigned char, crypto_box_SEALBYTES> box{};
    return crypto_box_seal(box.data(), box.data(), 0, key.data()) == 0;
  };
  auto from_hex = [](const char* hex) {
    std::array<unsigned char, 32> key{};
    EXPECT_EQ(sodium_hex2bin(key.data(), key.size(), hex, 64, nullptr, nullptr, nullptr), 0);
    return key;
  };
  // Little-endian u-coordinates of small order; with the top bit set they are the same points.
  std::vector<std::array<unsigned char, 32>> small;
  for (const char* hex : {
           "0000000000000000000000000000000000000000000000000000000000000000",
           "0100000000000000000000000000000000000000000000000000000000000000",
           "e0eb7a7c3b41b8ae1656e3faf19fc46ada098deb9c32b1fd866205165f49b800",
           "5f9c95bca3508c24b1d0b1559c83ef5b04445cc4581c8e86d8224eddd09f1157",
           "ecffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "edffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
           "eeffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f",
       }) {
    small.push_back(from_hex(hex));
    small.push_back(small.back());
    small.back()[31] |= 0x80;
  }
  for (const auto& key : small) {
    SCOPED_TRACE(::tamrix::test::Visible(std::string(key.begin(), key.end())));
    EXPECT_FALSE(seals(key));
    EXPECT_FALSE(SealablePublicKey(key));
  }
  // Their every one-bit neighbour (a few are small themselves: 0 and 1, p - 1 and p, p - 1 and
  // p + 1), the unreduced values 2 to 18 plus p, and random keys: the check says what
  // libsodium does.
  std::vector<std::array<unsigned char, 32>> others;
  for (const auto& key : small) {
    for (size_t bit = 0; bit < 255; ++bit) {  // bit 255 is ignored: flipping it stays small
      others.push_back(key);
      others.back()[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
    }
  }
  for (unsigned char low = 0xef; low != 0; ++low) {
    others.push_back(from_hex("00ffffffffffffffffffffffffffffffffffffffffffffffffffffffffffff7f"));
    others.back()[0] = low;
  }
  for (int i = 0; i < 1000; ++i) {
    others.emplace_back();
    randombytes_buf(others.back().data(), 32);
  }
  size_t refused = 0;
  for (const auto& key : others) {
    const bool expected = seals(key);
    refused += !expected;
    EXPECT_EQ(SealablePublicKey(key), expected)
        << ::tamrix::test::Visible(std::string(key.begin(), key.end()));
  }
  EXPECT_EQ(refused, 12u);  // those three pairs, each way round and with either top bit
}

}  // namespace
}  // namespace tamrix::service
