#include "platform/platform.h"

// Builds without a scan source: Windows (its firewall log is not read yet) and Linux
// without libnetfilter_log.
namespace vantrel::platform {

std::unique_ptr<ScanSource> start_scan_source(const std::vector<int>&, ScanSource::Sink, std::string& error) {
    error = "not available in this build (Linux with libnetfilter_log only)";
    return nullptr;
}

} // namespace vantrel::platform
