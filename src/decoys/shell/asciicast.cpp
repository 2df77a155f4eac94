/*
 * Builds an asciicast v2 recording in memory. The constructor writes the header line, then output
 * and input add timestamped event lines through add until the text reaches SIZE_LIMIT.
 */
#include "decoys/shell/asciicast.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>

namespace vantrel::decoys::shell {

namespace {

// Texts as JSON with every byte that is not valid UTF-8 replaced, so a peer's bytes can
// never make the file unreadable.
std::string json_string(std::string_view text) {
    return nlohmann::json(std::string(text)).dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
}

} // namespace

Asciicast::Asciicast(unsigned width, unsigned height, std::time_t started, std::string_view term) {
    nlohmann::ordered_json header = nlohmann::ordered_json::object();
    header["version"] = 2;
    // A width of zero or over 1000 becomes 80, and such a height becomes 24, so the header always
    // holds a usable size.
    header["width"] = width == 0 || width > 1000 ? 80 : width;
    header["height"] = height == 0 || height > 1000 ? 24 : height;
    header["timestamp"] = static_cast<long long>(started);
    header["env"] = {{"SHELL", "/bin/bash"}, {"TERM", term.empty() ? std::string("xterm") : std::string(term)}};
    lines = header.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace) + "\n";
}

void Asciicast::add(double seconds, const char* kind, std::string_view text) {
    if (full || text.empty())
        return;
    // Times never go backwards: an event given 1.5 s after one at 2.0 s is written as 2.000000.
    last = std::max(last, seconds);
    char time[32];
    std::snprintf(time, sizeof time, "%.6f", last);
    std::string line = std::string("[") + time + ", \"" + kind + "\", " + json_string(text) + "]\n";
    // The line that would cross the limit is swapped for a short notice, and full drops every
    // later event, so the text passes SIZE_LIMIT by at most that notice.
    if (lines.size() + line.size() > SIZE_LIMIT) {
        full = true;
        line = std::string("[") + time + ", \"o\", \"\\r\\n[recording cut at its size limit]\\r\\n\"]\n";
    }
    lines += line;
    ++events;
}

void Asciicast::output(double seconds, std::string_view text) {
    add(seconds, "o", text);
}

void Asciicast::input(double seconds, std::string_view text) {
    add(seconds, "i", text);
}

} // namespace vantrel::decoys::shell
