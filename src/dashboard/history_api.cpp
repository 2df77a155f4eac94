/*
 * Answers the history paths /api/stats, /api/search and /api/source. answer_history_api splits the
 * target at '?', decodes the query with parse_query and checks its names against the path's
 * allowed set with take_params. It then hands the resulting map to one of three answer builders,
 * which ask history::Reader and render JSON, or for search also CSV or JSON lines. Refused input
 * is a 400 with a one-line plain-text reason, and a missing reader or a failed read is a 503. All
 * parameter checks run before the reader is touched, so a bad query never reaches the index.
 */
#include "dashboard/history_api.h"

#include "core/ip_address.h"
#include "dashboard/http_request.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <map>
#include <set>

namespace vantrel::dashboard {
namespace {

using history::EasternSeconds;
using ordered = nlohmann::ordered_json;

// Exports are bounded like everything else that answers outside requests.
constexpr std::size_t EXPORT_LIMIT = 100'000;
// Most events one source's timeline asks the reader for.
constexpr std::size_t TIMELINE_LIMIT = 5'000;
// Longest value, in decoded bytes, that any single parameter may carry.
constexpr std::size_t TEXT_LIMIT = 256;
// Highest page number a JSON search accepts.
constexpr std::size_t PAGE_LIMIT = 100'000;

// The reason gets a trailing newline; the empty last member means no attachment file name.
ApiAnswer bad_request(std::string why) {
    return {400, "text/plain; charset=utf-8", std::move(why) + "\n", {}};
}

std::string json_body(const ordered& doc) {
    // Compact output (indent -1) with ensure_ascii off, so non-ASCII text stays UTF-8; invalid
    // UTF-8 in a stored text is replaced rather than making dump throw.
    return doc.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

ApiAnswer json_answer(const ordered& doc) {
    return {200, "application/json; charset=utf-8", json_body(doc), {}};
}

// The whole text must parse and fall within [low, high] inclusive. from_chars takes a leading '-'
// but no '+' or spaces, so "08" gives 8 while "+8" and " 8" give nothing.
std::optional<std::int64_t> whole_number(std::string_view text, std::int64_t low, std::int64_t high) {
    std::int64_t v = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty() || v < low || v > high)
        return std::nullopt;
    return v;
}

// "YYYY-MM-DD", "YYYY-MM-DD HH:MM", "YYYY-MM-DDTHH:MM[:SS]", Eastern time. A bare date as
// the end of a range means the whole day.
std::optional<EasternSeconds> parse_time(std::string_view text, bool end_of_range) {
    // Checks the length before any substr, so the fixed offsets below never run past the text.
    if (text.size() < 10 || text[4] != '-' || text[7] != '-')
        return std::nullopt;
    const auto year = whole_number(text.substr(0, 4), 1970, 9999);
    const auto month = whole_number(text.substr(5, 2), 1, 12);
    const auto day = whole_number(text.substr(8, 2), 1, 31);
    if (!year || !month || !day)
        return std::nullopt;
    const std::chrono::year_month_day ymd{std::chrono::year{static_cast<int>(*year)},
                                          std::chrono::month{static_cast<unsigned>(*month)},
                                          std::chrono::day{static_cast<unsigned>(*day)}};
    // whole_number only bounds the day to 1..31; ok() also refuses a 31st in a 30-day month and
    // the 29th of February outside leap years.
    if (!ymd.ok())
        return std::nullopt;
    CivilTime t{static_cast<int>(*year), static_cast<int>(*month), static_cast<int>(*day), 0, 0, 0};
    // A bare date is midnight. As a range end it moves to the following midnight, so to=D covers
    // all of day D.
    if (text.size() == 10)
        return history::eastern_seconds(t) + (end_of_range ? history::SECONDS_PER_DAY : 0);
    // Only lengths 16 (HH:MM) and 19 (HH:MM:SS) pass, with ' ' or 'T' at offset 10 and ':' at
    // offset 13.
    if ((text[10] != ' ' && text[10] != 'T') || (text.size() != 16 && text.size() != 19) || text[13] != ':')
        return std::nullopt;
    const auto hour = whole_number(text.substr(11, 2), 0, 23);
    const auto minute = whole_number(text.substr(14, 2), 0, 59);
    // Seconds default to zero; a 19-character text needs ':' at offset 16, otherwise the nullopt
    // fails the check below.
    std::optional<std::int64_t> second = 0;
    if (text.size() == 19)
        second = text[16] == ':' ? whole_number(text.substr(17, 2), 0, 59) : std::nullopt;
    if (!hour || !minute || !second)
        return std::nullopt;
    t.hour = static_cast<int>(*hour);
    t.minute = static_cast<int>(*minute);
    t.second = static_cast<int>(*second);
    return history::eastern_seconds(t);
}

ordered logins_json(const std::vector<history::Login>& logins) {
    ordered out = ordered::array();
    for (const auto& l : logins)
        out.push_back({{"user", l.user}, {"password", l.password}});
    return out;
}

// Member order is kept by ordered_json, so every event object lists its fields in this order.
ordered event_json(const history::FoundEvent& f) {
    const history::EventRow& r = f.row;
    return {{"time", history::eastern_text(r.time)},
            {"src_ip", r.src_ip},
            {"port", r.port},
            {"severity", r.severity},
            {"threat_type", r.threat_type},
            {"protocol", r.protocol},
            {"country", r.country},
            {"network", r.network},
            {"payload", r.payload},
            {"logins", logins_json(r.logins)}};
}

ordered counts_json(const std::vector<history::Count>& counts) {
    ordered out = ordered::array();
    for (const auto& c : counts)
        out.push_back({{"key", c.key}, {"count", c.count}});
    return out;
}

// A CSV field, quoted; one that a spreadsheet would take as a formula gets a leading quote.
std::string csv_field(std::string_view text) {
    // Embedded quotes are doubled and the field is always quoted. A leading '=', '+', '-', '@',
    // tab or CR gets a quote in front: =SUM(A1) becomes "'=SUM(A1)", and a"b becomes "a""b".
    std::string out = "\"";
    if (!text.empty() &&
        (text[0] == '=' || text[0] == '+' || text[0] == '-' || text[0] == '@' || text[0] == '\t' || text[0] == '\r'))
        out += '\'';
    for (const char c : text) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

using Params = std::vector<std::pair<std::string, std::string>>;

// The parameters by name; unknown and repeated names are refused.
std::optional<std::string> take_params(const Params& params, const std::set<std::string>& allowed,
                                       std::map<std::string, std::string>& out) {
    // Checks run in order: unknown name, then a repeat, then length. The first failure ends the
    // scan and its message becomes the 400 body.
    for (const auto& [name, value] : params) {
        if (!allowed.count(name))
            return "unknown parameter: " + name;
        if (!out.emplace(name, value).second)
            return "parameter given twice: " + name;
        if (value.size() > TEXT_LIMIT)
            return "parameter too long: " + name;
    }
    return std::nullopt;
}

ApiAnswer stats_answer(const std::map<std::string, std::string>& p, history::Reader& reader, EasternSeconds now) {
    // A missing range means the last 24 hours; an empty range value is not skipped and is refused
    // like any other unknown word.
    int hours = 24;
    if (const auto it = p.find("range"); it != p.end()) {
        if (it->second == "24h")
            hours = 24;
        else if (it->second == "7d")
            hours = 7 * 24;
        else if (it->second == "30d")
            hours = 30 * 24;
        else
            return bad_request("range must be 24h, 7d or 30d");
    }
    auto stats = reader.stats(now, hours);
    // The reader's own error text goes into the 503 body.
    if (!stats)
        return {503, "text/plain; charset=utf-8", "the history index cannot be read: " + stats.error + "\n", {}};
    const history::Stats& s = *stats.value;
    ordered doc;
    doc["from"] = history::eastern_text(s.from);
    doc["to"] = history::eastern_text(s.to);
    doc["total"] = s.total;
    ordered hours_json = ordered::array();
    for (const auto& h : s.per_hour)
        hours_json.push_back({{"hour", history::eastern_text(h.hour)}, {"severity", h.severity}, {"count", h.count}});
    doc["per_hour"] = hours_json;
    ordered sources = ordered::array();
    for (const auto& src : s.top_sources)
        sources.push_back({{"src_ip", src.src_ip},
                           {"count", src.count},
                           {"country", src.country},
                           {"first_seen", history::eastern_text(src.first_seen)},
                           {"last_seen", history::eastern_text(src.last_seen)}});
    doc["top_sources"] = sources;
    doc["top_users"] = counts_json(s.top_users);
    doc["top_passwords"] = counts_json(s.top_passwords);
    doc["top_pairs"] = counts_json(s.top_pairs);
    doc["top_ports"] = counts_json(s.top_ports);
    doc["top_threat_types"] = counts_json(s.top_threat_types);
    ordered days = ordered::array();
    for (const auto& d : s.new_sources)
        days.push_back({{"day", history::eastern_text(d.day).substr(0, 10)}, {"count", d.count}});
    doc["new_sources"] = days;
    return json_answer(doc);
}

ApiAnswer search_answer(const std::map<std::string, std::string>& p, history::Reader& reader) {
    history::SearchQuery q;
    // For search an empty value counts as absent. A given ip must parse, but the text is stored as
    // written, not in a normalized form.
    if (const auto it = p.find("ip"); it != p.end() && !it->second.empty()) {
        if (!parse_ip(it->second))
            return bad_request("ip must be an IPv4 or IPv6 address");
        q.ip = it->second;
    }
    if (const auto it = p.find("port"); it != p.end() && !it->second.empty()) {
        q.port = whole_number(it->second, 0, 65535);
        if (!q.port)
            return bad_request("port must be a whole number from 0 to 65535");
    }
    if (const auto it = p.find("user"); it != p.end() && !it->second.empty())
        q.user = it->second;
    if (const auto it = p.find("q"); it != p.end() && !it->second.empty())
        q.text = it->second;
    if (const auto it = p.find("from"); it != p.end() && !it->second.empty()) {
        q.from = parse_time(it->second, false);
        if (!q.from)
            return bad_request("from must be a date (YYYY-MM-DD) or a time (YYYY-MM-DD HH:MM[:SS]), Eastern");
    }
    if (const auto it = p.find("to"); it != p.end() && !it->second.empty()) {
        q.to = parse_time(it->second, true);
        if (!q.to)
            return bad_request("to must be a date (YYYY-MM-DD) or a time (YYYY-MM-DD HH:MM[:SS]), Eastern");
    }
    // Equal bounds are refused. from=D&to=D passes, because the bare end date moves to the next
    // midnight.
    if (q.from && q.to && *q.from >= *q.to)
        return bad_request("from must be before to");
    if (const auto it = p.find("page"); it != p.end() && !it->second.empty()) {
        const auto page = whole_number(it->second, 1, PAGE_LIMIT);
        if (!page)
            return bad_request("page must be a whole number from 1 to " + std::to_string(PAGE_LIMIT));
        q.page = static_cast<std::size_t>(*page);
    }
    std::string format = "json";
    if (const auto it = p.find("format"); it != p.end() && !it->second.empty())
        format = it->second;
    if (format != "json" && format != "csv" && format != "jsonl")
        return bad_request("format must be json, csv or jsonl");
    // CSV and JSON-lines exports ignore page and take up to EXPORT_LIMIT matches starting from the
    // first page.
    if (format != "json") {
        q.page = 1;
        q.page_size = EXPORT_LIMIT;
    }
    auto found = reader.search(q);
    if (!found)
        return {503, "text/plain; charset=utf-8", "the history index cannot be read: " + found.error + "\n", {}};
    const history::SearchPage& page = *found.value;
    if (format == "csv") {
        // CRLF line ends throughout. The port is written as a bare number, every text as a quoted
        // field.
        std::string body = "time,src_ip,port,severity,threat_type,protocol,country,network,payload,logins\r\n";
        for (const auto& f : page.events) {
            const auto& r = f.row;
            std::string logins;
            for (const auto& l : r.logins)
                logins += (logins.empty() ? "" : " | ") + l.user + " / " + l.password;
            body += csv_field(history::eastern_text(r.time)) + "," + csv_field(r.src_ip) + "," +
                    std::to_string(r.port) + "," + csv_field(r.severity) + "," + csv_field(r.threat_type) + "," +
                    csv_field(r.protocol) + "," + csv_field(r.country) + "," + csv_field(r.network) + "," +
                    csv_field(r.payload) + "," + csv_field(logins) + "\r\n";
        }
        return {200, "text/csv; charset=utf-8", std::move(body), "history-search.csv"};
    }
    if (format == "jsonl") {
        // The lines as the logs hold them: the logs are the record.
        std::string body;
        for (const auto& f : page.events) {
            // When the reader gives no stored line for a row, the row's JSON form stands in, so
            // every event still yields one line.
            std::string line = reader.line_of(f.row);
            body += line.empty() ? json_body(event_json(f)) : line;
            body += "\n";
        }
        return {200, "application/x-ndjson; charset=utf-8", std::move(body), "history-search.jsonl"};
    }
    ordered doc;
    doc["total"] = page.total;
    doc["more"] = page.more; // more matches than total: they are counted only so far
    doc["page"] = q.page;
    doc["page_size"] = q.page_size;
    ordered events = ordered::array();
    for (const auto& f : page.events)
        events.push_back(event_json(f));
    doc["events"] = events;
    return json_answer(doc);
}

ApiAnswer source_answer(const std::map<std::string, std::string>& p, history::Reader& reader) {
    // ip is required here, unlike in search; a missing or unparsable one is a 400 before the
    // reader is asked.
    const auto it = p.find("ip");
    if (it == p.end() || !parse_ip(it->second))
        return bad_request("ip must be an IPv4 or IPv6 address");
    auto timeline = reader.source(it->second, TIMELINE_LIMIT);
    if (!timeline)
        return {503, "text/plain; charset=utf-8", "the history index cannot be read: " + timeline.error + "\n", {}};
    const auto& t = *timeline.value;
    ordered doc;
    doc["src_ip"] = t.src_ip;
    doc["total"] = t.total;
    doc["logins"] = counts_json(t.logins);
    ordered events = ordered::array();
    for (const auto& f : t.events)
        events.push_back(event_json(f));
    doc["events"] = events;
    return json_answer(doc);
}

} // namespace

// Parts are split on '&'. Empty parts, from "&&" or a trailing '&', are skipped, and a part with
// no '=' gets an empty value, so "a=1&&b" gives (a,"1") and (b,""). One broken escape fails the
// whole query. The loop ends once at passes the text's size.
std::optional<Params> parse_query(std::string_view query) {
    Params out;
    std::size_t at = 0;
    while (at <= query.size() && !query.empty()) {
        std::size_t end = query.find('&', at);
        if (end == std::string_view::npos)
            end = query.size();
        const std::string_view part = query.substr(at, end - at);
        if (!part.empty()) {
            const std::size_t eq = part.find('=');
            auto name = percent_decode(part.substr(0, eq));
            auto value = percent_decode(eq == std::string_view::npos ? std::string_view() : part.substr(eq + 1));
            if (!name || !value)
                return std::nullopt;
            out.emplace_back(std::move(*name), std::move(*value));
        }
        at = end + 1;
    }
    return out;
}

bool is_history_path(std::string_view target) {
    // The query is cut off first, so /api/search?x=1 matches while /api/search/ does not.
    const std::string_view path = target.substr(0, target.find('?'));
    return path == "/api/stats" || path == "/api/search" || path == "/api/source";
}

ApiAnswer answer_history_api(std::string_view target, history::Reader* reader, EasternSeconds now) {
    const std::size_t q = target.find('?');
    const std::string_view path = target.substr(0, q);
    const auto params = parse_query(q == std::string_view::npos ? std::string_view() : target.substr(q + 1));
    if (!params)
        return bad_request("the query holds a broken percent escape");
    std::map<std::string, std::string> p;
    std::set<std::string> allowed;
    // Any path that is neither stats nor search gets the source rules.
    if (path == "/api/stats")
        allowed = {"range"};
    else if (path == "/api/search")
        allowed = {"ip", "port", "user", "q", "from", "to", "page", "format"};
    else
        allowed = {"ip"};
    if (auto why = take_params(*params, allowed, p))
        return bad_request(*why);
    // Only checked after the parameters, so a bad query is a 400 even when the index is down.
    if (!reader)
        return {503, "text/plain; charset=utf-8", "the history index cannot be read now\n", {}};
    if (path == "/api/stats")
        return stats_answer(p, *reader, now);
    if (path == "/api/search")
        return search_answer(p, *reader);
    return source_answer(p, *reader);
}

} // namespace vantrel::dashboard
