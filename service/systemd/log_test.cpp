/*
 * Covers level classification by wording, the three line shapes at a fixed instant, JSON escaping
 * of awkward text, journal detection by device and inode, format parsing, and LineWriter's
 * batching. The batching test plays the loop itself: it collects posted jobs in a vector and runs
 * them by hand. It records each write call as its own entry, so the grouping of lines into one
 * write is visible.
 */
#include "service/systemd/log.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/support.hpp"

namespace tamrix::service::systemd {
namespace {

// 2024-05-01T12:34:56.789Z
const auto kWhen = std::chrono::system_clock::time_point(std::chrono::milliseconds(1714566896789));

TEST(Log, LinesTakeTheirLevelFromWhatTheySay) {
  struct Case {
    std::string text;
    Level level;
  } cases[] = {
      {"listening on http://127.0.0.1:8888", Level::kInfo},
      {"create refused from 127.0.0.1: unknown bundle \"x\"", Level::kInfo},
      {"closed connection from 127.0.0.2: tls handshake failed: wrong version number",
       Level::kInfo},
      {"refused 431 to 127.0.0.1: too many headers", Level::kInfo},
      {"warning: the public URL http://x is not https", Level::kWarning},
      {"WARNING: --auto-approve is on.", Level::kWarning},
      {"nothing to serve: no .env or .env.age file in /etc", Level::kWarning},
      {"handler failed: bad_alloc", Level::kError},
      {"request abc: sealing failed", Level::kError},
      {"the approvers could not be read: disk I/O error", Level::kError},
      {"audit: 3 event(s) not written yet", Level::kError},
      {"audit: writing again", Level::kInfo},
  };
  // The closed-connection line contains " failed" but matches its prefix rule first. The
  // create-refused line matches no rule, since "refused " is only a prefix rule, so it stays info
  // by default.
  for (const Case& c : cases) EXPECT_EQ(LevelOf(c.text), c.level) << c.text;
}

TEST(Log, EachFormatShapesTheLine) {
  struct Case {
    LogFormat format;
    Level level;
    std::string want;
  } cases[] = {
      {LogFormat::kPlain, Level::kInfo, "2024-05-01T12:34:56.789Z info stopped\n"},
      {LogFormat::kPlain, Level::kError, "2024-05-01T12:34:56.789Z error stopped\n"},
      {LogFormat::kJournal, Level::kInfo, "<6>stopped\n"},
      {LogFormat::kJournal, Level::kWarning, "<4>stopped\n"},
      {LogFormat::kJournal, Level::kError, "<3>stopped\n"},
      {LogFormat::kJson, Level::kWarning,
       "{\"time\":\"2024-05-01T12:34:56.789Z\",\"level\":\"warning\",\"message\":\"stopped\"}\n"},
  };
  // Plain and JSON lines carry the time; journal lines carry only the priority prefix.
  for (const Case& c : cases) EXPECT_EQ(FormatLogLine(c.format, c.level, kWhen, "stopped"), c.want);
  // Five milliseconds after the epoch checks that the millis are padded to three digits.
  EXPECT_EQ(Rfc3339Millis(std::chrono::system_clock::time_point(std::chrono::milliseconds(5))),
            "1970-01-01T00:00:00.005Z");
}

TEST(Log, JsonLinesParseWhateverTheMessageHolds) {
  for (const std::string& text : {std::string("quote \" backslash \\ tab \t"),
                                  std::string("bad utf-8 \xff\xfe"), std::string("\\u001b[2J")}) {
    const std::string line = FormatLogLine(LogFormat::kJson, Level::kInfo, kWhen, text);
    ASSERT_EQ(line.back(), '\n');
    // The tab is escaped inside the message, so the final line feed is the only one.
    EXPECT_EQ(line.find('\n'), line.size() - 1);
    // With exceptions off, parse returns a discarded value on failure instead of throwing, so a
    // bad line fails the assertion with the line printed.
    const auto parsed = nlohmann::json::parse(line, nullptr, false);
    ASSERT_FALSE(parsed.is_discarded()) << line;
    EXPECT_EQ(parsed["level"], "info");
    EXPECT_EQ(parsed["time"], "2024-05-01T12:34:56.789Z");
  }
}

TEST(Log, TheJournalIsRecognisedByItsDeviceAndInode) {
  test::TempDir dir;
  // A regular file stands in for the journal's stream; only its device and inode are compared.
  const std::string path = dir.Write("stream", "").string();
  const int fd = open(path.c_str(), O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  struct stat st {};
  ASSERT_EQ(fstat(fd, &st), 0);
  const std::string same = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino);
  const std::string other = std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino + 1);
  struct Case {
    std::optional<std::string> journal_stream;
    bool journal;
  } cases[] = {
      {std::nullopt, false}, {same, true}, {other, false}, {"garbage", false}, {same + "x", false}};
  for (const Case& c : cases) {
    const Getenv env = [&](const std::string& name) -> std::optional<std::string> {
      return name == "JOURNAL_STREAM" ? c.journal_stream : std::nullopt;
    };
    EXPECT_EQ(IsJournalStream(env, fd), c.journal) << c.journal_stream.value_or("(unset)");
  }
  close(fd);
  // "text" resolves by the journal flag, so both flag values are checked.
  EXPECT_EQ(*ParseLogFormat("text", true), LogFormat::kJournal);
  EXPECT_EQ(*ParseLogFormat("text", false), LogFormat::kPlain);
  EXPECT_EQ(*ParseLogFormat("json", true), LogFormat::kJson);
  // A Result converts to false when it holds an error.
  EXPECT_FALSE(ParseLogFormat("xml", false));
}

// The loop's info lines wait for the posted job; anything that must not wait writes them first.
TEST(Log, TheLoopsInfoLinesWaitForTheEndOfItsTurnAndNothingElseDoes) {
  std::vector<std::string> writes;
  std::vector<std::function<void()>> posted;
  LineWriter lines([&](std::string_view out) { writes.emplace_back(out); });

  // Before KeepOnThisThread there is no poster, so even this thread's info line is written at
  // once.
  lines.Add("before the loop\n", Level::kInfo);
  EXPECT_EQ(writes, std::vector<std::string>{"before the loop\n"});
  writes.clear();

  lines.KeepOnThisThread([&](std::function<void()> fn) { posted.push_back(std::move(fn)); });
  lines.Add("a\n", Level::kInfo);
  lines.Add("b\n", Level::kInfo);
  EXPECT_TRUE(writes.empty());
  // Two lines in one turn post a single job.
  ASSERT_EQ(posted.size(), 1u) << "one job per turn, not one per line";
  posted[0]();
  EXPECT_EQ(writes, std::vector<std::string>{"a\nb\n"});
  writes.clear();

  // A warning takes what waits with it, in order.
  lines.Add("c\n", Level::kInfo);
  lines.Add("w\n", Level::kWarning);
  EXPECT_EQ(writes, std::vector<std::string>{"c\nw\n"});
  writes.clear();

  // So does a line of another thread.
  lines.Add("d\n", Level::kInfo);
  // The other thread's id differs from loop_, so its line is not kept and it writes the waiting
  // "d" first.
  std::thread([&] { lines.Add("other\n", Level::kInfo); }).join();
  EXPECT_EQ(writes, std::vector<std::string>{"d\nother\n"});
  writes.clear();

  // A turn that logs a flood keeps a bounded amount.
  const std::string line(1000, 'x');
  // 200 lines of 1,001 bytes overflow kMaxKept. After 65 lines (65,065 bytes), the 66th would pass
  // 65,536, so it is appended and 66,066 bytes are written, under the bound of 65,536 + 1,001.
  for (int i = 0; i < 200; ++i) lines.Add(line + "\n", Level::kInfo);
  // Three writes of 66 lines each leave two lines kept, which Flush writes.
  lines.Flush();
  ASSERT_GT(writes.size(), 1u);
  for (const std::string& w : writes) EXPECT_LE(w.size(), 64u * 1024 + line.size() + 1);
  writes.clear();

  // The loop's end writes what waits; later lines go out at once.
  lines.Add("e\n", Level::kInfo);
  // StopKeeping writes "e", and with the poster gone "f" is written at once.
  lines.StopKeeping();
  lines.Add("f\n", Level::kInfo);
  EXPECT_EQ(writes, (std::vector<std::string>{"e\n", "f\n"}));
  // Every job posted during the test, those of the flood included, runs Flush on an empty buffer,
  // so the count stays at two.
  for (auto& job : posted) job();  // stale jobs write nothing twice
  EXPECT_EQ(writes.size(), 2u);
}

}  // namespace
}  // namespace tamrix::service::systemd
