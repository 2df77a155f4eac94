/*
 * Generates a deterministic month of daily JSON-line log files and reads such files back
 * independently, so tests can compare a history index against a plain reading of the same data.
 * write_month drives every random choice from one Mersenne Twister seeded by the caller, so a
 * given seed always gives the same files. read_month walks the directory in sorted name order,
 * parses each CRLF-terminated line, keeps only lines the alert rules classify, and records the
 * file name, byte offset and parsed fields. alert_rules wraps the same classify call as a
 * Classifier, so the reader and the index apply one rule set.
 */
#include "history/month_logs.h"

#include "alerts/classification.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <random>

namespace vantrel::test {
namespace {

// Fixed pools the generator draws from; for users and passwords the index is the smaller of two
// draws, so entries near the front of these lists come up more often.
const char* const USERS[] = {"root",   "admin", "user",     "oracle", "pi",      "test",
                             "ubuntu", "guest", "postgres", "ftp",    "support", "deploy"};
const char* const PASSWORDS[] = {"123456",    "password", "admin",    "root", "qwerty",   "letmein",
                                 "raspberry", "toor",     "changeme", "1234", "P@ssw0rd", "secret"};
const char* const WORDS[] = {"GET",  "wget",   "busybox", "curl", "mirai", "xmrig",
                             "sshd", "SELECT", "INFO",    "EHLO", "USER",  "cmd.exe"};
const int PORTS[] = {21, 22, 23, 25, 80, 110, 143, 443, 445, 1433, 3306, 3389, 5432, 5900, 6379, 8080};

std::string display(const CivilTime& t) {
    return display_timestamp(t);
}

} // namespace

// Lines that classify rejects yield nullopt and so produce no facts; otherwise the five fields
// classify returns are copied into EventFacts in that order.
history::Classifier alert_rules() {
    return [](const nlohmann::json& event) -> std::optional<history::EventFacts> {
        auto rules = classify(event);
        if (!rules)
            return std::nullopt;
        return history::EventFacts{rules->severity, rules->threat_type, rules->src_ip, rules->target_port,
                                   rules->payload};
    };
}

void write_month(const std::filesystem::path& log_dir, const CivilTime& first_day, int days, std::size_t events,
                 std::uint32_t seed) {
    std::filesystem::create_directories(log_dir);
    std::mt19937 rng(seed);
    // Each call advances the shared engine, so the order of pick calls fixes the output for a
    // seed; n must be nonzero because the draw is taken modulo n.
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    // A few loud sources and a long tail, so the top lists are not all ties.
    std::vector<std::string> sources;
    // Builds 400 addresses: i/200+113 gives third octet 113 for i 0..199 and 114 for 200..399, and
    // i%200+1 gives last octet 1..200, so i=201 yields 203.0.114.2.
    for (int i = 0; i < 400; ++i)
        sources.push_back("203.0." + std::to_string(i / 200 + 113) + "." + std::to_string(i % 200 + 1));
    const history::EasternSeconds start = history::eastern_seconds(first_day);
    for (int d = 0; d < days; ++d) {
        // Each day is found by adding whole days of eastern seconds to the first day's, so file
        // names follow the calendar from first_day.
        const CivilTime day = history::civil_from_eastern_seconds(start + d * history::SECONDS_PER_DAY);
        std::ofstream out(log_dir / log_file_name(day), std::ios::binary);
        // The first events%days files get one extra line: 10 events over 3 days gives 4, 3 and 3.
        const std::size_t n = events / static_cast<std::size_t>(days) + (static_cast<std::size_t>(d) < events % days);
        std::vector<int> seconds(n);
        for (auto& s : seconds)
            s = static_cast<int>(pick(86400));
        // Sorting the random seconds of the day keeps each file's lines in time order.
        std::sort(seconds.begin(), seconds.end());
        for (std::size_t i = 0; i < n; ++i) {
            const CivilTime t = history::civil_from_eastern_seconds(start + d * history::SECONDS_PER_DAY + seconds[i]);
            // r sets the line's kind: below 20 the source comes from the first five addresses,
            // below 10 the line is also simulated, 60 and above it carries logins, and r%50==7 (7
            // or 57) replaces the source with loopback.
            const std::size_t r = pick(100);
            const std::string& src = r < 20 ? sources[pick(5)] : sources[pick(sources.size())];
            nlohmann::ordered_json e;
            e["timestamp"] = display(t);
            e["src_ip"] = r % 50 == 7 ? "127.0.0.1" : src;
            e["target_port"] = PORTS[pick(std::size(PORTS))];
            std::string payload = std::string(WORDS[pick(std::size(WORDS))]) + " " + WORDS[pick(std::size(WORDS))];
            if (r < 10) {
                // r 0..4 gives CRITICAL and 5..9 gives HIGH.
                e["severity"] = r < 5 ? "CRITICAL" : "HIGH";
                e["threat_type"] = "Simulated Attack";
            }
            if (r >= 60) {
                nlohmann::ordered_json logins = nlohmann::ordered_json::array();
                // One to three login attempts, each also appended to the payload text.
                const std::size_t tries = 1 + pick(3);
                for (std::size_t k = 0; k < tries; ++k) {
                    const char* user = USERS[std::min(pick(std::size(USERS)), pick(std::size(USERS)))];
                    const char* pass = PASSWORDS[std::min(pick(std::size(PASSWORDS)), pick(std::size(PASSWORDS)))];
                    logins.push_back({{"user", user}, {"password", pass}});
                    payload += std::string(" | login ") + user + " / " + pass;
                }
                e["payload"] = payload;
                e["protocol"] = "telnet";
                e["logins"] = logins;
            } else {
                e["payload"] = payload;
            }
            out << e.dump() << "\r\n";
            // Once per file, after the middle line, adds a blank line, a non-JSON line and a line
            // with a numeric src_ip so the reader's skip paths are exercised; a day with zero
            // events runs no iterations and gets none of them.
            if (i == n / 2) {
                out << "\r\n";
                out << "not json at all\r\n";
                out << R"({"timestamp": ")" << display(t) << R"(", "src_ip": 17, "target_port": 22})"
                    << "\r\n";
            }
        }
    }
}

std::vector<LoggedEvent> read_month(const std::filesystem::path& log_dir) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(log_dir))
        files.push_back(entry.path());
    // Sorting by path makes the output go file by file in name order, each file's lines in order.
    std::sort(files.begin(), files.end());
    std::vector<LoggedEvent> out;
    for (const auto& path : files) {
        std::ifstream in(path, std::ios::binary);
        std::string line;
        std::int64_t offset = 0;
        while (std::getline(in, line)) {
            const std::int64_t at = offset;
            // Offset counts line size plus one for the newline getline consumed, taken before the
            // CR is stripped: a line of 48 characters plus CRLF reads as 49 characters and
            // advances offset by 50, matching the bytes on disk.
            offset += static_cast<std::int64_t>(line.size()) + 1;
            if (!line.empty() && line.back() == '\r')
                line.pop_back();
            // The non-throwing parse marks bad lines as discarded; those, non-object values and
            // lines classify rejects are all skipped.
            const auto event = nlohmann::json::parse(line, nullptr, false);
            if (event.is_discarded() || !event.is_object())
                continue;
            const auto rules = classify(event);
            if (!rules)
                continue;
            LoggedEvent e;
            e.file = path.filename().string();
            e.offset = at;
            e.line = line;
            CivilTime t;
            char half[3] = {};
            // Reads the day-month-year @ hour:minute:second AM/PM form by hand rather than through
            // the program's own parser.
            std::sscanf(event["timestamp"].get<std::string>().c_str(), "%2d-%2d-%4d @ %2d:%2d:%2d %2s", &t.day,
                        &t.month, &t.year, &t.hour, &t.minute, &t.second, half);
            // hour%12 maps 12 AM to 0 and 12 PM to 12; 03 PM becomes 15.
            t.hour = t.hour % 12 + (std::string(half) == "PM" ? 12 : 0);
            e.time = history::eastern_seconds(t);
            e.src_ip = rules->src_ip;
            // The port is read from the raw event, not from the classification result.
            e.port = event["target_port"].get<std::int64_t>();
            e.threat_type = rules->threat_type;
            e.severity = rules->severity;
            e.payload = rules->payload;
            if (event.contains("logins"))
                for (const auto& l : event["logins"])
                    e.logins.push_back({l["user"].get<std::string>(), l["password"].get<std::string>()});
            out.push_back(std::move(e));
        }
    }
    return out;
}

} // namespace vantrel::test
