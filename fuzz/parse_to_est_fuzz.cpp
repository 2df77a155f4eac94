// Any timestamp value a log line may carry: as a string, and as whatever JSON it parses to.
#include "core/eastern_time.h"
#include "core/text_util.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string bytes(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::time_point{} + std::chrono::hours{24 * 365 * 55};
    nlohmann::json as_text = vantrel::utf8_replace_invalid(bytes);
    auto out = vantrel::parse_to_est(&as_text, now);
    if (!vantrel::is_valid_utf8(out)) __builtin_trap();
    nlohmann::json parsed = nlohmann::json::parse(bytes, nullptr, false);
    if (!parsed.is_discarded()) {
        out = vantrel::parse_to_est(&parsed, now);
        if (!vantrel::is_valid_utf8(out)) __builtin_trap();
    }
    return 0;
}
