/*
 * Resolves a source address to country, city, ISP and AS number. lookup first rereads the database
 * settings through current_sources, at most once per settings_recheck. Without the online
 * fallback, database answers are kept in located until the settings or a file change; otherwise
 * online_lookup is called for what the databases leave out. online_lookup answers from a bounded
 * cache and sends one service request at a time under request_mutex. While the service's rate
 * window is closed it queues the address for a worker thread, retry_waiting, which asks once the
 * window reopens. sources_mutex guards the settings and located, mutex guards cache and order, and
 * rate_mutex guards the window, the queue and the worker.
 */
#include "alerts/geolocation.h"
#include "core/metrics.h"

#include "core/settings.h"
#include "core/text_util.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <optional>
#include <set>

namespace vantrel {

using namespace std::chrono_literals;

namespace {

std::optional<GeoInfo> parse_geo_object(std::string_view body) {
    GeoInfo info;
    // Invalid UTF-8 is replaced first so that the parser does not reject the body. Parsing with
    // exceptions off marks a bad document as discarded instead of throwing.
    const auto doc = nlohmann::json::parse(utf8_replace_invalid(body), nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    // A key that is missing or not a string leaves the member at "Unknown"; an empty string is
    // kept as it is.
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
    // said grows by one entry per distinct line and is never emptied.
    if (said.insert(line).second)
        std::fprintf(stderr, "HoneypotVantrel: %s\n", line.c_str());
}

// An absent or null key gives no files, and a non-empty string gives one path. A list must hold
// only non-empty strings: ["a.mmdb", 3] is reported and gives no files. u8path reads the setting's
// text as UTF-8.
std::vector<std::filesystem::path> database_files(const nlohmann::ordered_json& settings, const char* key) {
    std::vector<std::filesystem::path> files;
    const auto it = settings.find(key);
    if (it == settings.end() || it->is_null())
        return files;
    const auto bad = [&] {
        report_bad_setting_once(std::string("settings: ") + key + " " + it->dump() +
                                " is neither the path of an .mmdb file nor a list of them; not used");
        // Paths taken from earlier items are cleared, so a bad list gives no files at all.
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
    // Settings that are no object give the defaults: no files and no online fallback.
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
    // A segment of dots only, such as "..", becomes "%2E%2E".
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

// An empty clock falls back to steady_clock. The databases recheck their files as often as the
// settings are reread.
GeoLocator::GeoLocator(std::size_t capacity, SteadyClock clock, std::chrono::milliseconds settings_recheck)
    : capacity(capacity), now(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })),
      settings_recheck(settings_recheck), databases(settings_recheck) {}

const GeoSources& GeoLocator::current_sources() {
    // The settings file is read at most once per recheck: a lookup per line must cost the
    // watcher next to nothing.
    const auto t = std::chrono::steady_clock::now();
    // sources_read_at starts empty, so the first call always reads the settings. This timer uses
    // steady_clock directly, not the injected clock.
    if (!sources_read_at || t - *sources_read_at >= settings_recheck) {
        sources_read_at = t;
        GeoSources fresh = geo_sources_setting(load_config());
        // New settings replace the file lists and drop every location kept from the old files.
        if (!(fresh == sources)) {
            databases.set_files(fresh.city_files, fresh.asn_files);
            sources = std::move(fresh);
            located.clear();
        }
        // A file replaced on disk makes every kept answer stale.
        const std::uint64_t generation = databases.generation();
        if (generation != database_generation) {
            database_generation = generation;
            located.clear();
        }
    }
    return sources;
}

namespace {

// The labels made once: a lookup is counted for every new source.
void count_database_lookup(bool found) {
    static const metrics::Labels found_labels{{"result", "found"}}, not_found_labels{{"result", "not_found"}};
    metrics::count("vantrel_geo_database_lookups_total", found ? found_labels : not_found_labels);
}

GeoInfo info_of(const GeoDatabaseAnswer& answer) {
    GeoInfo info;
    if (answer.city)
        info.city = *answer.city;
    if (answer.country)
        info.country = *answer.country;
    if (answer.organisation)
        info.isp = *answer.organisation;
    info.asn = answer.asn;
    return info;
}

} // namespace

// The database lookup runs under sources_mutex, while the online request runs after it is
// released, so a slow service does not hold up other database lookups.
GeoInfo GeoLocator::lookup(std::string_view address, const std::function<bool()>& cancelled) {
    GeoDatabaseAnswer offline;
    {
        std::lock_guard lock(sources_mutex);
        const GeoSources& s = current_sources();
        if (databases.empty()) {
            // No database: the online service, as without this feature.
        } else if (!s.online_fallback) {
            // A scanner's lines come in bursts: its location is kept until a file changes.
            if (const auto it = located.find(address); it != located.end())
                return it->second;
            // A miss is kept too, as all "Unknown", so a repeat of the address does not search the
            // files again.
            offline = databases.lookup(address);
            count_database_lookup(offline.found);
            // When located is full, the whole map is cleared rather than one entry dropped: with
            // capacity 65536, the 65537th distinct address empties it first. A capacity of 0 is
            // treated as 1.
            if (located.size() >= std::max<std::size_t>(capacity, 1))
                located.clear();
            return located.emplace(std::string(address), info_of(offline)).first->second;
        } else {
            offline = databases.lookup(address);
            count_database_lookup(offline.found);
            // With the fallback, the service is skipped only when the databases give city, country
            // and organisation; a missing AS number does not send a request.
            if (offline.city && offline.country && offline.organisation)
                return info_of(offline);
        }
    }
    // offline stays empty when no database is set, so the answer then comes wholly from the
    // service.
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

struct GeoLocator::Answer {
    // Only a status of 429 sets refused; the caller then queues the address.
    bool refused = false; // the window is closed: ask again once it reopens
    GeoInfo info;
};

namespace {

std::optional<long long> whole_seconds(const net::HttpResponse& response, std::string_view name) {
    const auto value = response.header(name);
    // Only 1 to 9 decimal digits are accepted, so stoll cannot throw or overflow; "-1", "1.5" and
    // "" give nullopt.
    if (!value || value->empty() || value->size() > 9 || value->find_first_not_of("0123456789") != std::string::npos)
        return std::nullopt;
    return std::stoll(*value);
}

} // namespace

GeoLocator::~GeoLocator() {
    {
        std::lock_guard lock(rate_mutex);
        // stopping is set under rate_mutex, so a worker that has checked it under that lock is
        // already waiting when notify_all comes. It is atomic because the worker's cancel check
        // reads it without the lock.
        stopping = true;
    }
    rate_changed.notify_all();
    if (retry_thread.joinable())
        retry_thread.join();
}

bool GeoLocator::window_closed() const {
    std::lock_guard lock(rate_mutex);
    // The window is closed only while refused_until lies ahead on the injected clock.
    return refused_until && now() < *refused_until;
}

GeoLocator::Answer GeoLocator::ask_service(const std::string& key, const std::function<bool()>& cancelled) {
    net::HttpRequest request;
    // geo_api_base is read from the settings for every request, so a change applies to the next
    // lookup.
    request.url = geo_lookup_url(setting_text(load_config(), "geo_api_base").value_or(DEFAULT_GEO_API_BASE), key);
    request.connect_timeout = 3000ms;
    request.read_timeout = 3000ms;
    request.follow_redirects = true;
    request.path_as_is = true;
    request.max_body = 64 * 1024;
    request.cancelled = cancelled;
    metrics::count("vantrel_geolocation_lookups_total");
    const auto response = net::http_request(request);

    if (response.ok) {
        // The window closes when the answer says no lookup is left, or refuses this one.
        const auto left = whole_seconds(response, "X-Rl");
        const auto ttl = whole_seconds(response, "X-Ttl");
        std::optional<long long> closed_for;
        // A 429 with X-Ttl 42 closes the window for 42 s; without X-Ttl, Retry-After 10 gives 10
        // s; with neither it is 60 s. A 200 with X-Rl 0 and X-Ttl 17 closes it for 17 s, and its
        // own answer is still used.
        if (response.status == 429)
            closed_for = ttl ? ttl : whole_seconds(response, "Retry-After").value_or(60);
        else if (left && *left == 0)
            closed_for = ttl.value_or(60);
        if (closed_for) {
            // At least a second (an X-Ttl of 0 still means "not yet" to a clock in whole
            // seconds), at most an hour whatever a broken header says.
            const auto wait = std::chrono::seconds(std::clamp<long long>(*closed_for, 1, 3600));
            {
                std::lock_guard lock(rate_mutex);
                refused_until = now() + wait;
            }
            metrics::count("vantrel_geolocation_rate_limited_total");
            // said is static, so the limit is reported once per process, not once per GeoLocator.
            static std::atomic<bool> said{false};
            if (!said.exchange(true))
                std::fprintf(stderr,
                             "HoneypotVantrel: the geolocation service's rate limit is reached (%lld s to its reset); "
                             "alerts of new sources say \"Unknown\" and their lookups wait for it\n",
                             static_cast<long long>(wait.count()));
        }
        // Nothing is remembered for a refused request, so the address is asked again once the
        // window reopens instead of being kept as failed.
        if (response.status == 429)
            return {true, {}};
    }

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
        // failed_at starts the FAILED_LOOKUP_TTL during which online_lookup answers "Unknown" from
        // the cache without a request.
        entry.failed_at = now();
    }
    // The info is copied before entry is moved into the cache.
    Answer answer{false, entry.info};
    remember(key, std::move(entry));
    return answer;
}

void GeoLocator::wait_for_window(const std::string& key) {
    std::lock_guard lock(rate_mutex);
    if (stopping)
        return;
    // A key is dropped when WAITING_LIMIT addresses already wait or when it is queued already;
    // waiting_set keeps each address in the queue once.
    if (waiting.size() >= WAITING_LIMIT || !waiting_set.insert(key).second)
        return;
    waiting.push_back(key);
    metrics::count("vantrel_geolocation_queued_total");
    // The worker is started under rate_mutex, so two threads queueing at once cannot both start
    // one.
    if (!retry_thread.joinable())
        retry_thread = std::thread([this] { retry_waiting(); });
    rate_changed.notify_all();
}

// The worker sleeps while the queue is empty and naps while the window is closed. Otherwise it
// releases rate_mutex and asks about the front address under request_mutex, taking turns with
// online_lookup. A key stays at the front while refused, and leaves the queue once answered,
// cached or failed.
void GeoLocator::retry_waiting() {
    std::unique_lock lock(rate_mutex);
    while (!stopping) {
        if (waiting.empty()) {
            rate_changed.wait(lock);
            continue;
        }
        if (refused_until && now() < *refused_until) {
            // Short naps: the clock may be another than the condition variable's.
            rate_changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(*refused_until - now(), 100ms));
            continue;
        }
        const std::string key = waiting.front();
        lock.unlock();
        bool refused = false;
        {
            std::lock_guard request_lock(request_mutex);
            bool known = false;
            {
                std::lock_guard cache_lock(mutex);
                // An address a lookup has answered since it was queued needs no request.
                known = cache.count(key) > 0;
            }
            if (!known && !window_closed())
                refused = ask_service(key, [this] { return stopping.load(); }).refused;
            else
                refused = window_closed() && !known;
        }
        lock.lock();
        if (!refused) {
            // The key stays in waiting_set until it leaves the queue, so it is not queued twice
            // while its request runs.
            waiting.pop_front();
            waiting_set.erase(key);
        }
    }
}

std::size_t GeoLocator::waiting_count() const {
    std::lock_guard lock(rate_mutex);
    return waiting.size();
}

GeoInfo GeoLocator::online_lookup(std::string_view address, const std::function<bool()>& cancelled) {
    const std::string key(address);
    {
        std::lock_guard lock(mutex);
        if (const auto it = cache.find(key); it != cache.end()) {
            // A successful answer is served for as long as it is kept; a failure only within
            // FAILED_LOOKUP_TTL, after which the address is asked again.
            if (!it->second.failed || now() - it->second.failed_at < FAILED_LOOKUP_TTL) {
                metrics::count("vantrel_geolocation_cache_hits_total");
                return it->second.info;
            }
        }
    }
    // Within a closed window, or while the worker asks about a waiting address, the alert
    // does not wait: "Unknown" now, the lookup later.
    std::unique_lock request_lock(request_mutex, std::try_to_lock);
    // try_to_lock does not wait while another lookup or the worker is asking the service: the
    // address is queued and this alert gets "Unknown".
    if (!request_lock.owns_lock() || window_closed()) {
        wait_for_window(key);
        return {};
    }
    const Answer answer = ask_service(key, cancelled);
    // A refused request gives an empty info, and the address waits for the window.
    if (answer.refused)
        wait_for_window(key);
    return answer.info;
}

void GeoLocator::remember(const std::string& key, Entry entry) {
    std::lock_guard lock(mutex);
    // A capacity of 0 keeps nothing, so every lookup asks the service.
    if (capacity == 0)
        return;
    const auto [it, inserted] = cache.insert_or_assign(key, std::move(entry));
    if (!inserted)
        return; // a failure that expired, asked again: the address keeps its place
    // order gains a key only on insert, so it always holds the same keys as cache. With capacity
    // 2, keeping a, b, then c drops a.
    order.push_back(key);
    if (order.size() > capacity) {
        cache.erase(order.front());
        order.pop_front();
    }
}

// This counts the service's kept answers, failures included; located is counted apart.
std::size_t GeoLocator::cached() const {
    std::lock_guard lock(mutex);
    return cache.size();
}

} // namespace vantrel
