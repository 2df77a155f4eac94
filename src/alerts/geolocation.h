#pragma once

#include "alerts/geo_database.h"

#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel {

struct GeoInfo {
    std::string country = "Unknown";
    std::string city = "Unknown";
    std::string isp = "Unknown";
    // The network's AS number, when a database gives it (the online service does not).
    std::optional<std::uint32_t> asn;
    bool operator==(const GeoInfo&) const = default;
};

// The offline sources of the settings: `geo_database` and `asn_database`, each the path of
// an .mmdb file or a list of them (tried in order), and `geo_online_fallback` (true: the
// online service is still asked for what the databases leave "Unknown"). A value of the
// wrong kind counts as absent, with one stderr line.
struct GeoSources {
    std::vector<std::filesystem::path> city_files;
    std::vector<std::filesystem::path> asn_files;
    bool online_fallback = false;
    bool operator==(const GeoSources&) const = default;
};
GeoSources geo_sources_setting(const nlohmann::ordered_json& settings);

inline constexpr const char* DEFAULT_GEO_API_BASE = "http://ip-api.com";

// The members of a status-200 answer: each text member unchanged (an empty text
// included), "Unknown" for a member that is missing or not a text, all three
// "Unknown" when the body is not a JSON object.
GeoInfo parse_geo_answer(std::string_view body);

// "<base>/json/<address>?fields=country,city,isp". The address comes from a log line: it
// is percent-encoded so that it stays one path segment whatever it holds.
std::string geo_lookup_url(std::string_view base, std::string_view address);

// Lookups through the HTTP client: 3.0 s to connect and for each wait for data, redirects
// followed, only status 200 read. The service address is the settings key geo_api_base,
// read anew for every request. Successful answers are kept per source address for the life
// of the object (at most `capacity`, oldest dropped first), so a burst from one scanner asks
// the rate-limited service once. A failed lookup (no answer within the limit, a status other
// than 200, a body that is no answer) is kept for FAILED_LOOKUP_TTL as all "Unknown": a
// service that hangs then costs each source one wait, not one per line.
//
// With a database set, the location comes from the databases alone, never leaving the
// machine; the online service is asked only with geo_online_fallback, for the members the
// databases do not hold. The settings of the databases are read again at most once per
// `settings_recheck`, and each file is watched for a replacement as often.
//
// The service's free tier answers a few dozen lookups a minute and says so in each answer
// (X-Rl: lookups left in the window, X-Ttl: seconds to its end; 429 past it). Once the
// window is used up no request is sent until it ends: a source met meanwhile gets "Unknown"
// at once (its alert is never held back, and not revised later), and its address waits in a
// queue that a worker of this object asks about once the window reopens, so the source's
// next alerts are located. The first time the limit is reached is said once on stderr.
class GeoLocator {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;
    static constexpr std::chrono::minutes FAILED_LOOKUP_TTL{5};

    // Addresses waiting for the window to reopen, at most; more are dropped (their next
    // line queues them again).
    static constexpr std::size_t WAITING_LIMIT = 10000;

    explicit GeoLocator(std::size_t capacity = 65536, SteadyClock now = {},
                        std::chrono::milliseconds settings_recheck = std::chrono::milliseconds(1000));
    ~GeoLocator();
    GeoLocator(const GeoLocator&) = delete;
    GeoLocator& operator=(const GeoLocator&) = delete;

    GeoInfo lookup(std::string_view address, const std::function<bool()>& cancelled = {});
    std::size_t cached() const;
    // Addresses waiting for the service's window to reopen.
    std::size_t waiting_count() const;

private:
    struct Answer; // what one request to the service gave
    Answer ask_service(const std::string& key, const std::function<bool()>& cancelled);
    bool window_closed() const;
    void wait_for_window(const std::string& key);
    void retry_waiting();
    GeoInfo online_lookup(std::string_view address, const std::function<bool()>& cancelled);
    const GeoSources& current_sources(); // under sources_mutex

    struct Entry {
        GeoInfo info;
        bool failed = false;
        std::chrono::steady_clock::time_point failed_at{};
    };
    void remember(const std::string& key, Entry entry);

    std::size_t capacity;
    SteadyClock now;
    mutable std::mutex mutex;
    std::unordered_map<std::string, Entry> cache; // by source address
    std::deque<std::string> order;

    std::chrono::milliseconds settings_recheck;
    std::mutex sources_mutex;
    std::optional<std::chrono::steady_clock::time_point> sources_read_at;
    GeoSources sources;
    GeoDatabases databases;
    std::uint64_t database_generation = 0;
    struct TextHash {
        using is_transparent = void;
        std::size_t operator()(std::string_view text) const { return std::hash<std::string_view>{}(text); }
    };
    // Locations from the databases, by source address.
    std::unordered_map<std::string, GeoInfo, TextHash, std::equal_to<>> located;

    // One request to the service at a time, so that its count of lookups left holds.
    std::mutex request_mutex;
    mutable std::mutex rate_mutex;
    std::condition_variable rate_changed;
    std::optional<std::chrono::steady_clock::time_point> refused_until;
    std::deque<std::string> waiting;
    std::unordered_set<std::string> waiting_set;
    std::atomic<bool> stopping{false};
    std::thread retry_thread; // started when the first address has to wait
};

} // namespace vantrel
