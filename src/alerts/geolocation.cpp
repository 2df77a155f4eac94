#include "alerts/geolocation.h"
#include "core/metrics.h"

#include "core/settings.h"
#include "core/text_util.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

#include <cstdio>
#include <optional>
#include <set>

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

// One stderr line per distinct bad value: the settings are read again every second.
void report_bad_setting_once(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    if (said.insert(line).second)
        std::fprintf(stderr, "HoneypotVantrel: %s\n", line.c_str());
}

std::vector<std::filesystem::path> database_files(const nlohmann::ordered_json& settings, const char* key) {
    std::vector<std::filesystem::path> files;
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null())
        return files;
    const auto bad = [&] {
        report_bad_setting_once(std::string("settings: ") + key + " " + it->dump() +
                                " is neither the path of an .mmdb file nor a list of them; not used");
        files.clear();
        return files;
    };
    if (it->is_string()) {
        if (!it->get<std::string>().empty())
            files.push_back(std::filesystem::u8path(it->get<std::string>()));
        return files;
    }
    if (!it->is_array())
        return bad();
    for (const auto& item : *it) {
        if (!item.is_string() || item.get<std::string>().empty())
            return bad();
        files.push_back(std::filesystem::u8path(item.get<std::string>()));
    }
    return files;
}

} // namespace

GeoSources geo_sources_setting(const nlohmann::ordered_json& settings) {
    GeoSources sources;
    if (!settings.is_object())
        return sources;
    sources.city_files = database_files(settings, "geo_database");
    sources.asn_files = database_files(settings, "asn_database");
    if (const auto it = settings.find("geo_online_fallback"); it != settings.end() && !it->is_null()) {
        if (it->is_boolean())
            sources.online_fallback = it->get<bool>();
        else
            report_bad_setting_once("settings: geo_online_fallback " + it->dump() +
                                    " is not true or false; false is used");
    }
    return sources;
}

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

GeoLocator::GeoLocator(std::size_t capacity, SteadyClock clock, std::chrono::milliseconds settings_recheck)
    : capacity(capacity), now(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      settings_recheck(settings_recheck), databases(settings_recheck) {}

GeoSources GeoLocator::current_sources() {
    // The settings file is read at most once per recheck: a lookup per line must cost the
    // watcher next to nothing.
    const auto t = std::chrono::steady_clock::now();
    if (!sources_read_at || t - *sources_read_at >= settings_recheck) {
        sources_read_at = t;
        GeoSources fresh = geo_sources_setting(load_config());
        if (!(fresh == sources)) {
            databases.set_files(fresh.city_files, fresh.asn_files);
            sources = std::move(fresh);
        }
    }
    return sources;
}

GeoInfo GeoLocator::lookup(std::string_view address, const std::function<bool()>& cancelled) {
    GeoDatabaseAnswer offline;
    bool online_allowed = true;
    {
        std::lock_guard lock(sources_mutex);
        const GeoSources& s = current_sources();
        if (!databases.empty()) {
            offline = databases.lookup(address);
            online_allowed = s.online_fallback;
            metrics::count("vantrel_geo_database_lookups_total", {{"result", offline.found ? "found" : "not_found"}});
        }
    }
    if (!online_allowed || (offline.city && offline.country && offline.organisation)) {
        GeoInfo info;
        if (offline.city)
            info.city = *offline.city;
        if (offline.country)
            info.country = *offline.country;
        if (offline.organisation)
            info.isp = *offline.organisation;
        info.asn = offline.asn;
        return info;
    }
    GeoInfo info = online_lookup(address, cancelled);
    // What the databases hold wins; the service fills in the rest.
    if (offline.city)
        info.city = *offline.city;
    if (offline.country)
        info.country = *offline.country;
    if (offline.organisation)
        info.isp = *offline.organisation;
    if (offline.asn)
        info.asn = offline.asn;
    return info;
}

GeoInfo GeoLocator::online_lookup(std::string_view address, const std::function<bool()>& cancelled) {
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
