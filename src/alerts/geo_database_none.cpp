#include "alerts/geo_database.h"

#include <atomic>
#include <cstdio>

namespace vantrel {

// This build was made without libmaxminddb: the settings may name databases, but the
// alerts then keep to the online service's rules and the operator is told once.
struct GeoDatabaseFile::Handle {};

bool geo_databases_supported() {
    return false;
}

GeoDatabaseFile::~GeoDatabaseFile() = default;

std::shared_ptr<GeoDatabaseFile::Handle> GeoDatabaseFile::current() {
    return nullptr;
}

std::uint64_t GeoDatabaseFile::generation() {
    return 0;
}

GeoDatabaseAnswer GeoDatabaseFile::lookup(const IpAddress&, Members) {
    return {};
}

GeoDatabaseAnswer GeoDatabaseFile::lookup(std::string_view, Members) {
    static std::atomic<bool> said{false};
    if (!said.exchange(true))
        std::fprintf(stderr, "HoneypotVantrel: this build reads no geolocation databases; %s is not used\n",
                     file.string().c_str());
    return {};
}

} // namespace vantrel
