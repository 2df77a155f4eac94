#include "platform/platform.h"

// Linux builds without libnetfilter_log have no scan source.
namespace vantrel::platform {

std::unique_ptr<ScanSource> start_scan_source(const std::vector<int>&, ScanSource::Sink, std::string& error) {
    error = "not available in this build (Linux with libnetfilter_log, or Windows)";
    return nullptr;
}

} // namespace vantrel::platform
