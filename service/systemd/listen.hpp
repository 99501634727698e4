#pragma once
// Sockets the service manager opened and passed at start ($LISTEN_FDS, $LISTEN_PID).

#include <vector>

#include "internal/errors.hpp"
#include "service/systemd/notify.hpp"

namespace tamrix::service::systemd {

/// The first passed descriptor.
inline constexpr int kListenFdsStart = 3;

/// The descriptors passed to this process (`pid`): 3, 4, ... as many as $LISTEN_FDS says,
/// when $LISTEN_PID names `pid`; none otherwise. Each is marked close-on-exec, so that no
/// child inherits it. An unreadable count is an error.
Result<std::vector<int>> ListenFds(const Getenv& env, long pid);

}  // namespace tamrix::service::systemd
