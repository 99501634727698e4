/*
 * Implements the sending side of the service manager's notification protocol and its environment
 * handshakes. Every function reads its variables through a Getenv, so callers can inject them
 * instead of using the process environment. Notify opens a datagram socket per message, sends once
 * and closes it. ReloadingMessage and WatchdogInterval only compute values for callers to send or
 * schedule.
 */
#include "service/systemd/notify.hpp"

#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tamrix::service::systemd {

Getenv ProcessGetenv() {
  return [](const std::string& name) -> std::optional<std::string> {
    const char* v = std::getenv(name.c_str());
    if (!v) return std::nullopt;
    return std::string(v);
  };
}

Error Notify(std::string_view message, const Getenv& env) {
  const std::optional<std::string> socket_name = env("NOTIFY_SOCKET");
  // An unset or empty NOTIFY_SOCKET means there is no manager to tell, and an empty Error means
  // success.
  if (!socket_name || socket_name->empty()) return Error();
  const std::string& name = *socket_name;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (name[0] != '/' && name[0] != '@')
    return Error("NOTIFY_SOCKET " + name + ": neither a path nor an abstract name");
  // The >= leaves one byte of sun_path for a path's terminating NUL, which the {} initialisation
  // already zeroed.
  if (name.size() >= sizeof addr.sun_path) return Error("NOTIFY_SOCKET " + name + ": too long");
  std::memcpy(addr.sun_path, name.data(), name.size());
  // An abstract name starts with a NUL byte and is exactly as long as given.
  if (name[0] == '@') addr.sun_path[0] = '\0';
  // A path's length counts its NUL. An abstract name's length is exactly its bytes, with the '@'
  // turned into the leading NUL.
  const socklen_t length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size() +
                                                  (name[0] == '/' ? 1 : 0));
  const int fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return Error("NOTIFY_SOCKET " + name + ": " + errnoReason(errno));
  // MSG_NOSIGNAL keeps a failed send from raising SIGPIPE.
  const ssize_t sent = sendto(fd, message.data(), message.size(), MSG_NOSIGNAL,
                              reinterpret_cast<const sockaddr*>(&addr), length);
  // errno is saved before close, which may overwrite it.
  const int err = errno;
  close(fd);
  if (sent < 0) return Error("NOTIFY_SOCKET " + name + ": " + errnoReason(err));
  return Error();
}

std::string ReloadingMessage(std::chrono::steady_clock::time_point now) {
  // The manager compares this with its own CLOCK_MONOTONIC, which steady_clock is on Linux.
  const auto usec =
      std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count();
  return "RELOADING=1\nMONOTONIC_USEC=" + std::to_string(usec);
}

std::optional<std::chrono::milliseconds> WatchdogInterval(const Getenv& env, long pid) {
  const std::optional<std::string> usec = env("WATCHDOG_USEC");
  if (!usec || usec->empty()) return std::nullopt;
  // An empty WATCHDOG_PID counts as unset; any other pid than ours means the watchdog is not for
  // us.
  if (const std::optional<std::string> for_pid = env("WATCHDOG_PID");
      for_pid && !for_pid->empty() && *for_pid != std::to_string(pid))
    return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const unsigned long long value = std::strtoull(usec->c_str(), &end, 10);
  // Refuses non-numbers, trailing text and zero: "soon" stops at once.
  if (errno != 0 || end == usec->c_str() || *end != '\0' || value == 0) return std::nullopt;
  // Half the period, as the manager recommends, so that one late tick does not count.
  return std::chrono::milliseconds(std::max<unsigned long long>(1, value / 2000));
}

}  // namespace tamrix::service::systemd
