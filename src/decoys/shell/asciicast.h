#pragma once

#include <cstddef>
#include <ctime>
#include <string>
#include <string_view>

// A session as an asciicast v2 recording: a JSON header line, then one line per output
// event, `[seconds, "o", text]`. Players (asciinema) replay it as the peer saw it.
namespace vantrel::decoys::shell {

class Asciicast {
public:
    // Beyond this the recording stops taking events and says so in its last one.
    static constexpr std::size_t SIZE_LIMIT = 2 * 1024 * 1024;

    Asciicast(unsigned width, unsigned height, std::time_t started, std::string_view term);

    // Output at `seconds` after the start (never before the last event's time).
    void output(double seconds, std::string_view text);
    // Input at `seconds`, kept as an "i" event.
    void input(double seconds, std::string_view text);
    const std::string& text() const { return lines; }
    bool empty() const { return events == 0; }

private:
    void add(double seconds, const char* kind, std::string_view text);
    std::string lines;
    double last = 0;
    std::size_t events = 0;
    bool full = false;
};

} // namespace vantrel::decoys::shell
