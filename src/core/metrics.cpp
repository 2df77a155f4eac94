/*
 * Keeps process-wide counters and gauges in one map keyed by name and labels, and keeps ranked
 * families in separate per-name tallies, all behind one mutex. count, gauge_add and gauge_set go
 * through add, while count_ranked keeps its own table. snapshot copies both stores into Samples,
 * folding each ranked family down to its largest keys plus an "other" total. render_prometheus
 * turns the samples into exposition text, taking TYPE and HELP lines from the FAMILIES table.
 * value reads back one entry, including a ranked key.
 */
#include "core/metrics.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <map>
#include <mutex>
#include <unordered_map>

namespace vantrel::metrics {

namespace {

struct Family {
    std::string_view name, type, help;
};

// Every family the program reports; one not listed is an untyped one.
constexpr Family FAMILIES[] = {
    {"vantrel_build_info", "gauge", "Version of the running program, in the version label."},
    {"vantrel_uptime_seconds", "gauge", "Seconds since the program started."},
    {"vantrel_process_resident_memory_bytes", "gauge", "Resident memory of the program."},
    {"vantrel_connections_total", "counter", "Decoy connections recorded in the event log, by decoy port."},
    {"vantrel_connections_open", "gauge", "Decoy connections open now."},
    {"vantrel_events_dropped_total", "counter", "Decoy events lost because the event log could not be written."},
    {"vantrel_alerts_total", "counter", "Alerts made from event lines, by severity and threat type."},
    {"vantrel_alerts_by_as_total", "counter",
     "Alerts by the source's autonomous system (the 20 largest; the rest under as=\"other\")."},
    {"vantrel_blocks_total", "counter", "Automatic firewall blocks, by result (made, failed)."},
    {"vantrel_blocks_active", "gauge", "Addresses blocked now."},
    {"vantrel_geolocation_lookups_total", "counter", "Geolocation requests sent to the service."},
    {"vantrel_geolocation_cache_hits_total", "counter", "Geolocation answers taken from the cache."},
    {"vantrel_webhook_posts_total", "counter", "Webhook posts, by result (sent, retried)."},
    {"vantrel_webhook_alerts_given_up_total", "counter", "Alerts whose webhook post was finally given up."},
    {"vantrel_forward_enabled", "gauge", "1 when events are forwarded to a syslog collector."},
    {"vantrel_forward_connected", "gauge", "1 while the forwarder holds a connection to the collector."},
    {"vantrel_forward_events_sent_total", "counter", "Messages handed to the syslog collector, resends included."},
    {"vantrel_forward_failures_total", "counter", "Connections to the syslog collector that failed or were lost."},
    {"vantrel_forward_lag_events", "gauge", "Event lines not yet acknowledged by the syslog collector."},
    {"vantrel_forward_lag_seconds", "gauge", "Age of the oldest event not yet acknowledged by the collector."},
};

// Name and labels are stored with the value because the map key is an encoded form used only for
// lookup.
struct Entry {
    std::string name;
    Labels labels;
    double value = 0;
};

// One mutex guards both entries() and ranked(), so snapshot sees the two stores at one moment.
std::mutex lock;
// Set during static initialization, so uptime counts from the start of the program.
const auto started = std::chrono::steady_clock::now();
// A function-local static, built on first use, so a call from another file's static initializer
// does not meet an unconstructed map.
std::map<std::string, Entry>& entries() {
    static std::map<std::string, Entry> map;
    return map;
}

// Holds, for one ranked family, its label name and a count for each key, up to RANKED_KEPT keys.
struct Ranked {
    std::string label;
    std::unordered_map<std::string, double> counts;
    double rest = 0; // keys beyond RANKED_KEPT
};
std::map<std::string, Ranked, std::less<>>& ranked() {
    static std::map<std::string, Ranked, std::less<>> map;
    return map;
}

// NUL bytes separate the name, the label keys and the values, so texts without NUL cannot run
// together into one key; e.g. ("a", {{"b","c"}}) gives "a\0b\0c". Label order matters: the same
// labels in another order make a different entry.
std::string key_of(std::string_view name, const Labels& labels) {
    std::string key(name);
    for (const auto& [k, v] : labels) {
        key.append(1, '\0').append(k).append(1, '\0').append(v);
    }
    return key;
}

// Creates the entry at zero on first use. When replace is true the value is set instead of added,
// which is how gauge_set works.
void add(std::string_view name, const Labels& labels, double delta, bool replace = false) {
    auto key = key_of(name, labels);
    std::lock_guard guard(lock);
    auto [it, made] = entries().try_emplace(std::move(key));
    if (made) {
        it->second.name = std::string(name);
        it->second.labels = labels;
    }
    it->second.value = replace ? delta : it->second.value + delta;
}

// Whole numbers below 1e15 print without a decimal point, so 3.0 prints "3", while 0.25 goes
// through %.17g and prints "0.25". NaN and infinities use the text format's own spellings.
void append_value(std::string& out, double v) {
    if (std::isnan(v)) {
        out += "NaN";
    } else if (std::isinf(v)) {
        out += v > 0 ? "+Inf" : "-Inf";
    } else if (v == std::floor(v) && std::fabs(v) < 1e15) {
        out += std::to_string(static_cast<long long>(v));
    } else {
        char buf[32];
        std::snprintf(buf, sizeof buf, "%.17g", v);
        out += buf;
    }
}

} // namespace

// Counters and gauge moves share add; a counter differs only in taking an unsigned amount.
void count(std::string_view name, const Labels& labels, std::uint64_t n) { add(name, labels, static_cast<double>(n)); }

void gauge_add(std::string_view name, const Labels& labels, std::int64_t delta) {
    add(name, labels, static_cast<double>(delta));
}

void count_ranked(std::string_view name, std::string_view label, std::string_view key, std::uint64_t n) {
    std::lock_guard guard(lock);
    auto it = ranked().find(name);
    // The first call for a family fixes its label name; later calls that pass another label still
    // count under the first one.
    if (it == ranked().end()) it = ranked().emplace(std::string(name), Ranked{std::string(label), {}, 0}).first;
    Ranked& r = it->second;
    const auto known = r.counts.find(std::string(key));
    // A known key keeps growing. A new key is kept only while fewer than RANKED_KEPT keys are
    // held, and a key spelled "other" always goes to rest so it cannot appear twice on the page.
    if (known != r.counts.end())
        known->second += static_cast<double>(n);
    else if (r.counts.size() < RANKED_KEPT && key != RANKED_REST)
        r.counts.emplace(std::string(key), static_cast<double>(n));
    else
        r.rest += static_cast<double>(n);
}

double uptime_seconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

void gauge_set(std::string_view name, const Labels& labels, double v) { add(name, labels, v, true); }

std::vector<Sample> snapshot() {
    std::lock_guard guard(lock);
    std::vector<Sample> out;
    out.reserve(entries().size());
    for (const auto& [key, e] : entries()) out.push_back({e.name, e.labels, e.value});
    for (const auto& [name, r] : ranked()) {
        std::vector<std::pair<std::string, double>> all(r.counts.begin(), r.counts.end());
        const std::size_t shown = std::min(all.size(), RANKED_SHOWN);
        // The largest first, ties in key order, so the page is the same for the same counts.
        std::partial_sort(all.begin(), all.begin() + static_cast<std::ptrdiff_t>(shown), all.end(),
                          [](const auto& a, const auto& b) {
                              return a.second != b.second ? a.second > b.second : a.first < b.first;
                          });
        double rest = r.rest;
        // Keys that are kept but not shown are added to the "other" total.
        for (std::size_t i = shown; i < all.size(); ++i) rest += all[i].second;
        for (std::size_t i = 0; i < shown; ++i) out.push_back({name, {{r.label, all[i].first}}, all[i].second});
        // "other" is emitted only when something has been counted in it.
        if (rest > 0) out.push_back({name, {{r.label, RANKED_REST}}, rest});
    }
    return out;
}

double value(std::string_view name, const Labels& labels) {
    const auto key = key_of(name, labels);
    std::lock_guard guard(lock);
    const auto it = entries().find(key);
    // A ranked family lives only in ranked(), so a miss here falls through to it.
    if (it != entries().end()) return it->second.value;
    // A key of a ranked family, shown or not.
    const auto r = ranked().find(name);
    // Only a lookup with exactly the family's one label can name a ranked key; any other lookup
    // reads 0.
    if (r == ranked().end() || labels.size() != 1 || labels[0].first != r->second.label) return 0;
    if (labels[0].second == RANKED_REST) return r->second.rest;
    const auto k = r->second.counts.find(labels[0].second);
    // A key that was folded into rest once RANKED_KEPT was reached reads 0 here, even though its
    // count is part of "other".
    return k == r->second.counts.end() ? 0 : k->second;
}

std::string render_prometheus(const std::vector<Sample>& samples) {
    // std::map orders families by name, and within a family samples keep snapshot's order.
    // Grouping also puts every sample of one name under a single HELP and TYPE header.
    std::map<std::string, std::vector<const Sample*>> by_family;
    for (const auto& s : samples) by_family[s.name].push_back(&s);
    std::string out;
    for (const auto& [name, list] : by_family) {
        std::string_view type = "untyped", help;
        for (const auto& f : FAMILIES) {
            if (f.name == name) {
                type = f.type;
                help = f.help;
            }
        }
        if (!help.empty()) out += "# HELP " + name + " " + std::string(help) + "\n";
        out += "# TYPE " + name + " " + std::string(type) + "\n";
        for (const Sample* s : list) {
            out += name;
            if (!s->labels.empty()) {
                out += '{';
                bool first = true;
                for (const auto& [k, v] : s->labels) {
                    if (!first) out += ',';
                    first = false;
                    out += k + "=\"";
                    // Backslash, quote and newline are escaped in label values; label names are
                    // written as given.
                    for (char c : v) {
                        if (c == '\\') out += "\\\\";
                        else if (c == '"') out += "\\\"";
                        else if (c == '\n') out += "\\n";
                        else out += c;
                    }
                    out += '"';
                }
                out += '}';
            }
            out += ' ';
            append_value(out, s->value);
            out += '\n';
        }
    }
    return out;
}

} // namespace vantrel::metrics
