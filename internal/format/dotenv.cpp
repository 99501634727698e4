// The .env rendering and the .env file.

#include <fcntl.h>
#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "internal/format/format.hpp"
#include "internal/format/internal.hpp"

namespace tamrix::format {

namespace {

constexpr std::string_view kDotEnvTriggers = "\t\n\r \"#$'";

std::size_t dotEnvSize(std::string_view value) {
  if (!needsDotEnvQuoting(value)) return value.size();
  auto escaped = std::count_if(value.begin(), value.end(), [](char c) {
    return c == '\\' || c == '"' || c == '\n' || c == '\r';
  });
  return value.size() + static_cast<std::size_t>(escaped) + 2;
}

void dotEnvAppend(std::string& out, std::string_view value) {
  if (!needsDotEnvQuoting(value)) {
    out += value;
    return;
  }
  // One pass gives the same text as replacing \, ", LF and CR in turn: no replacement
  // produces a character that a later one would touch again.
  out += '"';
  for (std::size_t start = 0;;) {
    std::size_t pos = value.find_first_of("\\\"\n\r", start);
    out += value.substr(start, pos - start);
    if (pos == std::string_view::npos) break;
    out += '\\';
    switch (value[pos]) {
      case '\n':
        out += 'n';
        break;
      case '\r':
        out += 'r';
        break;
      default:
        out += value[pos];
        break;
    }
    start = pos + 1;
  }
  out += '"';
}

constexpr Quoting kDotEnv{dotEnvSize, dotEnvAppend};

Error stepError(const char* step, const std::string& path, int err) {
  return Error::Wrap("write .env file",
                     Error(std::string(step) + " " + path + ": " + errnoReason(err)));
}

Error writeAll(const std::string& path, std::string_view data) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return stepError("open", path, errno);

  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      ::close(fd);
      return stepError("write", path, err);
    }
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  // close is not retried: on Linux the descriptor is gone even when it reports an error.
  if (::close(fd) != 0) return stepError("close", path, errno);
  return Error();
}

}  // namespace

bool needsDotEnvQuoting(std::string_view value) {
  return value.find_first_of(kDotEnvTriggers) != std::string_view::npos;
}

std::string quoteDotEnv(std::string_view value) { return quoteWith(kDotEnv, value); }

std::string FormatDotEnv(const VariableSet& vars) { return render(vars, "", "=", kDotEnv, false); }

Error WriteDotEnv(const std::string& path, const VariableSet& vars) {
  std::string text = FormatDotEnv(vars);
  Error err = writeAll(path, text);
  WipeString(text);  // it holds the values
  return err;
}

}  // namespace tamrix::format
