#pragma once

#include "history/event_row.h"

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::test {

// A month of daily logs as the decoys write them: `days` files from `first_day`, `events`
// lines spread over them, from a few hundred sources, some with logins, some
// simulated (with severity and threat type), and in every file a blank line, a line that is
// not JSON and one whose source is not a text (no alert, no row).
void write_month(const std::filesystem::path& log_dir, const CivilTime& first_day, int days, std::size_t events,
                 std::uint32_t seed = 7);

// Every event of the files as a plain reading of them makes it: the line's JSON, the
// alert rules, the timestamp read by hand.
struct LoggedEvent {
    std::string file;
    std::int64_t offset = 0;
    std::string line; // without its line end
    history::EasternSeconds time = 0;
    std::string src_ip;
    std::int64_t port = 0;
    std::string threat_type;
    std::string severity;
    std::string payload;
    std::vector<history::Login> logins;
};
std::vector<LoggedEvent> read_month(const std::filesystem::path& log_dir);

// The alert rules as the program hands them to the index.
history::Classifier alert_rules();

} // namespace vantrel::test
