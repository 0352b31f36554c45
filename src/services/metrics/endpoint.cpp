#include "services/metrics/endpoint.h"

#include <sys/socket.h>

#include <charconv>
#include <system_error>
#include <thread>

#include "base/thread_name.h"
#include "services/metrics/counters.h"
#include "services/metrics/text.h"

#ifdef CG_HAVE_HTTPLIB
#include <httplib.h>
#endif

namespace services::metrics {

namespace {

struct HostPort {
  std::string host;
  int port = -1;
};

base::Result<HostPort> split(const std::string& addr) {
  const auto bad = [&](const char* why) { return base::Error("METRICS_ADDR " + addr + ": " + why); };
  const size_t colon = addr.rfind(':');
  if (colon == std::string::npos) return bad("missing port (write host:port, e.g. 127.0.0.1:9464)");
  std::string host = addr.substr(0, colon);
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') {
    host = host.substr(1, host.size() - 2);
  } else if (host.find(':') != std::string::npos) {
    return bad("an IPv6 address goes in brackets, e.g. [::1]:9464");
  }
  if (host.empty()) return bad("missing host (write host:port, e.g. 127.0.0.1:9464)");
  const std::string_view p(addr.data() + colon + 1, addr.size() - colon - 1);
  int port = -1;
  auto [end, ec] = std::from_chars(p.data(), p.data() + p.size(), port);
  if (p.empty() || ec != std::errc() || end != p.data() + p.size() || port < 0 || port > 65535) {
    return bad("the port is not a number from 0 to 65535");
  }
  return HostPort{std::move(host), port};
}

}  // namespace

base::Result<int> Serve(const std::string& addr) {
  auto hp = split(addr);
  if (!hp) return hp.error();
#ifdef CG_HAVE_HTTPLIB
  // Lives as long as the process.
  auto* server = new httplib::Server;
  server->new_task_queue = [] { return new httplib::ThreadPool(1); };
  // The library's default adds SO_REUSEPORT, which would let a second
  // process share the port unnoticed: keep SO_REUSEADDR only.
  server->set_socket_options([](socket_t sock) {
    int yes = 1;
    ::setsockopt(sock, SOL_SOCKET, SO_REUSEADDR, &yes, sizeof yes);
  });
  server->Get("/metrics", [](const httplib::Request&, httplib::Response& res) {
    res.set_content(Text(counters), "text/plain; version=0.0.4; charset=utf-8");
  });
  int port = hp->port;
  if (port == 0) {
    port = server->bind_to_any_port(hp->host);
  } else if (!server->bind_to_port(hp->host, port)) {
    port = -1;
  }
  if (port < 0) {
    delete server;
    return base::Error("METRICS_ADDR " + addr + ": cannot listen there (address in use or not local?)");
  }
  try {
    std::thread([server] {
      base::nameThread("metrics");
      server->listen_after_bind();
    }).detach();
  } catch (const std::system_error& e) {
    delete server;
    return base::Error(std::string("METRICS_ADDR: cannot start the metrics thread: ") + e.what());
  }
  return port;
#else
  return base::Error("METRICS_ADDR " + addr + ": this build has no metrics endpoint (scripts/install-deps.sh fetches cpp-httplib)");
#endif
}

}  // namespace services::metrics
