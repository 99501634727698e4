#pragma once
// The shape of a log line: an RFC 3339 UTC time with milliseconds and a level; under the
// journal the priority prefix instead (the journal keeps its own time); or one JSON object.

#include <chrono>
#include <string>
#include <string_view>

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

}  // namespace tamrix::service::systemd
