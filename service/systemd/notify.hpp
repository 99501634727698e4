#pragma once
// Messages to the service manager over $NOTIFY_SOCKET: the datagram protocol of sd_notify,
// written here in a few lines instead of linking libsystemd for it.

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "internal/errors.hpp"

namespace tamrix::service::systemd {

/// Reads one environment variable; nullopt when unset.
using Getenv = std::function<std::optional<std::string>(const std::string& name)>;

/// The process's own environment.
Getenv ProcessGetenv();

/// Sends newline-separated assignments ("READY=1\nSTATUS=serving") to the socket named by
/// $NOTIFY_SOCKET: a path, or with a leading '@' a name in the abstract namespace. Without
/// the variable nothing is sent and nothing is wrong. Errors name the socket.
Error Notify(std::string_view message, const Getenv& env = ProcessGetenv());

/// "RELOADING=1" with the MONOTONIC_USEC the manager matches a reload by.
std::string ReloadingMessage(std::chrono::steady_clock::time_point now);

/// How often to send WATCHDOG=1: half of $WATCHDOG_USEC, when that is set for this process
/// ($WATCHDOG_PID unset or ours); nullopt when no watchdog is asked for.
std::optional<std::chrono::milliseconds> WatchdogInterval(const Getenv& env, long pid);

}  // namespace tamrix::service::systemd
