#pragma once

#include "history/index.h"

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::dashboard {

// One answer of the history API: request in, answer out, the index's reader the only
// outside thing it touches.
struct ApiAnswer {
    int status = 200;
    std::string content_type;
    std::string body;
    std::string file_name; // set for exports: the browser saves the body under it
};

// True for the paths of the history API (/api/stats, /api/search, /api/source, /analytics).
bool is_history_path(std::string_view target);

// /api/stats?range=24h|7d|30d, /api/search?ip=&port=&user=&q=&from=&to=&page=&format=json|csv|jsonl,
// /api/source?ip=. `reader` null: the index is on but cannot be read now (503). Bad
// parameters give 400 with a plain-text reason. `now` is the Eastern clock's time.
ApiAnswer answer_history_api(std::string_view target, history::Reader* reader, history::EasternSeconds now);

// Percent-decoded name/value pairs of a query ("+" is a space); nullopt for a broken escape.
std::optional<std::vector<std::pair<std::string, std::string>>> parse_query(std::string_view query);

} // namespace vantrel::dashboard
