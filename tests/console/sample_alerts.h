#pragma once

#include "core/alert_record.h"

#include <cstdint>
#include <vector>

namespace vantrel::test {

// A plausible day of alerts, oldest first: scans and brute force from outside sources (blocked,
// with a located network), internal test hits, manual blocks and simulator runs.
std::vector<AlertRecord> sample_day(std::size_t count, std::uint32_t seed = 2025);

} // namespace vantrel::test
