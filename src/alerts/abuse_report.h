#pragma once

#include "core/alert_record.h"
#include "core/settings.h"

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

namespace vantrel {

inline constexpr const char* DEFAULT_ABUSEIPDB_API_BASE = "https://api.abuseipdb.com";

// One report to AbuseIPDB: the form members of POST /api/v2/report.
struct AbuseReport {
    std::string ip;         // as the firewall blocked it (a mapped IPv6 source as IPv4)
    std::string categories; // "18,22"
    std::string comment;
    bool operator==(const AbuseReport&) const = default;
};

// AbuseIPDB's categories for a threat type ("18,22" for SSH brute force), from a table;
// nullopt for the operator's own manual blocks, which report nothing the honeypot saw.
std::optional<std::string> abuse_categories(std::string_view threat_type);

// The report an alert makes, or nullopt when it makes none: no usable abuseipdb_key, an
// internal source, a source on the never-block list or exempt from blocks, no IP address,
// a manual block. The comment names the threat and the port only: never the payload, which
// can hold the logins the peer tried and this host's own names and addresses.
std::optional<AbuseReport> abuse_report_for(const AlertRecord& alert, const Settings& settings);

// The key of the settings, when it is a usable header value (printable ASCII, no blanks);
// a bad one gets one stderr line that never shows it.
std::optional<std::string> abuseipdb_key(const Settings& settings);

// "ip=...&categories=...&comment=..." (form-encoded).
std::string abuse_report_form(const AbuseReport& report);

struct AbuseReportLimits {
    std::chrono::minutes per_source{15}; // at most one report per source in this time
    std::size_t queue_cap = 1000;        // reports waiting; more are given up (counted)
    int tries = 3;                       // for a network error or a 5xx answer
    std::chrono::milliseconds backoff_first{2000};
    std::chrono::milliseconds backoff_cap{60'000};
    int rate_limited_resends = 20;                              // answers of 429 one report may meet
    std::chrono::milliseconds max_wait{std::chrono::hours(24)}; // a longer Retry-After is cut to it
    std::chrono::milliseconds timeout{10'000};
};

struct AbuseReportCounters {
    std::uint64_t sent = 0;           // taken by the service (2xx)
    std::uint64_t skipped_recent = 0; // the source was reported within the last 15 minutes
    std::uint64_t rate_limited = 0;   // answers of 429
    std::uint64_t given_up = 0;       // reports that did not get through
};

// Reports blocked sources to AbuseIPDB in the background, one at a time, in order; the
// watcher never waits for it. The key is read from the settings for every alert and is
// never written anywhere but the request's Key header.
class AbuseReporter {
public:
    using SteadyClock = std::function<std::chrono::steady_clock::time_point()>;

    explicit AbuseReporter(AbuseReportLimits limits = {}, SteadyClock clock = {});
    ~AbuseReporter(); // stops the worker; waits only for an exchange under way
    AbuseReporter(const AbuseReporter&) = delete;
    AbuseReporter& operator=(const AbuseReporter&) = delete;

    // Reads the settings; queues the alert's report when it makes one and its source was
    // not reported within `per_source`. Never blocks on the network.
    void post(const AlertRecord& alert);
    bool wait_idle(std::chrono::milliseconds timeout);
    AbuseReportCounters counters() const;

private:
    struct Pending {
        AbuseReport report;
        std::string key;
        std::string url;
        std::vector<std::string> resolve;
    };
    void run();
    bool deliver(std::unique_lock<std::mutex>& lock, const Pending& pending);
    void note(bool delivered, const std::string& what);

    const AbuseReportLimits limits;
    SteadyClock now;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::deque<Pending> queue;
    bool busy = false;
    bool stopping = false;
    bool failing = false;
    std::chrono::steady_clock::time_point not_before{};
    std::unordered_map<std::string, std::chrono::steady_clock::time_point> reported_at;
    AbuseReportCounters totals;
    std::thread worker;
};

// The process's reporter; never destroyed, so exit does not wait for a report in flight.
AbuseReporter& abuse_reporter();

} // namespace vantrel
