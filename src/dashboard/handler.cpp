#include "dashboard/handler.h"
#include "dashboard/session_replay.h"
#include "dashboard/metrics_page.h"

#include "core/json_text.h"
#include "core/text_util.h"
#include "dashboard/basic_auth.h"
#include "dashboard/blocklist_page.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <ctime>

namespace vantrel::dashboard {
namespace {

std::string status_line_and_common(int code, std::string_view reason, const std::string& date) {
    std::string out;
    out.reserve(160);
    out.append("HTTP/1.0 ").append(std::to_string(code)).append(" ").append(reason).append("\r\n");
    out.append("Server: ").append(SERVER_NAME).append("\r\n");
    out.append("Date: ").append(date).append("\r\n");
    return out;
}

std::string html_escape(std::string_view text) {
    std::string out;
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        case '"': out += "&quot;"; break;
        case '\'': out += "&#x27;"; break;
        default: out += c;
        }
    }
    return out;
}

// Base64 of a SHA-256 digest, as CSP source expressions write hashes.
std::string sha256_base64(std::string_view bytes) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), digest);
    unsigned char text[4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1];
    const int n = EVP_EncodeBlock(text, digest, SHA256_DIGEST_LENGTH);
    return std::string(reinterpret_cast<const char*>(text), static_cast<std::size_t>(n));
}

// Headers every page and feed answer carries: nothing may frame them, sniff another type
// from them or learn their address from a link.
void append_security_headers(std::string& out, const std::string& policy) {
    out.append("Content-Security-Policy: ").append(policy).append("\r\n");
    out.append("X-Frame-Options: DENY\r\n");
    out.append("X-Content-Type-Options: nosniff\r\n");
    out.append("Referrer-Policy: no-referrer\r\n");
}

// The feed is data, never a document: it may load nothing and be framed by nobody.
const std::string FEED_POLICY = "default-src 'none'; frame-ancestors 'none'";

// Every feed answer, 200 or 304: kept by the browser only and asked again before every
// reuse, so a poll revalidates with its entity tag instead of reusing a stale copy.
void append_feed_cache_and_security_headers(std::string& out) {
    out.append("Cache-Control: private, no-cache\r\n");
    append_security_headers(out, FEED_POLICY);
}

std::string standard_error(int code, std::string_view reason, std::string_view explanation, bool with_body,
                           const std::string& date) {
    const std::string title = std::to_string(code) + " " + html_escape(reason);
    const std::string body = "<!DOCTYPE html>\n<html lang=\"en\">\n<head><meta charset=\"utf-8\"><title>" + title +
                             "</title></head>\n<body>\n<h1>" + title + "</h1>\n<p>" + std::string(explanation) +
                             "</p>\n</body>\n</html>\n";
    std::string out = status_line_and_common(code, reason, date);
    out.append("Connection: close\r\n");
    out.append("Content-Type: text/html; charset=utf-8\r\n");
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    if (with_body) out.append(body);
    return out;
}

// True when the text holds a byte outside printable ASCII, a quotation mark or a backslash.
// Eight bytes at a time: the feed scans every byte of every alert on each request.
bool needs_escape(std::string_view text) {
    constexpr std::uint64_t ones = 0x0101010101010101ULL;
    constexpr std::uint64_t high = 0x8080808080808080ULL;
    std::size_t i = 0;
    for (; i + 8 <= text.size(); i += 8) {
        std::uint64_t w;
        std::memcpy(&w, text.data() + i, 8);
        const std::uint64_t below_space = (w - ones * 0x20) & ~w & high;
        const std::uint64_t from_del = ((w + ones) | w) & high; // 0x7F and above
        const std::uint64_t q = w ^ (ones * '"');
        const std::uint64_t b = w ^ (ones * '\\');
        const std::uint64_t quote = (q - ones) & ~q & high;
        const std::uint64_t backslash = (b - ones) & ~b & high;
        if (below_space | from_del | quote | backslash) return true;
    }
    for (; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (c < 0x20 || c >= 0x7F || c == '"' || c == '\\') return true;
    }
    return false;
}

// Most texts of an alert are plain printable ASCII with nothing to escape; those have
// exactly one JSON form, the text in quotation marks, and are copied at once. Every other
// text goes through the program's JSON writer, which owns the escaping rules.
void append_text(std::string& out, std::string_view text) {
    if (needs_escape(text)) {
        // Format characters (bidirectional overrides and the like) would reorder what the
        // page shows; only texts beyond ASCII can hold one.
        if (needs_display_cleaning(text))
            append_json_string(out, display_text(text));
        else
            append_json_string(out, text);
        return;
    }
    out.push_back('"');
    out.append(text);
    out.push_back('"');
}

void append_member(std::string& out, std::string_view key, std::uint64_t value) {
    out.push_back('"');
    out.append(key);
    out.append("\": ");
    out.append(std::to_string(value));
}

} // namespace

std::string http_date(std::chrono::system_clock::time_point when) {
    static constexpr const char* day_names[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static constexpr const char* month_names[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                             "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // Calendar arithmetic in UTC, without the C library's gmtime (gmtime_r is POSIX only).
    using namespace std::chrono;
    const auto secs = floor<seconds>(when);
    const auto day = floor<days>(secs);
    const year_month_day ymd{day};
    const hh_mm_ss<seconds> hms{secs - day};
    const unsigned wday = weekday{day}.c_encoding();
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02u %s %04d %02d:%02d:%02d GMT", day_names[wday],
                  static_cast<unsigned>(ymd.day()), month_names[static_cast<unsigned>(ymd.month()) - 1],
                  static_cast<int>(ymd.year()), static_cast<int>(hms.hours().count()),
                  static_cast<int>(hms.minutes().count()), static_cast<int>(hms.seconds().count()));
    return buf;
}

void append_feed(std::string& out, const FeedSnapshot& s) {
    out.push_back('{');
    append_member(out, "total_threats", s.total_threats);
    out.append(", ");
    append_member(out, "blocked_ips", s.blocked_ips);
    out.append(", ");
    append_member(out, "unique_ips", s.unique_ips);
    out.append(", ");
    append_member(out, "active_ports", s.active_ports);
    out.append(", \"alerts\": [");
    bool first = true;
    for (const AlertRecord& a : s.recent_alerts) {
        if (!first) out.append(", ");
        first = false;
        out.append("{\"timestamp\": ");
        append_text(out, a.timestamp);
        out.append(", \"severity\": ");
        append_text(out, a.severity);
        out.append(", \"threat_type\": ");
        append_text(out, a.threat_type);
        out.append(", \"src_ip\": ");
        append_text(out, a.src_ip);
        out.append(", \"target_port\": ");
        append_text(out, a.target_port);
        out.append(", \"location_text\": ");
        append_text(out, a.location_text);
        out.append(", \"fw_status\": ");
        append_text(out, a.fw_status);
        out.append(", \"recommendation\": ");
        append_text(out, a.recommendation);
        out.append(", \"payload\": ");
        append_text(out, a.payload);
        // Only when the offline database named the network: a reader of the nine members
        // sees the feed it always had.
        if (!a.network.empty()) {
            out.append(", \"asn\": ");
            append_text(out, a.network);
        }
        out.push_back('}');
    }
    out.append("]}");
}

namespace {

// Member names and separators take about 180 bytes per alert; the texts add the rest, more
// when they need escapes.
std::size_t feed_size_estimate(const FeedSnapshot& snapshot) {
    std::size_t estimate = 128;
    for (const AlertRecord& a : snapshot.recent_alerts) {
        estimate += 200 + a.timestamp.size() + a.severity.size() + a.threat_type.size() + a.src_ip.size() +
                    a.target_port.size() + a.location_text.size() + a.fw_status.size() + a.recommendation.size() +
                    a.payload.size() + a.network.size();
    }
    return estimate;
}

} // namespace

std::string encode_feed(const FeedSnapshot& snapshot) {
    std::string out;
    out.reserve(feed_size_estimate(snapshot));
    append_feed(out, snapshot);
    return out;
}

std::string error_response(int status, std::string_view method, const std::string& date) {
    switch (status) {
    case 414:
        return standard_error(414, "URI Too Long", "The request line is longer than the server accepts.", true, date);
    case 431:
        return standard_error(431, "Request Header Fields Too Large", "The request's header lines are too large.",
                              true, date);
    case 505:
        return standard_error(505, "HTTP Version Not Supported", "Only HTTP/1.0 and HTTP/1.1 are served.", true,
                              date);
    case 501: {
        const std::string reason = "Unsupported method ('" + std::string(method) + "')";
        return standard_error(501, reason, "The server answers only GET requests.", method != "HEAD", date);
    }
    default:
        return standard_error(400, "Bad Request", "The request could not be understood.", true, date);
    }
}

namespace {

// Each inline script of a page by its hash: the browser hashes the text between the tags.
std::string content_security_policy_of(std::string_view page) {
    {
        std::string script_sources;
        for (std::size_t at = page.find("<script>"); at != std::string_view::npos;
             at = page.find("<script>", at + 1)) {
            const std::size_t begin = at + std::string_view("<script>").size();
            const std::size_t end = page.find("</script>", begin);
            if (end == std::string_view::npos) break;
            script_sources += " 'sha256-" + sha256_base64(page.substr(begin, end - begin)) + "'";
        }
        if (script_sources.empty()) script_sources = " 'none'";
        // Inline style stays allowed: the page sets style attributes on its own cells; the
        // feed's texts only ever become text, never markup or style.
        return "default-src 'none'; script-src" + script_sources +
               "; style-src 'unsafe-inline'; connect-src 'self'; img-src 'self'; base-uri 'none'; "
               "form-action 'none'; frame-ancestors 'none'";
    }
}

// The replay page's scripts: its own and the player, whose terminal runs as WebAssembly.
const std::string& replay_content_security_policy() {
    static const std::string policy = [] {
        std::string text = content_security_policy_of(replay_page());
        const std::size_t at = text.find("script-src");
        text.insert(at + std::string_view("script-src").size(), " 'wasm-unsafe-eval'");
        return text;
    }();
    return policy;
}

// The analytics page's scripts: its own and the bundled charting library.
const std::string& analytics_content_security_policy() {
    static const std::string policy = content_security_policy_of(analytics_page());
    return policy;
}

} // namespace

const std::string& page_content_security_policy() {
    static const std::string policy = content_security_policy_of(dashboard_page());
    return policy;
}

std::string too_many_requests(std::chrono::seconds retry_after, const std::string& date) {
    static constexpr std::string_view body = "<h3>Too many failed logins. Try again later.</h3>";
    std::string out = status_line_and_common(429, "Too Many Requests", date);
    out.append("Retry-After: ").append(std::to_string(std::max<long long>(1, retry_after.count()))).append("\r\n");
    out.append("Content-Type: text/html; charset=utf-8\r\n\r\n");
    out.append(body);
    return out;
}

std::string respond_after_login(const HttpRequest& request, const RequestContext& context, bool admitted) {
    if (!admitted) {
        std::string out = status_line_and_common(401, "Unauthorized", context.date);
        out.append("WWW-Authenticate: Basic realm=\"").append(REALM).append("\"\r\n");
        out.append("Content-Type: text/html; charset=utf-8\r\n\r\n");
        out.append(UNAUTHORIZED_BODY);
        return out;
    }

    if (request.target == "/" || request.target == "/index.html") {
        const std::string_view page = dashboard_page();
        std::string out = status_line_and_common(200, "OK", context.date);
        out.append("Content-Type: text/html; charset=utf-8\r\n");
        append_security_headers(out, page_content_security_policy());
        out.append("\r\n");
        out.reserve(out.size() + page.size());
        out.append(page);
        return out;
    }
    if (request.target == "/api/data") {
        // One document per state of the monitoring: a poll that finds the state unchanged gets
        // 304 and no body; a client that takes gzip gets the same document compressed.
        const std::shared_ptr<const FeedDocument> feed =
            context.feed ? context.feed() : make_feed_document(context.snapshot());
        const bool gzip = accepts_gzip(request.header("Accept-Encoding"));
        const std::string& etag = gzip ? feed->gzip_etag() : feed->etag();
        // Browsers use an entity tag only from an HTTP/1.1 answer (Chromium ignores it in an
        // HTTP/1.0 one), so an HTTP/1.1 client gets its feed answers as HTTP/1.1, with the
        // close that ends every answer announced and the body's length given.
        const bool http11 = request.version == "HTTP/1.1";
        const auto feed_status_line = [&](int code, std::string_view reason) {
            std::string out = status_line_and_common(code, reason, context.date);
            if (http11) out.replace(0, std::string_view("HTTP/1.0").size(), "HTTP/1.1");
            return out;
        };
        if (none_match(request.header("If-None-Match"), etag)) {
            std::string out = feed_status_line(304, "Not Modified");
            out.append("ETag: ").append(etag).append("\r\n");
            out.append("Vary: Accept-Encoding\r\n");
            append_feed_cache_and_security_headers(out);
            if (http11) out.append("Connection: close\r\n");
            out.append("\r\n");
            return out;
        }
        const std::string& body = gzip ? feed->gzip_body() : feed->body();
        std::string out = feed_status_line(200, "OK");
        out.append("Content-Type: application/json; charset=utf-8\r\n");
        out.append("ETag: ").append(etag).append("\r\n");
        out.append("Vary: Accept-Encoding\r\n");
        if (gzip) out.append("Content-Encoding: gzip\r\n");
        append_feed_cache_and_security_headers(out);
        if (http11) {
            out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
            out.append("Connection: close\r\n");
        }
        out.append("\r\n");
        out.reserve(out.size() + body.size());
        out.append(body);
        return out;
    }
    if (target_path(request.target) == BLOCKLIST_PATH)
        return blocklist_response(request, context.date, std::chrono::system_clock::now(), BLOCK_LIST_FILE());
    if (request.target == "/metrics") {
        // For Prometheus, behind the same login: HTTP/1.1 to an HTTP/1.1 client, its length
        // given and the close announced, like the feed.
        const std::string body = metrics_document();
        std::string out = status_line_and_common(200, "OK", context.date);
        if (request.version == "HTTP/1.1") out.replace(0, std::string_view("HTTP/1.0").size(), "HTTP/1.1");
        out.append("Content-Type: text/plain; version=0.0.4; charset=utf-8\r\n");
        out.append("Cache-Control: no-store\r\n");
        append_security_headers(out, FEED_POLICY);
        out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n");
        if (request.version == "HTTP/1.1") out.append("Connection: close\r\n");
        out.append("\r\n");
        out.append(body);
        return out;
    }
    if (target_path(request.target) == SESSION_API_PATH) {
        const auto recording = session_recording(request.target);
        if (!recording) {
            std::string out = status_line_and_common(404, "Not Found", context.date);
            out.append("\r\n");
            return out;
        }
        std::string out = status_line_and_common(200, "OK", context.date);
        out.append("Content-Type: application/x-asciicast; charset=utf-8\r\n");
        out.append("Cache-Control: no-store\r\n");
        append_security_headers(out, FEED_POLICY);
        out.append("Content-Length: ").append(std::to_string(recording->size())).append("\r\n\r\n");
        out.append(*recording);
        return out;
    }
    if (target_path(request.target) == REPLAY_PATH) {
        const std::string_view page = replay_page();
        std::string out = status_line_and_common(200, "OK", context.date);
        out.append("Content-Type: text/html; charset=utf-8\r\n");
        append_security_headers(out, replay_content_security_policy());
        out.append("\r\n");
        out.append(page);
        return out;
    }
    if (context.history_api && (request.target == "/analytics" || request.target == "/analytics.html")) {
        const std::string_view page = analytics_page();
        std::string out = status_line_and_common(200, "OK", context.date);
        out.append("Content-Type: text/html; charset=utf-8\r\n");
        append_security_headers(out, analytics_content_security_policy());
        out.append("\r\n");
        out.append(page);
        return out;
    }
    if (context.history_api && is_history_path(request.target)) {
        const ApiAnswer answer = context.history_api(request.target);
        const std::string_view reason = answer.status == 200   ? "OK"
                                        : answer.status == 400 ? "Bad Request"
                                                               : "Service Unavailable";
        std::string out = status_line_and_common(answer.status, reason, context.date);
        out.append("Content-Type: ").append(answer.content_type).append("\r\n");
        out.append("Cache-Control: no-store\r\n");
        if (!answer.file_name.empty())
            out.append("Content-Disposition: attachment; filename=\"").append(answer.file_name).append("\"\r\n");
        append_security_headers(out, FEED_POLICY);
        out.append("Content-Length: ").append(std::to_string(answer.body.size())).append("\r\n\r\n");
        out.append(answer.body);
        return out;
    }
    std::string out = status_line_and_common(404, "Not Found", context.date);
    out.append("\r\n");
    return out;
}

std::string respond(const HttpRequest& request, const RequestContext& context) {
    if (request.method != "GET") return error_response(501, request.method, context.date);
    const Settings settings = context.settings();
    // A machine's token opens the block list and nothing else.
    if (blocklist_token_admits(request, settings)) return respond_after_login(request, context, true);
    return respond_after_login(request, context, authenticate(request.header("Authorization"), settings));
}

std::string respond_to_bytes(std::string_view head_bytes, const RequestContext& context) {
    const ParseOutcome parsed = parse_request_head(head_bytes);
    switch (parsed.state) {
    case ParseState::complete: return respond(parsed.request, context);
    case ParseState::failed: return error_response(parsed.error_status, {}, context.date);
    case ParseState::incomplete: break;
    }
    return error_response(400, {}, context.date);
}

} // namespace vantrel::dashboard
