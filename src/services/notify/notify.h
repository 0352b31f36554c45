// systemd's notify protocol: one datagram of "KEY=VALUE" lines to the
// AF_UNIX socket named by $NOTIFY_SOCKET (a path, or an abstract name written
// with a leading '@'). A few lines of our own instead of libsystemd, which
// would map its compression and crypto libraries into a process that stays
// near 8 MB. Outside systemd the variable is unset and nothing is sent.
#pragma once

#include <chrono>
#include <string>
#include <string_view>

#include "base/error.h"

namespace services::notify {

// $NOTIFY_SOCKET, or empty.
std::string SocketName();
// Sends `state` (e.g. "READY=1\nSTATUS=...") to the socket `name`.
base::Error SendTo(std::string_view name, std::string_view state);
// Sends `state` to $NOTIFY_SOCKET; without it, does nothing.
base::Error Send(std::string_view state);
// The watchdog period systemd asks for ($WATCHDOG_USEC, when $WATCHDOG_PID
// is unset or names this process); zero when there is no watchdog.
std::chrono::microseconds WatchdogPeriod();

}  // namespace services::notify
