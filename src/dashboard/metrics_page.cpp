#include "dashboard/metrics_page.h"

#include "core/block_list.h"
#include "core/metrics.h"
#include "platform/platform.h"

#include <chrono>

namespace vantrel::dashboard {

std::string metrics_document() {
    auto samples = metrics::snapshot();
    samples.push_back({"vantrel_build_info", {{"version", HONEYPOT_VERSION}}, 1});
    samples.push_back({"vantrel_uptime_seconds", {}, metrics::uptime_seconds()});
    if (const auto rss = platform::resident_memory_bytes()) {
        samples.push_back({"vantrel_process_resident_memory_bytes", {}, static_cast<double>(*rss)});
    }
    // The block list is what stands in the firewall: its entries not yet expired.
    if (const auto list = read_block_list(BLOCK_LIST_FILE()); list.ok()) {
        const auto now = std::chrono::system_clock::now();
        double active = 0;
        for (const auto& entry : list.value->entries) active += entry.expired_at(now) ? 0 : 1;
        samples.push_back({"vantrel_blocks_active", {}, active});
    }
    // Families that have not happened yet still show, at zero, so a rate() has a start.
    for (const char* name : {"vantrel_connections_open", "vantrel_geolocation_lookups_total",
                             "vantrel_geolocation_cache_hits_total", "vantrel_webhook_alerts_given_up_total"}) {
        if (metrics::value(name) == 0) {
            bool present = false;
            for (const auto& s : samples) present = present || s.name == name;
            if (!present) samples.push_back({name, {}, 0});
        }
    }
    return metrics::render_prometheus(samples);
}

} // namespace vantrel::dashboard
