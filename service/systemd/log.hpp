#pragma once
// The shape of a log line: an RFC 3339 UTC time with milliseconds and a level; under the
// journal the priority prefix instead (the journal keeps its own time); or one JSON object.

#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>

#include "internal/errors.hpp"
#include "service/systemd/notify.hpp"

namespace tamrix::service::systemd {

/// How bad an event is.
enum class Level { kInfo, kWarning, kError };

/// "info", "warning", "error".
std::string_view LevelName(Level level);

/// The level of a log line by its text, so that the many places that log keep their words:
/// "warning: ..." is a warning, a failure of our own (a handler, a timer, the audit's writer,
/// sealing, reading the approvers) an error, the rest, refusals of callers among them, info.
Level LevelOf(std::string_view text);

/// How lines are written.
enum class LogFormat {
  kPlain,    ///< "2024-05-01T12:00:00.123Z info listening on ..."
  kJournal,  ///< "<6>listening on ...": journald adds time and unit itself
  kJson,     ///< {"time":"2024-05-01T12:00:00.123Z","level":"info","message":"..."}
};

/// kJson for "json", kPlain for "text" (or kJournal under the journal); an error for others.
Result<LogFormat> ParseLogFormat(std::string_view name, bool journal);

/// True when `fd` is the stream $JOURNAL_STREAM names ("DEVICE:INODE"), i.e. it goes to the
/// journal; a redirected stream of a unit's child is not.
bool IsJournalStream(const Getenv& env, int fd);

/// "2024-05-01T12:00:00.123Z".
std::string Rfc3339Millis(std::chrono::system_clock::time_point t);

/// One line in `format`, with its line feed. `text` is written as given: make it inert first.
std::string FormatLogLine(LogFormat format, Level level, std::chrono::system_clock::time_point t,
                          std::string_view text);

/// Writes formatted lines, and keeps the event loop's info lines for the end of the loop's turn:
/// a burst of calls then costs one write, not one each. The turn's end is a job posted to the
/// loop when its first kept line comes in, so a line waits behind the work already queued
/// there, no longer. Warnings and errors, the lines of every other thread, and a full buffer
/// write what waits first and then themselves at once, so the order of lines holds and a
/// failure's line is never held back; a crash loses at most the info lines of one turn, which
/// the audit records as well.
class LineWriter {
 public:
  using Write = std::function<void(std::string_view)>;
  using Post = std::function<void(std::function<void()>)>;

  /// `write` takes one or more whole lines; called under this writer's lock.
  explicit LineWriter(Write write) : write_(std::move(write)) {}
  LineWriter(const LineWriter&) = delete;
  LineWriter& operator=(const LineWriter&) = delete;
  ~LineWriter() { Flush(); }

  /// From now on the calling thread is the loop: its info lines wait for the job `post` runs.
  void KeepOnThisThread(Post post);
  /// Writes what waits; the loop's lines are written at once from now on.
  void StopKeeping();
  /// `line` (whole, with its line feed) at `level`, from any thread.
  void Add(std::string_view line, Level level);
  /// Writes what waits. Any thread.
  void Flush();

 private:
  // What waits stays under this, so that one turn of a flood keeps no more.
  static constexpr size_t kMaxKept = 64 * 1024;

  std::mutex mutex_;
  Write write_;
  Post post_;
  std::thread::id loop_;
  std::string kept_;
};

}  // namespace tamrix::service::systemd
