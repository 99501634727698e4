#include "service/approvals/audit_text.hpp"

#include <gtest/gtest.h>

#include <string>

namespace tamrix::service {
namespace {

TEST(InertText, ControlsAndBidiAreEscapedAndBrokenUtf8Replaced) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"plain text", "plain text"},
      {"line\nforged", "line\\u000aforged"},
      {"\x1b[31mred", "\\u001b[31mred"},
      {std::string("nul\0byte", 8), "nul\\u0000byte"},
      {"del\x7f", "del\\u007f"},
      {"c1 \xC2\x9B"
       "31m",
       "c1 \\u009b31m"},  // U+009B, the 8-bit CSI
      {"\xE2\x80\xAE"
       "txt.exe",
       "\\u202etxt.exe"},  // RIGHT-TO-LEFT OVERRIDE
      {"\xE2\x80\xAA\xE2\x81\xA6\xE2\x81\xA9", "\\u202a\\u2066\\u2069"},
      {"caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91",
       "caf\xC3\xA9 \xE6\x97\xA5\xE6\x9C\xAC \xF0\x9F\x94\x91"},
      {"\xE2\x80\x8F", "\xE2\x80\x8F"},  // a plain mark, not an override
      {"bad \xff\xfe end", "bad \xEF\xBF\xBD\xEF\xBF\xBD end"},
      {"\xC0\xAF", "\xEF\xBF\xBD\xEF\xBF\xBD"},                  // overlong "/"
      {"\xED\xA0\x80", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},  // a surrogate
      {"cut \xE2\x80", "cut \xEF\xBF\xBD\xEF\xBF\xBD"},          // a sequence cut short
  };
  for (const Case& c : cases) EXPECT_EQ(InertText(c.in), c.out) << c.in;
}

TEST(InertText, ACutEndsOnACharacterBoundaryMarkedAndWithinTheBound) {
  struct Case {
    std::string in;
    size_t max;
    std::string out;
    bool cut;
  };
  const Case cases[] = {
      {"short", 16, "short", false},
      {"exactly16bytes!!", 16, "exactly16bytes!!", false},
      {"seventeen bytes!!", 16, "seventeen byt\xE2\x80\xA6", true},
      // Never half a character: "é" is two bytes.
      {"aaaaaaaaaaaa\xC3\xA9\xC3\xA9\xC3\xA9", 16, "aaaaaaaaaaaa\xE2\x80\xA6", true},
      // Never half an escape.
      {"aaaaaaaaa\x1b\x1b\x1b", 16, "aaaaaaaaa\xE2\x80\xA6", true},
  };
  for (const Case& c : cases) {
    bool cut = false;
    const std::string out = InertText(c.in, c.max, &cut);
    EXPECT_EQ(out, c.out) << c.in;
    EXPECT_EQ(cut, c.cut) << c.in;
    EXPECT_LE(out.size(), c.max) << c.in;
  }
}

TEST(BoundEvent, CutsEveryFieldAndNamesWhatWasCut) {
  AuditEvent e;
  e.kind = EventKind::kRefused;
  e.request = std::string(300, 'r');
  e.bundle = "app";
  e.from = "127.0.0.1";
  e.detail["reason"] = "unknown bundle";
  e.detail["what"] = "unknown bundle \"" + std::string(65536, 'x') + "\"";
  e.detail["names"] = {"A", std::string(1000, 'n')};
  e.detail["user_agent"] = "ua\xE2\x80\xAE\n";
  BoundEvent(e);
  EXPECT_EQ(e.request.size(), kAuditFieldBytes);
  EXPECT_EQ(e.request.substr(kAuditFieldBytes - 3), "\xE2\x80\xA6");
  EXPECT_EQ(e.bundle, "app");
  EXPECT_EQ(e.detail["reason"], "unknown bundle");
  EXPECT_LE(e.detail["what"].get<std::string>().size(), kAuditFieldBytes);
  EXPECT_EQ(e.detail["names"][0], "A");
  EXPECT_LE(e.detail["names"][1].get<std::string>().size(), kAuditFieldBytes);
  EXPECT_EQ(e.detail["user_agent"], "ua\\u202e\\u000a");
  EXPECT_EQ(e.detail["cut"],
            (nlohmann::ordered_json{{"request", 300}, {"what", 65553}, {"names.1", 1000}}));
}

}  // namespace
}  // namespace tamrix::service
