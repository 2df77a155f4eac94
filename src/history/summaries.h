#pragma once

#include "history/index_store.h"

#include <algorithm>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>

namespace vantrel::history {

// What one write transaction adds to the summary tables, gathered in memory per hour and
// written once at its end (the days summed from the hours): a few hundred upserts per batch
// instead of several per event.
struct Tally {
    struct Source {
        std::int64_t n = 0;
        EasternSeconds first = std::numeric_limits<EasternSeconds>::max();
        EasternSeconds last = std::numeric_limits<EasternSeconds>::min();
        std::string country;
        void merge(const Source& o) {
            n += o.n;
            first = std::min(first, o.first);
            last = std::max(last, o.last);
            country = std::max(country, o.country);
        }
    };
    struct Bucket {
        std::map<std::string, std::int64_t, std::less<>> severity, threat;
        std::map<std::int64_t, std::int64_t> port;
        std::map<std::pair<std::string, std::string>, std::int64_t> pair;
        std::map<std::string, Source, std::less<>> source;
        void merge(const Bucket& o) {
            for (const auto& [k, n] : o.severity)
                severity[k] += n;
            for (const auto& [k, n] : o.threat)
                threat[k] += n;
            for (const auto& [k, n] : o.port)
                port[k] += n;
            for (const auto& [k, n] : o.pair)
                pair[k] += n;
            for (const auto& [k, s] : o.source)
                source[k].merge(s);
        }
    };
    std::map<EasternSeconds, Bucket> hours;
    std::map<std::string, EasternSeconds, std::less<>> first_seen;

    template <class Map> static typename Map::mapped_type& at(Map& m, std::string_view key) {
        const auto it = m.find(key);
        return it != m.end() ? it->second : m.emplace(std::string(key), typename Map::mapped_type{}).first->second;
    }

    void add(const EventRow& row) {
        Bucket& b = hours[floor_to(row.time, SECONDS_PER_HOUR)];
        ++at(b.severity, row.severity);
        ++at(b.threat, row.threat_type);
        ++b.port[row.port];
        for (const Login& l : row.logins)
            ++b.pair[{l.user, l.password}];
        Source& s = at(b.source, row.src_ip);
        ++s.n;
        s.first = std::min(s.first, row.time);
        s.last = std::max(s.last, row.time);
        if (s.country < row.country)
            s.country = row.country;
        const auto seen = first_seen.find(row.src_ip);
        if (seen == first_seen.end())
            first_seen.emplace(row.src_ip, row.time);
        else
            seen->second = std::min(seen->second, row.time);
    }

    // A row indexed before the watcher's lookup came learns its country.
    void learn_country(EasternSeconds time, const std::string& src, const std::string& country) {
        Source& s = at(hours[floor_to(time, SECONDS_PER_HOUR)].source, src);
        s.country = std::max(s.country, country);
    }

    bool write(sqlite3* db) const;
};

// The summaries of the buckets in [from, to) of each span made again from the events: after
// rows were removed, whose counts could be taken away but whose first and last seen could not.
bool recount(sqlite3* db, EasternSeconds from, EasternSeconds to);

} // namespace vantrel::history
