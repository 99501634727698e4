#pragma once
// Test support: temporary directories, running a program with captured streams, and the
// locations of the build and source trees.

#include <array>
#include <chrono>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tamrix::test {

/// A fresh directory under $TMPDIR, removed with everything in it on destruction.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::filesystem::path& path() const { return path_; }
  /// Writes `content` to `name` inside the directory and returns its path.
  std::filesystem::path Write(const std::string& name, const std::string& content) const;

 private:
  std::filesystem::path path_;
};

/// Reads a whole file; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

/// What a finished program left behind.
struct RunResult {
  std::string out;
  std::string err;
  int status = -1;  ///< exit status, or -1 when killed by a signal
  int signal = 0;   ///< the signal that ended it, or 0
  bool timed_out = false;
};

/// How to run a program.
struct RunOptions {
  std::string input;                                      ///< written to its standard input
  std::map<std::string, std::optional<std::string>> env;  ///< set (value) or unset (nullopt)
  std::optional<std::filesystem::path> cwd;
  std::chrono::milliseconds timeout{30000};  ///< killed (SIGKILL) past this
};

/// Runs argv[0] (searched on PATH when it has no slash) and collects both streams.
RunResult Run(const std::vector<std::string>& argv, const RunOptions& options = {});

/// The build tree of the test run (from TAMRIX_BINARY_DIR, set by CTest).
std::filesystem::path BinaryDir();
/// The source tree (from TAMRIX_SOURCE_DIR, set by CTest).
std::filesystem::path SourceDir();
/// The built tamrix executable.
std::filesystem::path TamrixBinary();
/// A listening TCP socket on 127.0.0.1 at a free port, written to `*port`; throws on failure.
int ListenOnLoopback(int* port);

/// A blocking TCP connection to a loopback address, for tests that need the exact bytes on
/// the wire (pipelining, dripping, malformed requests).
class RawConnection {
 public:
  /// Connects to `host` (a numeric address) at `port`, from `source` when given (another
  /// loopback address such as 127.0.0.2 stands for another client); throws on failure.
  explicit RawConnection(int port, const std::string& host = "127.0.0.1",
                         const std::string& source = "");
  ~RawConnection();
  RawConnection(const RawConnection&) = delete;
  RawConnection& operator=(const RawConnection&) = delete;
  /// Writes all of `bytes`; false when the peer is gone.
  bool Send(std::string_view bytes);
  /// Reads and appends to `*got` until `done(*got)`, the peer's end of stream, or `timeout`.
  /// Returns `done(*got)`.
  bool ReadUntil(std::string* got, const std::function<bool(std::string_view)>& done,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// Reads until the peer closes (or `timeout`) and returns everything read.
  std::string ReadToEnd(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  /// True once a read met the peer's end of stream or a reset.
  bool closed() const { return closed_; }

 private:
  int fd_ = -1;
  bool closed_ = false;
};

/// `s` with control characters, backslashes and non-ASCII bytes as \\xNN, for messages.
std::string Visible(std::string_view s);
/// True when `program` is found on PATH.
bool HaveProgram(const std::string& program);
/// True in CI (CI=true), where a missing test peer fails a test instead of skipping it.
bool InCI();

/// True in a build under AddressSanitizer: mlock is a no-op there and every allocation costs
/// several times its size, so lock and memory checks hold for the normal build only.
#if defined(__SANITIZE_ADDRESS__)
inline constexpr bool kSanitized = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
inline constexpr bool kSanitized = true;
#else
inline constexpr bool kSanitized = false;
#endif
#else
inline constexpr bool kSanitized = false;
#endif

/// `plaintext` sealed to a base64 public key, in base64: a box as a service delivers it.
std::string Seal(std::string_view pubkey_base64, std::string_view plaintext);

/// The first group of `pattern` in `text` (a page's form token, a link), "" when it does not
/// match.
std::string FirstGroup(const std::string& text, const std::string& pattern);
/// The `name=value` part of a Set-Cookie value, as a browser sends it back.
std::string CookiePair(std::string_view set_cookie);

/// A client's one-run X25519 key pair, to open what a service seals.
class ClientKey {
 public:
  ClientKey();
  /// The public key in base64, as a client sends it.
  std::string Base64() const;
  /// The plaintext of a base64 sealed box, or "(bad base64)" / "(does not open)".
  std::string Open(const std::string& box_base64) const;

  std::array<unsigned char, 32> pk{};

 private:
  std::array<unsigned char, 32> sk_{};
};

}  // namespace tamrix::test

/// Skips the current test with `reason`, except in CI (CI=true), where every peer program
/// must be there and the test fails instead.
#define TAMRIX_SKIP_UNLESS_CI(reason)                                             \
  do {                                                                            \
    if (::tamrix::test::InCI()) FAIL() << (reason) << " (required with CI=true)"; \
    GTEST_SKIP() << (reason);                                                     \
  } while (0)

/// Skips (fails in CI) the current test when `program` is not on PATH.
#define TAMRIX_REQUIRE_PROGRAM(program)                                  \
  do {                                                                   \
    if (!::tamrix::test::HaveProgram(program))                           \
      TAMRIX_SKIP_UNLESS_CI(std::string(program) + " is not installed"); \
  } while (0)
