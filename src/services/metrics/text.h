// The counters in the Prometheus text exposition format (version 0.0.4).
#pragma once

#include <string>

#include "services/metrics/counters.h"

namespace services::metrics {

std::string Text(const Counters& c);

}  // namespace services::metrics
