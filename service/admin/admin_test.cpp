/*
 * Runs each administration command through CommandLine with a made-up environment, a fixed clock
 * and captured streams, then checks the exit status, the printed text and what the store holds
 * afterwards. The AdminAudit fixture records four events at fixed offsets from kT0, so the audit
 * table, JSON lines, filters and limits can be compared as literal text. Other tests open the
 * Store directly between commands to create enrollments, complete them with passkeys or record
 * sign-count use. Each test has its own temporary directory, so state flows only between the
 * commands of one test, and later assertions depend on the order of the commands before them.
 */
#include "service/admin/admin.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <cstdio>
#include <map>
#include <nlohmann/json.hpp>

#include "internal/display/qr.hpp"
#include "service/commands.hpp"
#include "service/store/store.hpp"
#include "tests/support/support.hpp"

namespace tamrix::service {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Every timestamp in the expected output is an offset from this instant, because commands read the
// clock only through the `now` that Command installs.
const TimePoint kT0 =
    TimePoint(std::chrono::milliseconds(1797429909123));  // 2026-12-16T14:05:09.123Z

// Lookups go only to a copy of `vars`. A missing name reads as unset (nullopt), while a name
// mapped to "" reads as set and empty, so the cases can tell an unset variable from an empty one.
Environment Env(std::map<std::string, std::string> vars) {
  return [vars](const std::string& name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

// The whole outcome of one command: its exit status and everything it wrote to each stream.
struct Ran {
  int status;
  std::string out, err;
};

// Runs a command against the data directory `dir`, with `now` as the clock.
Ran Command(const std::vector<std::string>& argv, TimePoint now = kT0) {
  // The command sees only the two variables below and never the real process environment, so a
  // test that touches a store must pass --data or --database itself.
  StringStream out, err;
  CommandLine line(Env({{"HOME", "/nonexistent-home"}, {"TAMRIX_SERVICE_DEFAULT_CONFIG", ""}}), out,
                   err);
  // Fixes the clock, kT0 unless a test passes a later time, so audit times, invite expiry and the
  // created and used columns are predictable.
  line.now = [now] { return now; };
  // This name becomes the `from` of every audit event a command records, as the round-trip audit
  // rows show.
  line.user = "tester";
  int status = line.Run(argv);
  return {status, out.str(), err.str()};
}

// XDG_STATE_HOME is used only when it is absolute. An empty or relative value falls back to HOME,
// an empty HOME counts as unset, and an absolute XDG_STATE_HOME works without any HOME.
TEST(AdminDataDir, FollowsTheBaseDirectoryRules) {
  struct Case {
    std::map<std::string, std::string> env;
    std::string want;  // empty: an error
  };
  const std::vector<Case> cases = {
      {{{"XDG_STATE_HOME", "/srv/state"}, {"HOME", "/home/a"}}, "/srv/state/tamrix-service"},
      {{{"HOME", "/home/a"}}, "/home/a/.local/state/tamrix-service"},
      {{{"XDG_STATE_HOME", ""}, {"HOME", "/home/a"}}, "/home/a/.local/state/tamrix-service"},
      {{{"XDG_STATE_HOME", "rel/state"}, {"HOME", "/home/a"}},
       "/home/a/.local/state/tamrix-service"},
      {{{"XDG_STATE_HOME", "/srv/state"}}, "/srv/state/tamrix-service"},
      {{}, ""},
      {{{"XDG_STATE_HOME", "rel"}, {"HOME", ""}}, ""},
  };
  for (const auto& c : cases) {
    Result<fs::path> dir = DefaultDataDir(Env(c.env));
    // An empty `want` marks a case where both variables are unusable; the error must name both and
    // point to --data.
    if (c.want.empty()) {
      ASSERT_FALSE(dir);
      EXPECT_EQ(dir.error().message(),
                "no data directory: neither XDG_STATE_HOME nor HOME is set; give --data DIR");
    } else {
      ASSERT_TRUE(dir) << dir.error().message();
      EXPECT_EQ(dir->string(), c.want);
    }
  }
}

// Records four events: opened at +0, viewed at +2s, approved at +5s, and refused at +6s without a
// request, so each filter case below selects a known subset.
class AdminAudit : public ::testing::Test {
 protected:
  void SetUp() override {
    StoreOptions keep;  // the events' fixed times are not pruned by the system's clock
    keep.retention = std::chrono::hours(0);
    Result<std::unique_ptr<Store>> store = Store::Open(dir(), keep);
    ASSERT_TRUE(store) << store.error().message();
    auto event = [](EventKind kind, std::chrono::milliseconds at, std::string request,
                    std::string who, std::string from) {
      AuditEvent e;
      e.time = kT0 + at;
      e.kind = kind;
      e.request = std::move(request);
      // The bundle follows the request, so the refused event has both fields empty and shows "-"
      // in both table columns.
      e.bundle = e.request.empty() ? "" : "app";
      e.who = std::move(who);
      e.from = std::move(from);
      return e;
    };
    AuditEvent opened = event(EventKind::kOpened, 0ms, "k3q9x2", "", "127.0.0.1");
    // Detail is checked only in JSON, where these two keys must come out in the order they were
    // set.
    opened.detail["names"] = {"DB_URL"};
    opened.detail["format"] = "sh";
    (*store)->Record(opened);
    (*store)->Record(event(EventKind::kViewed, 2s, "k3q9x2", "", "::1"));
    (*store)->Record(event(EventKind::kApproved, 5s, "k3q9x2", "alice", "192.168.10.23"));
    AuditEvent refused = event(EventKind::kRefused, 6s, "", "", "10.0.0.9");
    refused.detail["reason"] = "host not allowed";
    (*store)->Record(refused);
    // The commands open the directory afresh, so Flush must report no error and the events must be
    // on disk before any test runs.
    ASSERT_FALSE((*store)->Flush());
  }
  // A subdirectory that Store::Open in SetUp creates; the commands themselves fail on a directory
  // that does not exist, as the round-trip test shows.
  fs::path dir() const { return tmp_.path() / "data"; }
  test::TempDir tmp_;
};

// Each column is padded to its widest value plus two spaces. The longest FROM value has 13
// characters, so that column is 15 wide. Empty fields print "-", and REASON appears only on a row
// that has one, so the other rows have no trailing spaces.
TEST_F(AdminAudit, PrintsATableForAPerson) {
  Ran r = Command({"audit", "--data", dir().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            "TIME                      EVENT     REQUEST  BUNDLE  WHO    FROM           REASON\n"
            "2026-12-16T14:05:09.123Z  opened    k3q9x2   app     -      127.0.0.1\n"
            "2026-12-16T14:05:11.123Z  viewed    k3q9x2   app     -      ::1\n"
            "2026-12-16T14:05:14.123Z  approved  k3q9x2   app     alice  192.168.10.23\n"
            "2026-12-16T14:05:15.123Z  refused   -        -       -      10.0.0.9       "
            "host not allowed\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AdminAudit, PrintsOneJsonObjectPerLineAndKeepsTheLastN) {
  // "--flag=value" and "--flag value" are both accepted. --limit=2 keeps the last two events but
  // still prints them oldest first, and JSON shows empty fields as "" where the table shows "-".
  Ran r = Command({"audit", "--json", "--limit=2", "--data=" + dir().string()});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out,
            R"({"time":"2026-12-16T14:05:14.123Z","event":"approved","request":"k3q9x2",)"
            R"("bundle":"app","who":"alice","from":"192.168.10.23","detail":{}})"
            "\n"
            R"({"time":"2026-12-16T14:05:15.123Z","event":"refused","request":"","bundle":"",)"
            R"("who":"","from":"10.0.0.9","detail":{"reason":"host not allowed"}})"
            "\n");
  // Without --limit the first line is the opened event, whose detail keeps the order the keys were
  // recorded in.
  Ran first = Command({"audit", "--json", "--data", dir().string()});
  EXPECT_NE(first.out.find(R"("detail":{"names":["DB_URL"],"format":"sh"}})"), std::string::npos);
  // A limit larger than the number of events prints the same as having no limit.
  EXPECT_EQ(Command({"audit", "--limit", "100", "--data", dir().string()}).out,
            Command({"audit", "--data", dir().string()}).out);
}

// --since includes its own millisecond. --until on a time also includes its millisecond, because
// the bound is that millisecond plus one. So an until equal to viewed's time (+2.123s) keeps
// viewed, while an until on the whole second before it cuts at +2.001s and keeps only opened. A
// date as --until reaches the end of that day. --limit applies after the filters: the three events
// of the request are trimmed to the last two.
TEST_F(AdminAudit, FiltersCombineAndTakeTimesOrDates) {
  struct Case {
    std::vector<std::string> flags;
    std::vector<std::string> want;  // the rows' events
  };
  const std::vector<Case> cases = {
      {{"--since", "2026-12-16T14:05:11.123Z"}, {"viewed", "approved", "refused"}},
      {{"--since", "2026-12-16T14:05:11.124Z"}, {"approved", "refused"}},
      {{"--until", "2026-12-16T14:05:11.123Z"}, {"opened", "viewed"}},
      {{"--until", "2026-12-16T14:05:11Z"}, {"opened"}},
      // An offset is the same instant in UTC.
      {{"--since", "2026-12-16T15:05:14+01:00", "--until", "2026-12-16 09:05:14.999-05:00"},
       {"approved"}},
      {{"--since", "2026-12-16"}, {"opened", "viewed", "approved", "refused"}},
      {{"--until", "2026-12-16"}, {"opened", "viewed", "approved", "refused"}},
      {{"--until", "2026-12-15"}, {}},
      {{"--since", "2026-12-17"}, {}},
      {{"--event", "approved"}, {"approved"}},
      {{"--request", "k3q9x2", "--event", "viewed"}, {"viewed"}},
      {{"--request", "k3q9x2", "--limit", "2"}, {"viewed", "approved"}},
      {{"--who", "alice"}, {"approved"}},
      {{"--who", "alice", "--event", "opened"}, {}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> argv = {"audit", "--json", "--data", dir().string()};
    argv.insert(argv.end(), c.flags.begin(), c.flags.end());
    Ran r = Command(argv);
    ASSERT_EQ(r.status, 0) << r.err;
    std::vector<std::string> got;
    // Takes each complete line as one JSON object and collects its event field; text after the
    // last newline would be ignored.
    for (size_t at = 0, nl; (nl = r.out.find('\n', at)) != std::string::npos; at = nl + 1)
      got.push_back(nlohmann::json::parse(r.out.substr(at, nl - at))["event"]);
    // Each case has at least two flags, so the failure message can safely print the first two.
    EXPECT_EQ(got, c.want) << c.flags[0] << " " << c.flags[1];
  }
}

TEST(AdminAuditTime, BoundsAreUtcAndRefuseWhatIsNotATime) {
  struct Case {
    std::string text;
    std::string since, until;  // empty: refused
  };
  const std::vector<Case> cases = {
      {"2026-12-16", "2026-12-16T00:00:00.000Z", "2026-12-17T00:00:00.000Z"},
      {"2024-02-29", "2024-02-29T00:00:00.000Z", "2024-03-01T00:00:00.000Z"},
      {"2026-12-31T23:59:59Z", "2026-12-31T23:59:59.000Z", "2026-12-31T23:59:59.001Z"},
      {"2026-12-16t14:05:09.123456z", "2026-12-16T14:05:09.123Z", "2026-12-16T14:05:09.124Z"},
      {"2026-12-16T00:30:00+01:00", "2026-12-15T23:30:00.000Z", "2026-12-15T23:30:00.001Z"},
      {"2026-12-16T23:30:00.5-00:45", "2026-12-17T00:15:00.500Z", "2026-12-17T00:15:00.501Z"},
      {"2026-02-29", "", ""},
      {"2026-13-01", "", ""},
      {"2026-12-16T14:05:09", "", ""},  // no zone: which one is meant?
      {"2026-12-16T24:00:00Z", "", ""},
      {"2026-12-16T14:05:09.Z", "", ""},
      {"2026-12-16T14:05:09+1:00", "", ""},
      {"2026-12-16T14:05:09Z ", "", ""},
      {"1969-12-31", "", ""},
      {"yesterday", "", ""},
      {"", "", ""},
  };
  for (const Case& c : cases) {
    Result<std::string> since = AuditTimeBound(c.text, false);
    Result<std::string> until = AuditTimeBound(c.text, true);
    if (c.since.empty()) {
      // When a text that should be refused is accepted, the message shows the bound that was
      // produced.
      EXPECT_FALSE(since) << c.text << " -> " << *since;
      EXPECT_FALSE(until) << c.text;
      continue;
    }
    ASSERT_TRUE(since) << c.text << ": " << since.error().message();
    ASSERT_TRUE(until) << c.text;
    EXPECT_EQ(*since, c.since) << c.text;
    EXPECT_EQ(*until, c.until) << c.text;
  }
}

// Invite opens the store and records an event; the old event must survive that, showing the
// administration commands do no pruning by age.
TEST_F(AdminAudit, TheCommandsLeaveOldEventsToTheServicesRetention) {
  {
    StoreOptions keep;
    keep.retention = std::chrono::hours(0);
    Result<std::unique_ptr<Store>> store = Store::Open(dir(), keep);
    ASSERT_TRUE(store) << store.error().message();
    AuditEvent old;
    // Measured from the real clock rather than kT0, so the event is old by the system's time as
    // well as by the command's fixed clock.
    old.time = std::chrono::system_clock::now() - std::chrono::hours(24 * 365 * 5);
    old.request = "five-years-old";
    (*store)->Record(old);
    ASSERT_FALSE((*store)->Flush());
  }
  // Past any default retention: only the service, which knows its own, deletes by age.
  ASSERT_EQ(
      Command({"approver", "invite", "alice", "--all-bundles", "--data", dir().string()}).status,
      0);
  EXPECT_NE(Command({"audit", "--data", dir().string()}).out.find("five-years-old"),
            std::string::npos);
}

// One flow: list before the service ever ran, two invites, an enrollment completed by hand, list,
// removals, then an audit of every change made on the way.
TEST(AdminApprover, InviteListRemoveRoundTrip) {
  test::TempDir tmp;
  const std::string data = (tmp.path() / "data").string();
  Ran empty = Command({"approver", "list", "--data", data});
  // The data directory does not exist yet: list fails with status 1 rather than creating it.
  EXPECT_EQ(empty.status, 1);  // nothing there yet: the service never ran
  EXPECT_NE(empty.err.find("does not exist"), std::string::npos) << empty.err;

  Ran invite = Command({"approver", "invite", "alice", "--bundles", "db,app", "--data", data,
                        "--public-url", "https://approve.example.com/"});
  ASSERT_EQ(invite.status, 0) << invite.err;
  const std::vector<std::string> lines = [&] {
    std::vector<std::string> v;
    for (size_t at = 0, nl; (nl = invite.out.find('\n', at)) != std::string::npos; at = nl + 1)
      v.push_back(invite.out.substr(at, nl - at));
    return v;
  }();
  ASSERT_GT(lines.size(), 4u);
  // The bundles are printed sorted whatever order --bundles gave them in. The link expires 15
  // minutes after kT0, and a trailing slash on --public-url does not double the slash before
  // "enroll/".
  EXPECT_EQ(lines[0],
            "Enrollment link for \"alice\" (app,db), valid once until 2026-12-16T14:20:09.123Z:");
  const std::string prefix = "https://approve.example.com/enroll/";
  ASSERT_EQ(lines[1].rfind(prefix, 0), 0u) << lines[1];
  const std::string token = lines[1].substr(prefix.size());
  // The token is whatever follows the prefix on the link line, and it must be exactly 22
  // characters.
  EXPECT_EQ(token.size(), 22u);
  EXPECT_EQ(lines[2], "");
  // The QR block rendered from the link line itself must appear somewhere in the output.
  EXPECT_NE(invite.out.find(display::QrBlock(lines[1])), std::string::npos);

  Result<std::unique_ptr<Store>> store = Store::Open(data);
  ASSERT_TRUE(store);
  // 14 minutes is still inside the 15-minute window, so the token must still be found.
  Result<Enrollment> e = (*store)->FindEnrollment(token, kT0 + 14min);
  ASSERT_TRUE(e) << e.error().message();
  EXPECT_EQ(e->approver, "alice");
  // This approver is invited with every bundle while the first enrollment is still pending; list
  // shows "all" and a passkey count of 0 for it.
  ASSERT_TRUE(Command({"approver", "invite", "bob", "--all-bundles", "--data", data}).status == 0);
  // The enrollment completes at +1min, which becomes ENROLLED. The sign-count update at +2min
  // becomes LAST USED for the passkey and its approver; that call is asserted falsy on success,
  // unlike CompleteEnrollment.
  ASSERT_TRUE((*store)->CompleteEnrollment(token, {"cred", "key", -7, 0, "", "", ""}, kT0 + 1min));
  ASSERT_FALSE((*store)->UpdateSignCount("cred", 1, kT0 + 2min));

  Ran list = Command({"approver", "list", "--data", data});
  EXPECT_EQ(list.status, 0) << list.err;
  // A blank line separates the approver table from the passkey table. An approver without a
  // passkey shows "never" as LAST USED and has no row in the second table.
  EXPECT_EQ(list.out,
            "NAME   BUNDLES  PASSKEYS  CREATED                   LAST USED\n"
            "alice  app,db   1         2026-12-16T14:05:09.123Z  2026-12-16T14:07:09.123Z\n"
            "bob    all      0         2026-12-16T14:05:09.123Z  never\n"
            "\n"
            "NAME   PASSKEY  ENROLLED                  LAST USED\n"
            "alice  Y3JlZA   2026-12-16T14:06:09.123Z  2026-12-16T14:07:09.123Z\n");

  // The last passkey goes, and approving still needs one: the command says so.
  const std::string nobody =
      "No approver with a passkey is left, and approving still needs one: nothing can be "
      "approved until an approver is invited (tamrix-service approver invite NAME --bundles "
      "A,B) or link approval is turned back on (tamrix-service approver open-links --yes).\n";
  // Removing an approver removes its passkeys too. Because no approver with a passkey is left, the
  // warning is printed after the confirmation.
  Ran removed = Command({"approver", "remove", "alice", "--data", data});
  EXPECT_EQ(removed.status, 0) << removed.err;
  EXPECT_EQ(removed.out, "Removed approver \"alice\" and 1 passkey(s).\n" + nobody);
  EXPECT_EQ(Command({"approver", "remove", "bob", "--data", data}).status, 0);
  // With nobody left, list prints "No approvers." and then the same warning.
  EXPECT_EQ(Command({"approver", "list", "--data", data}).out, "No approvers. " + nobody);
  Ran again = Command({"approver", "remove", "alice", "--data", data});
  EXPECT_EQ(again.status, 1);
  EXPECT_EQ(again.err, "tamrix-service approver remove: no approver named \"alice\"\n");

  // Every change is in the audit, with the command as who and the local user as from.
  Ran audit = Command({"audit", "--data", data});
  EXPECT_EQ(audit.status, 0) << audit.err;
  // The two invites and two removals come from commands, so `who` is the command and `from` is the
  // local user. passkeys-on is recorded by the enrollment, with the approver as who and no from.
  const std::vector<std::string> want = {
      "invited      -        -       approver invite  tester",
      "invited      -        -       approver invite  tester",
      "passkeys-on  -        -       alice            -       the first passkey was enrolled",
      "removed      -        -       approver remove  tester",
      "removed      -        -       approver remove  tester",
  };
  std::vector<std::string> got;
  // Starts after the header line. The cut at 26 drops the 24-character time and its two spaces of
  // padding.
  for (size_t at = audit.out.find('\n') + 1, nl;
       (nl = audit.out.find('\n', at)) != std::string::npos; at = nl + 1)
    got.push_back(audit.out.substr(at + 26, nl - at - 26));  // after the time column
  EXPECT_EQ(got, want) << audit.out;
}

// Without --yes, open-links is a usage error (2). With --yes it still fails (1) while any approver
// has a passkey. Once the last passkey is revoked it succeeds, and a second call reports that
// passkeys were already off.
TEST(AdminApprover, OpenLinksIsExplicitRefusedWhilePasskeysExistAndAudited) {
  test::TempDir tmp;
  const std::string data = (tmp.path() / "data").string();
  Ran invite = Command({"approver", "invite", "alice", "--all-bundles", "--data", data});
  ASSERT_EQ(invite.status, 0) << invite.err;
  {
    Result<std::unique_ptr<Store>> store = Store::Open(data);
    ASSERT_TRUE(store);
    Result<Invitation> inv = (*store)->CreateEnrollment("alice", true, {}, kT0);
    ASSERT_TRUE(inv);
    // The credential id holds a byte that is not printable text; list must still show it as a
    // short id that remove accepts. The third field appears as the ALGORITHM column of list
    // --passkeys.
    ASSERT_TRUE((*store)->CompleteEnrollment(inv->token, {"k\xff", "key", -7, 0, "", "", ""}, kT0));
  }
  Ran unconfirmed = Command({"approver", "open-links", "--data", data});
  EXPECT_EQ(unconfirmed.status, 2);
  EXPECT_EQ(unconfirmed.err.rfind("tamrix-service approver open-links: this lets anyone who can "
                                  "open a request's link approve it, a process of the same user "
                                  "included; give --yes to do so\n",
                                  0),
            0u)
      << unconfirmed.err;
  Ran refused = Command({"approver", "open-links", "--yes", "--data", data});
  EXPECT_EQ(refused.status, 1);
  EXPECT_NE(refused.err.find("approvers with passkeys are enrolled (alice)"), std::string::npos)
      << refused.err;

  Ran listed = Command({"approver", "list", "--passkeys", "--data", data});
  EXPECT_EQ(listed.status, 0) << listed.err;
  EXPECT_EQ(listed.out,
            "NAME   PASSKEY  ALGORITHM  CREATED                   LAST USED\n"
            "alice  a_8      -7         2026-12-16T14:05:09.123Z  never\n");
  // Revoking the last passkey prints the same no-approver warning as removing the last approver.
  Ran revoked = Command({"approver", "remove", "alice", "--passkey", "a_8", "--data", data});
  EXPECT_EQ(revoked.status, 0) << revoked.err;
  EXPECT_EQ(revoked.out.rfind("Removed passkey a_8 of \"alice\".\nNo approver with a passkey "
                              "is left",
                              0),
            0u)
      << revoked.out;
  EXPECT_EQ(Command({"approver", "list", "--passkeys", "--data", data}).out, "No passkeys.\n");

  // Run a minute later, so the passkeys-off event sorts after the revoked event at kT0 in the
  // limited audit below.
  Ran opened = Command({"approver", "open-links", "--yes", "--data", data}, kT0 + 1min);
  EXPECT_EQ(opened.status, 0) << opened.err;
  EXPECT_EQ(opened.out.rfind("Approving with the link alone is on again", 0), 0u) << opened.out;
  EXPECT_EQ(Command({"approver", "open-links", "--yes", "--data", data}).out,
            "Passkeys were not on: anyone with a request's link may approve it already.\n");
  Ran json = Command({"audit", "--json", "--limit", "2", "--data", data});
  EXPECT_EQ(
      json.out,
      R"({"time":"2026-12-16T14:05:09.123Z","event":"revoked","request":"","bundle":"",)"
      R"("who":"approver remove","from":"tester","detail":{"approver":"alice","passkey":"a_8"}})"
      "\n"
      R"({"time":"2026-12-16T14:06:09.123Z","event":"passkeys-off","request":"","bundle":"",)"
      R"("who":"approver open-links","from":"tester","detail":)"
      R"({"reason":"anyone with a request's link may approve it"}})"
      "\n");
}

// Inviting a name that still has an unused link makes the older link stop working, and the output
// says so on a line of its own.
TEST(AdminApprover, AReinviteSaysTheOlderLinkStoppedWorking) {
  test::TempDir tmp;
  const std::string data = (tmp.path() / "data").string();
  ASSERT_EQ(Command({"approver", "invite", "carol", "--all-bundles", "--data", data}).status, 0);
  Ran again = Command({"approver", "invite", "carol", "--bundles", "app", "--data", data});
  ASSERT_EQ(again.status, 0) << again.err;
  EXPECT_NE(again.out.find("\nThe older unused enrollment link for \"carol\" no longer works.\n"),
            std::string::npos)
      << again.out;
}

// With no --public-url the link falls back to the local origin the expected text shows.
TEST(AdminApprover, InviteWithoutAPublicUrlPointsAtLocalhost) {
  test::TempDir tmp;
  Ran r = Command(
      {"approver", "invite", "carol", "--all-bundles", "--data", (tmp.path() / "d").string()});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("\nhttp://localhost:8888/enroll/"), std::string::npos) << r.out;
}

// Three passkeys: two ids that share a long prefix and one whose bytes include control values. The
// listed short ids and prefix matching on remove are checked against them.
TEST(AdminApprover, PasskeysAreListedByShortIdsAndRemovedOneByOne) {
  test::TempDir tmp;
  const std::string data = (tmp.path() / "data").string();
  {
    Result<std::unique_ptr<Store>> store = Store::Open(data);
    ASSERT_TRUE(store) << store.error().message();
    auto enroll = [&](const std::string& name, const std::string& id, TimePoint at) {
      Result<Invitation> inv = (*store)->CreateEnrollment(name, true, {}, at);
      ASSERT_TRUE(inv) << inv.error().message();
      ASSERT_TRUE((*store)->CompleteEnrollment(inv->token, {id, "key", -7, 0, "", "", ""}, at));
    };
    enroll("alice", "passkey-of-phone-1", kT0);
    enroll("alice", "passkey-of-phone-2", kT0 + 1h);
    // The explicit length is needed because the literal holds a NUL byte; without it the string
    // would stop at the text before it.
    enroll("bob", std::string("laptop\0\1\2\3\4\5", 12), kT0 + 2h);
    // Only the first phone's passkey is used, at +3h, so it alone has a LAST USED time.
    ASSERT_FALSE((*store)->UpdateSignCount("passkey-of-phone-1", 3, kT0 + 3h));
  }
  // Two ids alike for 23 characters are shown until they differ; another is cut to 8.
  Ran list = Command({"approver", "list", "--data", data});
  ASSERT_EQ(list.status, 0) << list.err;
  EXPECT_NE(list.out.find("\n\n"
                          "NAME   PASSKEY                   ENROLLED                  LAST USED\n"
                          "alice  cGFzc2tleS1vZi1waG9uZS0x  2026-12-16T14:05:09.123Z  "
                          "2026-12-16T17:05:09.123Z\n"
                          "alice  cGFzc2tleS1vZi1waG9uZS0y  2026-12-16T15:05:09.123Z  never\n"
                          "bob    bGFwdG9w                  2026-12-16T16:05:09.123Z  never\n"),
            std::string::npos)
      << list.out;

  struct Case {
    std::string name, passkey;
    int status;
    std::string message;  // the start of out (status 0) or err
  };
  // The cases run in order and change the store. An ambiguous prefix is a usage error (2). A
  // passkey of another approver and an approver who does not exist both fail with 1. After one of
  // the two alike ids is removed, the same prefix names the other one. The last case gives the
  // full id, longer than the eight characters list showed.
  const std::vector<Case> cases = {
      {"alice", "cGFzc2tl", 2,
       "tamrix-service approver remove: --passkey cGFzc2tl starts 2 passkeys "
       "of \"alice\": give more of its id\n"},
      {"alice", "bGFwdG9w", 1, "tamrix-service approver remove: \"alice\" has no passkey bGFwdG9w"},
      {"carol", "bGFwdG9w", 1, "tamrix-service approver remove: \"carol\" has no passkey"},
      {"alice", "cGFzc2tleS1vZi1waG9uZS0y", 0,
       "Removed passkey cGFzc2tleS1vZi1waG9uZS0y of \"alice\".\n"},
      // Now a prefix names one passkey.
      {"alice", "cGFzc2tl", 0, "Removed passkey cGFzc2tleS1vZi1waG9uZS0x of \"alice\".\n"},
      {"bob", "bGFwdG9wAAECAwQF", 0, "Removed passkey bGFwdG9wAAECAwQF of \"bob\".\n"},
  };
  for (const Case& c : cases) {
    Ran r = Command({"approver", "remove", c.name, "--passkey", c.passkey, "--data", data});
    EXPECT_EQ(r.status, c.status) << c.name << " " << c.passkey << ": " << r.err;
    // Only the start of the stream that matters is compared.
    EXPECT_EQ((c.status == 0 ? r.out : r.err).rfind(c.message, 0), 0u)
        << c.name << " " << c.passkey << ": " << r.out << r.err;
  }
  Ran audit = Command({"audit", "--event", "revoked", "--json", "--data", data});
  // Exactly the three successful removals were audited as revoked; the failed attempts recorded
  // nothing.
  EXPECT_EQ(std::count(audit.out.begin(), audit.out.end(), '\n'), 3) << audit.out;
  EXPECT_NE(audit.out.find(R"("detail":{"approver":"alice","passkey":"cGFzc2tleS1vZi1waG9uZS0x"})"),
            std::string::npos)
      << audit.out;
}

// The backup must be a new file with mode 0600 and must refuse an earlier copy, an unrelated file
// or a directory without changing any of them. A copy restored into a data directory of its own
// must give the same audit. A postgresql database is refused without creating the destination.
TEST_F(AdminAudit, ABackupIsANewPrivateFileThatRestoresTheSameAudit) {
  const fs::path copy = tmp_.path() / "copy.db";
  Ran backup = Command({"backup", copy.string(), "--data", dir().string()});
  ASSERT_EQ(backup.status, 0) << backup.err;
  EXPECT_EQ(backup.out, "Wrote a copy of " + (dir() / kDatabaseName).string() + " to " +
                            copy.string() + " (mode 0600).\n");
  struct stat st {};
  ASSERT_EQ(::stat(copy.c_str(), &st), 0);
  // Only the permission bits are compared, with the file type masked off.
  EXPECT_EQ(st.st_mode & 07777, 0600u);

  // Never over an existing file, whatever it holds.
  const std::string before = test::ReadFile(copy);
  const fs::path other = tmp_.path() / "notes.txt";
  {
    FILE* f = std::fopen(other.c_str(), "w");
    ASSERT_TRUE(f);
    std::fputs("not a database\n", f);
    std::fclose(f);
  }
  // The third target is an existing directory, which also counts as taken.
  for (const fs::path& taken : {copy, other, tmp_.path()}) {
    Ran again = Command({"backup", taken.string(), "--data", dir().string()});
    EXPECT_EQ(again.status, 1) << taken;
    EXPECT_NE(again.err.find("exists already"), std::string::npos) << again.err;
  }
  EXPECT_EQ(test::ReadFile(copy), before);
  EXPECT_EQ(test::ReadFile(other), "not a database\n");

  // Restored into a data directory of its own, it reads the same.
  const fs::path restored = tmp_.path() / "restored";
  fs::create_directory(restored);
  // Owner-only modes, like the 0600 the backup gave its own file.
  fs::permissions(restored, fs::perms::owner_all);
  fs::copy_file(copy, restored / kDatabaseName);
  fs::permissions(restored / kDatabaseName, fs::perms::owner_read | fs::perms::owner_write);
  Ran was = Command({"audit", "--json", "--data", dir().string()});
  Ran now = Command({"audit", "--json", "--data", restored.string()});
  ASSERT_EQ(now.status, 0) << now.err;
  EXPECT_EQ(now.out, was.out);
  // Four lines: the fixture's four events. The backup and the failed attempts added no audit
  // event, since both outputs match.
  EXPECT_EQ(std::count(now.out.begin(), now.out.end(), '\n'), 4);

  Ran pg = Command(
      {"backup", (tmp_.path() / "pg.db").string(), "--database", "postgresql://u@127.0.0.1/db"});
  EXPECT_EQ(pg.status, 1);
  EXPECT_NE(pg.err.find("back that up with pg_dump"), std::string::npos) << pg.err;
  EXPECT_FALSE(fs::exists(tmp_.path() / "pg.db"));
}

// Every usage error must exit with 2, start its message as given, follow it with a blank line and
// the Usage block, print nothing to out, and create nothing on disk.
TEST(AdminUsage, BadArgumentsExitTwoWithAMessage) {
  test::TempDir tmp;
  const std::string data = (tmp.path() / "d").string();
  struct Case {
    std::vector<std::string> argv;
    std::string message;
  };
  const std::vector<Case> cases = {
      {{"audit", "--bogus"}, "tamrix-service audit: unknown flag --bogus\n"},
      {{"audit", "--limit", "0"},
       "tamrix-service audit: --limit takes a whole number above 0, not 0\n"},
      {{"audit", "--limit", "-3"}, "tamrix-service audit: --limit takes a whole number above 0"},
      {{"audit", "--limit"}, "tamrix-service audit: --limit needs a value\n"},
      {{"audit", "--json=yes"}, "tamrix-service audit: --json takes no value\n"},
      {{"audit", "extra"}, "tamrix-service audit: unexpected argument extra\n"},
      {{"approver"},
       "tamrix-service approver: give a subcommand: invite, list, remove or open-links\n"},
      {{"approver", "enroll"}, "tamrix-service approver: unknown subcommand enroll"},
      {{"approver", "invite", "--all-bundles", "--data", data},
       "tamrix-service approver invite: give one approver name\n"},
      {{"approver", "invite", "a", "--data", data},
       "tamrix-service approver invite: give either --bundles A,B or --all-bundles\n"},
      {{"approver", "invite", "a", "--bundles", "x", "--all-bundles", "--data", data},
       "tamrix-service approver invite: give either --bundles A,B or --all-bundles\n"},
      {{"approver", "invite", "a", "--bundles", "x,,y", "--data", data},
       "tamrix-service approver invite: --bundles takes names separated by commas"},
      {{"approver", "invite", "a\x1b[2J", "--all-bundles", "--data", data},
       "tamrix-service approver invite: the approver's name holds a control character\n"},
      {{"approver", "invite", "a", "--all-bundles", "--public-url", "ftp://x", "--data", data},
       "tamrix-service approver invite: --public-url wants http://HOST[:PORT] or "
       "https://HOST[:PORT], not \"ftp://x\"\n"},
      {{"approver", "invite", "a", "--all-bundles", "--public-url", "https://x/?q", "--data", data},
       "tamrix-service approver invite: --public-url wants http://HOST[:PORT] or "
       "https://HOST[:PORT], not \"https://x/?q\"\n"},
      {{"approver", "list", "--json"}, "tamrix-service approver list: unknown flag --json\n"},
      {{"approver", "remove"}, "tamrix-service approver remove: give one approver name\n"},
      {{"approver", "remove", "a", "--passkey", "a+b", "--data", data},
       "tamrix-service approver remove: --passkey takes a passkey's id as `approver list` "
       "shows it, not a+b\n"},
      {{"audit", "--since", "last week", "--data", data},
       "tamrix-service audit: --since takes an RFC 3339 time (2026-12-16T14:05:09Z) or a date "
       "(2026-12-16), not last week\n"},
      {{"audit", "--until", "2026-12-16T14:05:09", "--data", data},
       "tamrix-service audit: --until takes an RFC 3339 time"},
      {{"audit", "--event=", "--data", data}, "tamrix-service audit: --event needs a value\n"},
      {{"backup", "--data", data},
       "tamrix-service backup: give the new file to write the copy to\n"},
      {{"backup", "a", "b", "--data", data},
       "tamrix-service backup: give the new file to write the copy to\n"},
      {{"approver", "open-links", "--data", data},
       "tamrix-service approver open-links: this lets anyone who can open a request's link"},
      {{"audit", "--data", data, "--database", "postgresql://u@127.0.0.1/db"},
       "tamrix-service audit: give --data DIR or --database URL, not both\n"},
      {{"approver", "list", "--database", data},
       "tamrix-service approver list: --database wants a postgresql:// URI\n"},
      {{"approver", "open-links", "x", "--yes"},
       "tamrix-service approver open-links: unexpected argument x\n"},
  };
  for (const auto& c : cases) {
    // The first two words of argv name the case in a failure.
    SCOPED_TRACE(c.argv.size() > 1 ? c.argv[0] + " " + c.argv[1] : c.argv[0]);
    Ran r = Command(c.argv);
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err.rfind(c.message, 0), 0u) << r.err;
    EXPECT_NE(r.err.find("\n\nUsage:\n  tamrix-service "), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
  }
  // A data path is given for several cases, yet none creates it: each error stops before any store
  // is opened.
  EXPECT_FALSE(fs::exists(data));  // no usage error created anything
}

}  // namespace
}  // namespace tamrix::service
