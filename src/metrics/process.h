// The standard process metrics (CPU time, resident and virtual memory, open and maximum
// file descriptors, start time) read from /proc at each scrape.
#pragma once

#include <string>

namespace tarnwick::metrics {

std::string processMetricsText();

}  // namespace tarnwick::metrics
