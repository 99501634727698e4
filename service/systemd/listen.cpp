/*
 * Reads $LISTEN_PID and $LISTEN_FDS through the given Getenv, and returns the descriptors passed
 * to this process, each marked close-on-exec. A missing variable or another process's pid gives an
 * empty list, not an error.
 */
#include "service/systemd/listen.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <string>

namespace tamrix::service::systemd {

Result<std::vector<int>> ListenFds(const Getenv& env, long pid) {
  const std::optional<std::string> for_pid = env("LISTEN_PID");
  const std::optional<std::string> count = env("LISTEN_FDS");
  if (!for_pid || !count || *for_pid != std::to_string(pid)) return std::vector<int>{};
  char* end = nullptr;
  errno = 0;
  // Checking errno, the end pointer and the range refuses empty text, trailing text and negatives:
  // "2x" stops at 'x', and "-1" parses but fails n < 0.
  const long n = std::strtol(count->c_str(), &end, 10);
  if (errno != 0 || end == count->c_str() || *end != '\0' || n < 0 || n > 1024)
    return Error("LISTEN_FDS " + *count + ": not a count of descriptors");
  std::vector<int> fds;
  for (int fd = kListenFdsStart; fd < kListenFdsStart + n; ++fd) {
    const int flags = fcntl(fd, F_GETFD);
    // A descriptor fcntl cannot query fails the whole call, so no partial list is returned.
    if (flags < 0)
      return Error("LISTEN_FDS: descriptor " + std::to_string(fd) + ": " + errnoReason(errno));
    fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    fds.push_back(fd);
  }
  return fds;
}

}  // namespace tamrix::service::systemd
