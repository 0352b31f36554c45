#include "services/notify/notify.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <charconv>
#include <cstddef>
#include <cstdlib>

namespace services::notify {

std::string SocketName() {
  const char* v = std::getenv("NOTIFY_SOCKET");
  return v ? std::string(v) : std::string();
}

base::Error SendTo(std::string_view name, std::string_view state) {
  sockaddr_un sa{};
  sa.sun_family = AF_UNIX;
  if (name.empty() || name.size() >= sizeof sa.sun_path || (name[0] != '/' && name[0] != '@')) {
    return base::Error("notify: NOTIFY_SOCKET is not a socket path or an abstract name: " + std::string(name));
  }
  std::memcpy(sa.sun_path, name.data(), name.size());
  socklen_t len = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + name.size());
  if (name[0] == '@') {
    sa.sun_path[0] = '\0';  // abstract namespace: no terminating NUL counted
  } else {
    len += 1;
  }
  const int fd = ::socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return base::Error(std::string("notify: socket: ") + strerror(errno));
  const ssize_t n = ::sendto(fd, state.data(), state.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&sa), len);
  const int err = errno;
  ::close(fd);
  if (n < 0) return base::Error("notify: send to " + std::string(name) + ": " + strerror(err));
  return {};
}

base::Error Send(std::string_view state) {
  const std::string name = SocketName();
  if (name.empty()) return {};
  return SendTo(name, state);
}

std::chrono::microseconds WatchdogPeriod() {
  auto number = [](const char* v, long long& out) {
    if (v == nullptr || *v == '\0') return false;
    std::string_view s(v);
    auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
    return ec == std::errc() && p == s.data() + s.size() && out > 0;
  };
  long long usec = 0, pid = 0;
  if (!number(std::getenv("WATCHDOG_USEC"), usec)) return {};
  if (std::getenv("WATCHDOG_PID") != nullptr && (!number(std::getenv("WATCHDOG_PID"), pid) || pid != ::getpid())) {
    return {};
  }
  return std::chrono::microseconds(usec);
}

}  // namespace services::notify
