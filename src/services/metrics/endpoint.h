// The opt-in /metrics endpoint: the counters in the Prometheus text format
// over HTTP, on its own thread. Nothing listens unless it is started.
#pragma once

#include <string>

#include "base/error.h"
#include "base/result.h"

namespace services::metrics {

// Listens on `addr` ("host:port", "[v6]:port"; port 0 picks a free one) and
// serves GET /metrics from a thread "metrics". Returns the bound port, or why
// it could not listen.
base::Result<int> Serve(const std::string& addr);

}  // namespace services::metrics
