#pragma once

#include "core/settings.h"
#include "core/shared_state.h"
#include "dashboard/feed_document.h"
#include "dashboard/history_api.h"
#include "dashboard/http_request.h"

#include <chrono>
#include <functional>
#include <string>
#include <string_view>

namespace vantrel::dashboard {

// A plain product token: the Server header goes out on every answer, before any login,
// and must not tell a scanner which program (a honeypot) it has found.
inline constexpr std::string_view SERVER_NAME = "httpd";
inline constexpr std::string_view REALM = "Honeypot Vantrel Secure Login";
inline constexpr std::string_view UNAUTHORIZED_BODY = "<h3>Unauthorized Access. Authentication Required.</h3>";

// The page, embedded from dashboard.html at build time.
std::string_view dashboard_page();

// IMF-fixdate ("Sun, 06 Nov 1994 08:49:37 GMT"), independent of the process locale.
std::string http_date(std::chrono::system_clock::time_point when);

// The feed document: five members, each alert's nine texts, ", " and ": " separators.
std::string encode_feed(const FeedSnapshot& snapshot);
void append_feed(std::string& out, const FeedSnapshot& snapshot);

// What one answer needs from outside the request. The settings are read only for a GET
// and the feed only for the feed, each once.
struct RequestContext {
    std::string date; // the Date header's value
    std::function<Settings()> settings;
    std::function<FeedSnapshot()> snapshot;
    // The current feed document; when empty, one is made from `snapshot`.
    std::function<std::shared_ptr<const FeedDocument>()> feed;
    // The history API and the analytics page, when the history index is on; without it
    // their paths are unknown (404) as before.
    std::function<ApiAnswer(std::string_view target)> history_api;
};

// The analytics page, embedded from analytics.html (with its charting library) at build time.
std::string_view analytics_page();

// The whole answer to one request head, as the bytes to send before closing.
std::string respond(const HttpRequest& request, const RequestContext& context);

// The answer to a GET whose login test has already been made (`admitted` is its outcome);
// the settings of the context are not read.
std::string respond_after_login(const HttpRequest& request, const RequestContext& context, bool admitted);

// 429 for a source shut out after too many failed logins, with the seconds to wait.
std::string too_many_requests(std::chrono::seconds retry_after, const std::string& date);

// The Content-Security-Policy of the page: its own inline script (by hash) and inline
// style, the feed from its own origin, nothing from anywhere else, no framing.
const std::string& page_content_security_policy();

// The answer to a head that could not be parsed (400, 414, 431, 505).
std::string error_response(int status, std::string_view method, const std::string& date);

// Parse and answer in one step: the server's whole request logic.
std::string respond_to_bytes(std::string_view head_bytes, const RequestContext& context);

} // namespace vantrel::dashboard
