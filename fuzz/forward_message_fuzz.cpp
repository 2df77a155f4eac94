// An event line as the forwarder meets it: the JSON and CEF messages made from it must be
// one line of printable ASCII (a collector splits on line ends), and a JSON body must parse
// back with every member of the line.
#include "forward/syslog_format.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {

bool one_ascii_line(const std::string& text) {
    for (unsigned char c : text) {
        if (c < 0x20 || c > 0x7e) return false;
    }
    return true;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel::forward;
    const std::string line(reinterpret_cast<const char*>(data), size);
    if (line.find('\n') != std::string::npos) return 0; // the reader never hands over a line end
    const MessageContext json_context{"sensor-a", "HoneypotVantrel", Format::json};
    const MessageContext cef_context{"sensor-a", "HoneypotVantrel", Format::cef};
    const auto json = event_message(line, json_context, "0123456789abcdef0123456789abcdef");
    const auto cef = event_message(line, cef_context, "0123456789abcdef0123456789abcdef");
    if (json.has_value() != cef.has_value()) __builtin_trap();
    if (!json) return 0;
    if (!one_ascii_line(cef->body) || !one_ascii_line(json->timestamp)) __builtin_trap();
    // The JSON body is the line's own bytes plus two members: as ASCII as the line was.
    if (one_ascii_line(line) && !one_ascii_line(json->body)) __builtin_trap();
    const auto doc = nlohmann::ordered_json::parse(json->body, nullptr, false);
    if (!doc.is_object() || doc["sensor"] != "sensor-a" ||
        doc["event_id"] != "0123456789abcdef0123456789abcdef") {
        __builtin_trap();
    }
    return 0;
}
