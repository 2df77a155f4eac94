#include "alerts/geolocation.h"
#include "core/metrics.h"

#include "core/settings.h"
#include "core/text_util.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

#include <optional>

namespace vantrel {

using namespace std::chrono_literals;

namespace {

std::optional<GeoInfo> parse_geo_object(std::string_view body) {
    GeoInfo info;
    const auto doc = nlohmann::json::parse(utf8_replace_invalid(body), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    auto take = [&doc](const char* key, std::string& out) {
        const auto it = doc.find(key);
        if (it != doc.end() && it->is_string())
            out = it->get<std::string>();
    };
    take("country", info.country);
    take("city", info.city);
    take("isp", info.isp);
    return info;
}

} // namespace

GeoInfo parse_geo_answer(std::string_view body) {
    return parse_geo_object(body).value_or(GeoInfo{});
}

std::string geo_lookup_url(std::string_view base, std::string_view address) {
    std::string url(base);
    if (!url.empty() && url.back() == '/')
        url.pop_back();
    // ":" stays for IPv6 literals; a segment of dots alone would be resolved as "." or
    // "..", so its dots are escaped too.
    std::string segment = net::percent_encode(address, ":");
    if (!segment.empty() && segment.find_first_not_of('.') == std::string::npos) {
        std::string dots;
        for (std::size_t i = 0; i < segment.size(); ++i)
            dots += "%2E";
        segment = dots;
    }
    url += "/json/";
    url += segment;
    url += "?fields=country,city,isp";
    return url;
}

GeoLocator::GeoLocator(std::size_t capacity, SteadyClock clock)
    : capacity(capacity), now(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

GeoInfo GeoLocator::lookup(std::string_view address, const std::function<bool()>& cancelled) {
    const std::string key(address);
    {
        std::lock_guard lock(mutex);
        if (const auto it = cache.find(key); it != cache.end()) {
            if (!it->second.failed || now() - it->second.failed_at < FAILED_LOOKUP_TTL) {
                metrics::count("vantrel_geolocation_cache_hits_total");
                return it->second.info;
            }
        }
    }

    net::HttpRequest request;
    request.url = geo_lookup_url(setting_text(load_config(), "geo_api_base").value_or(DEFAULT_GEO_API_BASE), address);
    request.connect_timeout = 3000ms;
    request.read_timeout = 3000ms;
    request.follow_redirects = true;
    request.path_as_is = true;
    request.max_body = 64 * 1024;
    request.cancelled = cancelled;
    metrics::count("vantrel_geolocation_lookups_total");
    const auto response = net::http_request(request);
    // A 200 that is no answer of the service counts as a failure too.
    const auto parsed =
        response.ok && response.status == 200 ? parse_geo_object(response.body) : std::optional<GeoInfo>{};
    // A lookup cut short because the watcher is stopping says nothing about the service.
    if (!parsed && cancelled && cancelled())
        return {};
    Entry entry;
    if (parsed) {
        entry.info = *parsed;
    } else {
        entry.failed = true;
        entry.failed_at = now();
    }
    const GeoInfo info = entry.info;
    remember(key, std::move(entry));
    return info;
}

void GeoLocator::remember(const std::string& key, Entry entry) {
    std::lock_guard lock(mutex);
    if (capacity == 0)
        return;
    const auto [it, inserted] = cache.insert_or_assign(key, std::move(entry));
    if (!inserted)
        return; // a failure that expired, asked again: the address keeps its place
    order.push_back(key);
    if (order.size() > capacity) {
        cache.erase(order.front());
        order.pop_front();
    }
}

std::size_t GeoLocator::cached() const {
    std::lock_guard lock(mutex);
    return cache.size();
}

} // namespace vantrel
