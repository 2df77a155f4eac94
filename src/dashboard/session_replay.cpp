/*
 * Hands the first `log` value in a request target's query to read_recording; gives nullopt when
 * there is no query, the query fails to parse, or it has no `log`.
 */
#include "dashboard/session_replay.h"

#include "core/session_files.h"
#include "dashboard/history_api.h"

namespace vantrel::dashboard {

std::optional<std::string> session_recording(std::string_view target) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos)
        return std::nullopt;
    const auto params = parse_query(target.substr(q + 1));
    if (!params)
        return std::nullopt;
    for (const auto& [name, value] : *params) {
        if (name != "log")
            continue;
        // Any later `log` parameter is ignored, since the first match returns.
        return read_recording(value);
    }
    return std::nullopt;
}

} // namespace vantrel::dashboard
