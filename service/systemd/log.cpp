/*
 * Turns log text into finished lines. LevelOf ranks a message by its wording, ParseLogFormat and
 * IsJournalStream choose the shape, and FormatLogLine renders it with Rfc3339Millis for the time.
 * LineWriter batches the event loop's info lines under one mutex and writes them from a job posted
 * to the loop. Any other line first writes whatever waits, so lines keep their order.
 */
#include "service/systemd/log.hpp"

#include <sys/stat.h>
#include <time.h>

#include <array>
#include <cstdio>
#include <nlohmann/json.hpp>

namespace tamrix::service::systemd {

namespace {

// One classification rule: a fixed text matched either as a prefix or anywhere in the line, and
// the level that match gives.
struct Rule {
  enum Where { kStart, kAnywhere } where;
  std::string_view text;
  Level level;
};

// First match wins. A caller's failure (a TLS handshake, a refused create) is the caller's
// business and stays info; what fails in the service itself is an error.
constexpr std::array kRules = {
    Rule{Rule::kStart, "warning: ", Level::kWarning},
    Rule{Rule::kStart, "WARNING: ", Level::kWarning},
    Rule{Rule::kStart, "nothing to serve", Level::kWarning},
    Rule{Rule::kStart, "closed connection from ", Level::kInfo},
    Rule{Rule::kStart, "refused ", Level::kInfo},
    Rule{Rule::kStart, "audit: writing again", Level::kInfo},
    Rule{Rule::kStart, "audit: ", Level::kError},
    Rule{Rule::kAnywhere, " failed", Level::kError},
    Rule{Rule::kAnywhere, "could not be read", Level::kError},
    Rule{Rule::kAnywhere, "not written", Level::kError},
};

}  // namespace

std::string_view LevelName(Level level) {
  switch (level) {
    case Level::kInfo:
      return "info";
    case Level::kWarning:
      return "warning";
    case Level::kError:
      return "error";
  }
  // Reached only for a value outside the enum, such as one cast from an integer; it falls back to
  // info.
  return "info";
}

// Walks kRules in order. "audit: writing again" comes before "audit: ", so that recovery line
// stays info. The prefix rules come before the substring ones, so "closed connection from ...: tls
// handshake failed" is info despite containing " failed".
Level LevelOf(std::string_view text) {
  for (const Rule& r : kRules) {
    // substr(0, n) clamps on a text shorter than the rule, so a short text simply compares
    // unequal.
    const bool hit = r.where == Rule::kStart ? text.substr(0, r.text.size()) == r.text
                                             : text.find(r.text) != std::string_view::npos;
    if (hit) return r.level;
  }
  return Level::kInfo;
}

Result<LogFormat> ParseLogFormat(std::string_view name, bool journal) {
  if (name == "json") return LogFormat::kJson;
  // An empty name is the default and behaves like "text".
  if (name == "text" || name.empty()) return journal ? LogFormat::kJournal : LogFormat::kPlain;
  return Error("--log-format: \"" + std::string(name) + "\" is neither text nor json");
}

bool IsJournalStream(const Getenv& env, int fd) {
  const std::optional<std::string> stream = env("JOURNAL_STREAM");
  if (!stream) return false;
  struct stat st {};
  if (fstat(fd, &st) != 0) return false;
  unsigned long long dev = 0, ino = 0;
  char extra = 0;
  // sscanf returns exactly 2 only for a bare "DEV:INO". Trailing characters fill %c and give 3, as
  // "12:34x" does, and "garbage" gives 0.
  if (std::sscanf(stream->c_str(), "%llu:%llu%c", &dev, &ino, &extra) != 2) return false;
  return dev == static_cast<unsigned long long>(st.st_dev) &&
         ino == static_cast<unsigned long long>(st.st_ino);
}

std::string Rfc3339Millis(std::chrono::system_clock::time_point t) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch());
  const time_t seconds = static_cast<time_t>(ms.count() / 1000);
  // For example, 1500 ms splits into 1 second for gmtime_r, which works in UTC, and 500 millis
  // appended after strftime's text.
  long millis = static_cast<long>(ms.count() % 1000);
  struct tm tm {};
  gmtime_r(&seconds, &tm);
  char buf[40];
  // n is where strftime's text ends, and the ".mmmZ" suffix is written from there into the rest of
  // buf.
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::snprintf(buf + n, sizeof buf - n, ".%03ldZ", millis < 0 ? 0 : millis);
  return buf;
}

std::string FormatLogLine(LogFormat format, Level level, std::chrono::system_clock::time_point t,
                          std::string_view text) {
  switch (format) {
    case LogFormat::kJournal: {
      // sd-daemon(3)'s prefixes: info 6, warning 4, error 3.
      const char* prefix = level == Level::kError     ? "<3>"
                           : level == Level::kWarning ? "<4>"
                                                      : "<6>";
      return prefix + std::string(text) + "\n";
    }
    case LogFormat::kJson: {
      // ordered_json keeps time, level and message in insertion order, and callers compare that
      // order byte for byte.
      nlohmann::ordered_json line = {
          {"time", Rfc3339Millis(t)}, {"level", LevelName(level)}, {"message", text}};
      // An indent of -1 gives one compact line, and false keeps UTF-8 unescaped. replace swaps
      // invalid UTF-8 bytes for U+FFFD instead of throwing. Control characters are escaped, so the
      // appended line feed is the only one.
      return line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
    }
    case LogFormat::kPlain:
      break;
  }
  return Rfc3339Millis(t) + " " + std::string(LevelName(level)) + " " + std::string(text) + "\n";
}

// Records the loop's thread id and its poster under the lock, and Add compares each caller's
// thread with loop_.
void LineWriter::KeepOnThisThread(Post post) {
  std::lock_guard<std::mutex> lock(mutex_);
  post_ = std::move(post);
  loop_ = std::this_thread::get_id();
}

void LineWriter::StopKeeping() {
  std::lock_guard<std::mutex> lock(mutex_);
  post_ = nullptr;
  loop_ = std::thread::id();
  // Writes what waits before dropping the loop. A Flush job already posted then finds kept_ empty
  // and writes nothing.
  if (!kept_.empty()) write_(kept_);
  kept_.clear();
}

void LineWriter::Add(std::string_view line, Level level) {
  std::lock_guard<std::mutex> lock(mutex_);
  // Keeping needs all four conditions: a poster, info level, the loop thread, and room under
  // kMaxKept. For example, with 64,064 bytes kept, a 1,001-byte line fits (65,065), but at 65,065
  // the next one does not.
  const bool keep = post_ && level == Level::kInfo && std::this_thread::get_id() == loop_ &&
                    kept_.size() + line.size() <= kMaxKept;
  if (keep) {
    const bool first = kept_.empty();
    kept_.append(line);
    // Only the first kept line of a turn posts a job, and later lines ride on it. The job captures
    // this, so the writer must outlive any job still queued on the loop.
    if (first) post_([this] { Flush(); });
    return;
  }
  // With nothing waiting the line goes out alone. Otherwise it is appended, so the kept lines
  // precede it in one write.
  if (kept_.empty()) return write_(line);
  kept_.append(line);
  write_(kept_);
  kept_.clear();
}

void LineWriter::Flush() {
  std::lock_guard<std::mutex> lock(mutex_);
  // Runs from the posted job, from any thread and from the destructor. An empty buffer means an
  // earlier write already took the lines.
  if (kept_.empty()) return;
  write_(kept_);
  kept_.clear();
}

}  // namespace tamrix::service::systemd
