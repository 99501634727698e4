#pragma once
// Output streams that the flow and the prompt write to. Writes are unbuffered and their
// errors are ignored, so that what goes to standard output and standard error keeps the
// order a person sees on one terminal.

#include <cerrno>
#include <string>
#include <string_view>

#include <unistd.h>

namespace tamrix {

/// Where output goes.
class Stream {
 public:
  virtual ~Stream() = default;
  /// Writes all of `data`, or as much as the stream takes; errors are ignored.
  virtual void Write(std::string_view data) = 0;
};

/// A file descriptor, written with write(2) and no buffering.
class FdStream final : public Stream {
 public:
  explicit FdStream(int fd) : fd_(fd) {}
  void Write(std::string_view data) override {
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;  // a closed pipe, a full disk: ignored
      data.remove_prefix(static_cast<size_t>(n));
    }
  }

 private:
  int fd_;
};

/// Collects what is written, for tests.
class StringStream final : public Stream {
 public:
  void Write(std::string_view data) override { data_.append(data); }
  const std::string& str() const { return data_; }

 private:
  std::string data_;
};

}  // namespace tamrix
