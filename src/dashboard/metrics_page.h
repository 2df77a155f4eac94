#pragma once

#include <string>

namespace vantrel::dashboard {

// The body of GET /metrics: every counter and gauge of the program in Prometheus' text
// format, with the figures read at the moment (uptime, resident memory, active blocks,
// build version).
std::string metrics_document();

} // namespace vantrel::dashboard
