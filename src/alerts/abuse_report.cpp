/*
 * Turns an alert into an AbuseIPDB report and sends it from one background thread.
 * abuse_report_for filters the alert by key, internal source, manual block and block decision,
 * then builds the report. post re-reads the settings, drops sources reported within per_source,
 * and queues the report with its key, URL and resolve list. The worker that the first queued
 * report starts runs run, which hands each entry to deliver; deliver retries network errors and
 * 5xx answers with backoff and obeys 429 waits through not_before, which later reports honour too.
 * One mutex guards the queue, the timing map, the counters and the flags, and changed wakes both
 * the worker and wait_idle.
 */
#include "alerts/abuse_report.h"

#include "alerts/classification.h"
#include "core/block_settings.h"
#include "core/metrics.h"
#include "net/http_client.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <regex>
#include <set>
#include <utility>

namespace vantrel {

using namespace std::chrono_literals;

namespace {

// AbuseIPDB's categories (https://www.abuseipdb.com/categories): 5 FTP Brute-Force,
// 11 Email Spam, 14 Port Scan, 15 Hacking, 18 Brute-Force, 21 Web App Attack, 22 SSH,
// 23 IoT Targeted. A decoy connection proves a scan; the port says what was sought.
struct CategoryRow {
    // Matched as a prefix, so a type with a suffix such as "Decoy Port Probe (8081)" still finds
    // its row.
    std::string_view threat_prefix;
    std::string_view categories;
};
// Searched in order and the first prefix match wins; a type that no row starts with falls to the
// default in abuse_categories.
constexpr std::array<CategoryRow, 11> CATEGORY_TABLE{{
    {"SSH Brute-Force", "18,22"},
    {"FTP Probe", "5,18"},
    {"Telnet Session Probe", "14,23"},
    {"Web App Attack / Scan", "21"},
    {"TLS / HTTPS Probe", "14,21"},
    {"SMB EternalBlue / Share Scan", "14,15"},
    {"Database Recon / Exploit", "14,15"},
    {"RDP Remote Desktop Probe", "14,18"},
    {"Redis Unauth Access", "14,15"},
    {"SMTP Mail Relay Probe", "11,14"},
    {"Decoy Port Probe", "14"},
}};
// The exact threat type that classify gives port 0; abuse_categories turns it into nullopt, so it
// never makes a report.
constexpr std::string_view MANUAL_BLOCK = "SOC Manual Firewall Blacklist";
constexpr std::size_t COMMENT_LIMIT = 1024; // AbuseIPDB's own

// Prints each distinct line once; after 64 distinct lines nothing more is printed, so the
// remembered set cannot grow without bound. The mutex lets any thread call it.
void say_once(const std::string& line) {
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    if (said.size() < 64 && said.insert(line).second)
        std::fprintf(stderr, "HoneypotVantrel: %s\n", line.c_str());
}

// Printable ASCII only: the comment is public and goes through a form.
std::string printable(std::string_view text, std::size_t limit) {
    std::string out;
    for (const char c : text) {
        // The limit counts output characters, replaced ones included: a 2000-character comment
        // comes out as exactly 1024.
        if (out.size() >= limit)
            break;
        // Control bytes and each byte of a multi-byte UTF-8 character become '?', one per byte.
        out += (c >= 0x20 && c < 0x7f) ? c : '?';
    }
    return out;
}

// Reads a Retry-After value as seconds. Only a text that strtod consumes completely counts: "120"
// gives 120 and "1.5" gives 1.5, while "120s", a date form, a negative value, inf or nan give
// nullopt, so the caller falls back to its 60-second default.
std::optional<double> seconds_of(const std::optional<std::string>& text) {
    if (!text || text->empty())
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(text->c_str(), &end);
    if (end != text->c_str() + text->size() || !std::isfinite(v) || v < 0)
        return std::nullopt;
    return v;
}

// `abuseipdb_api_base` and `abuseipdb_resolve`: test seams, like geo_api_base and
// webhook_resolve, that let a test reach a loopback server under AbuseIPDB's name.
std::vector<std::string> resolve_for(const Settings& settings) {
    const auto it = settings.find("abuseipdb_resolve");
    // A missing setting, or one that is not a list, means no override.
    if (it == settings.end() || !it->is_array())
        return {};
    static const std::regex entry(R"(^[A-Za-z0-9.-]+:[0-9]{1,5}:[0-9A-Fa-f.:\[\]]+$)");
    std::vector<std::string> out;
    for (const auto& item : *it)
        if (item.is_string() && std::regex_match(item.get_ref<const std::string&>(), entry))
            out.push_back(item.get<std::string>());
    return out;
}

} // namespace

// Manual blocks give nullopt; every other type gives a category list, "14" when no row matches, as
// for "Shell session" or "Port Scan".
std::optional<std::string> abuse_categories(std::string_view threat_type) {
    if (threat_type == MANUAL_BLOCK)
        return std::nullopt;
    for (const CategoryRow& row : CATEGORY_TABLE)
        if (threat_type.starts_with(row.threat_prefix))
            return std::string(row.categories);
    return std::string("14"); // a type a decoy named itself: still a scan of this host
}

// An absent or null key is silent, and so is an empty text; a key that is not a text, or is
// malformed, prints one line through say_once.
std::optional<std::string> abuseipdb_key(const Settings& settings) {
    const auto it = settings.find("abuseipdb_key");
    if (it == settings.end() || it->is_null())
        return std::nullopt;
    if (!it->is_string()) {
        say_once("settings: abuseipdb_key is not a text; nothing is reported to AbuseIPDB");
        return std::nullopt;
    }
    const std::string& key = it->get_ref<const std::string&>();
    if (key.empty())
        return std::nullopt;
    // It goes into a header line: printable ASCII without blanks, or nothing at all.
    if (key.size() > 256 || !std::all_of(key.begin(), key.end(), [](char c) { return c > 0x20 && c < 0x7f; })) {
        say_once("settings: abuseipdb_key holds characters no API key has; nothing is reported to AbuseIPDB");
        return std::nullopt;
    }
    return key;
}

std::optional<AbuseReport> abuse_report_for(const AlertRecord& alert, const Settings& settings) {
    // The key is checked first, so without one nothing else is computed, not even the block
    // decision.
    if (!abuseipdb_key(settings))
        return std::nullopt;
    if (is_internal_source(alert.src_ip))
        return std::nullopt;
    const auto categories = abuse_categories(alert.threat_type);
    if (!categories)
        return std::nullopt;
    // Only a source the blocker would actually block is reported; the decision also supplies the
    // address form that the report carries.
    const BlockDecision decision = decide_block(alert.src_ip, block_settings(settings));
    if (decision.verdict != BlockVerdict::block)
        return std::nullopt;
    // Internal once unmapped too (::ffff:10.0.0.5).
    if (is_internal_source(decision.address))
        return std::nullopt;
    AbuseReport report;
    report.ip = decision.address;
    report.categories = *categories;
    // Built from the threat type and the port text only, then cut to printable ASCII and
    // COMMENT_LIMIT, e.g. "Unsolicited connection to TCP port 22 (SSH Brute-Force)".
    report.comment = printable(
        "Unsolicited connection to TCP port " + alert.target_port + " (" + alert.threat_type + ")", COMMENT_LIMIT);
    return report;
}

// Each value is encoded on its own; the keys and the & and = separators are written as they stand.
std::string abuse_report_form(const AbuseReport& report) {
    return "ip=" + net::percent_encode(report.ip) + "&categories=" + net::percent_encode(report.categories) +
           "&comment=" + net::percent_encode(report.comment);
}

// An empty clock falls back to the steady clock; an injected clock lets time move without
// sleeping.
AbuseReporter::AbuseReporter(AbuseReportLimits l, SteadyClock clock)
    : limits(l), now(clock ? std::move(clock) : SteadyClock([] { return std::chrono::steady_clock::now(); })) {}

// stopping is set under the lock so that run, deliver's wait loop and the request's cancelled
// callback all see it; the join then waits for run to leave its loop.
AbuseReporter::~AbuseReporter() {
    {
        std::lock_guard lock(mutex);
        stopping = true;
    }
    changed.notify_all();
    if (worker.joinable())
        worker.join();
}

// Reads the settings anew for each alert, so a changed key or base URL applies to the next report.
// The report is built before the lock is taken, so loading the settings never holds up the worker.
void AbuseReporter::post(const AlertRecord& alert) {
    const Settings settings = load_config();
    const auto report = abuse_report_for(alert, settings);
    if (!report)
        return;
    // abuseipdb_key has a value here, because abuse_report_for returned a report only after the
    // same check on the same settings.
    Pending pending{*report, *abuseipdb_key(settings),
                    setting_text(settings, "abuseipdb_api_base").value_or(DEFAULT_ABUSEIPDB_API_BASE),
                    resolve_for(settings)};
    while (!pending.url.empty() && pending.url.back() == '/')
        pending.url.pop_back();
    pending.url += "/api/v2/report";

    std::lock_guard lock(mutex);
    if (stopping)
        return;
    const auto t = now();
    // Within per_source of the last report (15 minutes by default), a second alert from the same
    // address is only counted.
    if (const auto it = reported_at.find(report->ip); it != reported_at.end() && t - it->second < limits.per_source) {
        ++totals.skipped_recent;
        return;
    }
    // The memory of recent reports stays bounded: entries past the window say nothing.
    if (reported_at.size() > 100'000)
        std::erase_if(reported_at, [&](const auto& e) { return t - e.second >= limits.per_source; });
    // The time is stored before the queue cap is checked, so a report given up because the queue
    // is full still holds its source off for per_source.
    reported_at[report->ip] = t;
    if (queue.size() >= limits.queue_cap) {
        ++totals.given_up;
        metrics::count("vantrel_abuseipdb_reports_total", {{"result", "given_up"}});
        return;
    }
    queue.push_back(std::move(pending));
    // The worker starts with the first queued report; a reporter that never queues one never
    // starts a thread.
    if (!worker.joinable())
        worker = std::thread([this] { run(); });
    changed.notify_all();
}

bool AbuseReporter::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // True once the queue is empty and no delivery is running; run's notify_all after each report
    // wakes this wait so it can recheck.
    return changed.wait_for(lock, timeout, [this] { return queue.empty() && !busy; });
}

AbuseReportCounters AbuseReporter::counters() const {
    std::lock_guard lock(mutex);
    return totals;
}

// Runs on the worker thread and holds the mutex throughout, except while deliver has released it.
void AbuseReporter::run() {
    std::unique_lock lock(mutex);
    while (!stopping) {
        if (queue.empty()) {
            changed.wait(lock);
            continue;
        }
        // Copied because deliver drops the lock, and post may push to the queue meanwhile; the
        // entry is popped after delivery whatever the result, so a given-up report is not sent
        // again.
        const Pending pending = queue.front();
        busy = true;
        deliver(lock, pending);
        if (!queue.empty())
            queue.pop_front();
        busy = false;
        changed.notify_all();
    }
}

// Called with the mutex held, from deliver. failing is shared by all reports, so a run of failures
// across many reports prints one line, and the first success after it prints another.
void AbuseReporter::note(bool delivered, const std::string& what) {
    // One line when reports start failing and one when they get through again; the key
    // and the report's own members are never in it.
    if (delivered) {
        if (failing)
            std::fprintf(stderr, "HoneypotVantrel: AbuseIPDB takes reports again\n");
        failing = false;
        return;
    }
    ++totals.given_up;
    metrics::count("vantrel_abuseipdb_reports_total", {{"result", "given_up"}});
    if (!failing)
        std::fprintf(stderr, "HoneypotVantrel: a report to AbuseIPDB failed (%s); further failures are counted\n",
                     what.c_str());
    failing = true;
}

// Returns with the lock held whatever the outcome. not_before is a member, so a wait set for one
// report also delays those queued behind it.
bool AbuseReporter::deliver(std::unique_lock<std::mutex>& lock, const Pending& pending) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = pending.url;
    request.headers = {
        {"Key", pending.key}, {"Accept", "application/json"}, {"Content-Type", "application/x-www-form-urlencoded"}};
    request.body = abuse_report_form(pending.report);
    request.connect_timeout = limits.timeout;
    request.read_timeout = limits.timeout;
    request.follow_redirects = false; // the key never follows a redirect elsewhere
    request.max_body = 64 * 1024;
    request.resolve = pending.resolve;
    // Takes the mutex itself, which is one reason the lock is released around http_request.
    request.cancelled = [this] {
        std::lock_guard stop_lock(mutex);
        return stopping;
    };

    // failures counts network errors and 5xx answers against tries, limited counts 429 answers
    // against rate_limited_resends, and neither resets the other.
    int failures = 0;
    int limited = 0;
    for (;;) {
        // Waits in slices of at most 100 ms: the injected clock can advance without any notify,
        // and the destructor's notify ends the wait early.
        while (!stopping && now() < not_before)
            changed.wait_for(lock, std::min<std::chrono::steady_clock::duration>(not_before - now(), 100ms));
        if (stopping)
            return false;
        // The lock is dropped for the exchange, so post, counters and wait_idle are not held up by
        // the network.
        lock.unlock();
        const net::HttpResponse response = net::http_request(request);
        lock.lock();
        // A stop during the exchange drops its answer without counting it.
        if (stopping)
            return false;
        const auto t = now();
        if (response.ok && response.status >= 200 && response.status < 300) {
            ++totals.sent;
            metrics::count("vantrel_abuseipdb_reports_total", {{"result", "sent"}});
            note(true, {});
            return true;
        }
        if (response.ok && response.status == 429) {
            // The daily quota or the service's own 15-minute rule: wait as told (a minute
            // when not told), everything behind this report waits too.
            ++totals.rate_limited;
            metrics::count("vantrel_abuseipdb_reports_total", {{"result", "rate_limited"}});
            // Retry-After "120" waits two minutes, a missing or unreadable header waits 60 s, and
            // "172800" is cut to max_wait, 24 hours by default.
            const double seconds = seconds_of(response.header("Retry-After")).value_or(60.0);
            const auto wait = std::min(
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(std::chrono::duration<double>(seconds)),
                std::chrono::duration_cast<std::chrono::steady_clock::duration>(limits.max_wait));
            // max keeps any longer wait already set by an earlier answer.
            not_before = std::max(not_before, t + wait);
            // With the default of 20, the 21st 429 for one report gives it up.
            if (++limited > limits.rate_limited_resends) {
                note(false, "HTTP 429 " + std::to_string(limited) + " times");
                return false;
            }
            continue;
        }
        // A network error (response.ok false) or a 5xx answer is retried until tries is reached;
        // with the defaults a report is sent three times in all.
        if (!response.ok || response.status >= 500) {
            if (++failures >= limits.tries) {
                note(false, (response.ok ? "HTTP " + std::to_string(response.status) : response.error) + " after " +
                                std::to_string(failures) + " tries");
                return false;
            }
            // Doubles once per earlier failure: the first failure waits 2 s and the second 4 s,
            // never more than backoff_cap (60 s).
            auto backoff = limits.backoff_first;
            for (int i = 1; i < failures && backoff < limits.backoff_cap; ++i)
                backoff *= 2;
            not_before = std::max(not_before, t + std::chrono::duration_cast<std::chrono::steady_clock::duration>(
                                                      std::min(backoff, limits.backoff_cap)));
            continue;
        }
        // 401 (a wrong key), 422 (a report it will not take): a resend changes nothing.
        note(false, "HTTP " + std::to_string(response.status));
        return false;
    }
}

AbuseReporter& abuse_reporter() {
    // A function-local static, so the first call creates it and every later call, from any thread,
    // gets the same one.
    static auto* reporter = new AbuseReporter();
    return *reporter;
}

} // namespace vantrel
