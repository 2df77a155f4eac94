#pragma once

#include "core/block_list.h"
#include "core/settings.h"
#include "dashboard/http_request.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::dashboard {

// The block list for other machines' firewalls: GET /api/blocklist, behind the login or a
// read-only token (the settings key blocklist_token) that opens this one route only.
inline constexpr std::string_view BLOCKLIST_PATH = "/api/blocklist";

// The request target without its query.
std::string_view target_path(std::string_view target);

// The standing blocks (permanent, or expiring after `now`), one address per line ("\n"),
// each once, in the file's order.
std::string blocklist_text(const std::vector<BlockEntry>& entries, TimePoint now);

// Whether the request is for the block list and carries the configured token, as
// "Authorization: Bearer <token>" or "?token=<token>" (percent-decoded). Compared in
// constant time. No token configured (absent, empty or not a text): never.
bool blocklist_token_admits(const HttpRequest& request, const Settings& settings);

// The answer to an admitted GET of the block list, read from `path` (the block list file):
// 200 text/plain with an ETag, or 304 when If-None-Match holds it; 503 when the file cannot
// be read, never a partial list. `date` is the Date header's value.
std::string blocklist_response(const HttpRequest& request, const std::string& date, TimePoint now,
                               const std::filesystem::path& path);

} // namespace vantrel::dashboard
