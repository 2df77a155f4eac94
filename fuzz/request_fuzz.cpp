// Raw bytes as a client sends them to the dashboard: the head parser, the router and the
// login test. The answer is always one well-formed HTTP/1.0 head (HTTP/1.1 for the feed to an
// HTTP/1.1 client); the page and the feed
// are only ever given with the right login; a head that is complete is never judged on a
// prefix of it (the server parses again as bytes arrive).
#include "dashboard/basic_auth.h"
#include "dashboard/blocklist_page.h"
#include "dashboard/handler.h"
#include "dashboard/http_request.h"

#include <cstdint>
#include <string>

namespace {

using namespace vantrel::dashboard;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

const vantrel::Settings& settings() {
    static const vantrel::Settings s = {
        {"webhook_url", ""}, {"web_user", "admin"}, {"web_pass", "s3cret pass"}, {"blocklist_token", "fuzz-token"}};
    return s;
}

// Status line and header lines: printable text, "Name: value", nothing smuggled in.
int check_answer_head(const std::string& answer) {
    const std::size_t head_end = answer.find("\r\n\r\n");
    check(head_end != std::string::npos);
    const std::string_view head(answer.data(), head_end);
    check((head.starts_with("HTTP/1.0 ") || head.starts_with("HTTP/1.1 ")) && head.size() >= 12);
    const int status = (head[9] - '0') * 100 + (head[10] - '0') * 10 + (head[11] - '0');
    std::size_t pos = 0;
    bool first = true;
    while (pos <= head.size()) {
        std::size_t end = head.find("\r\n", pos);
        if (end == std::string_view::npos) end = head.size();
        const std::string_view line = head.substr(pos, end - pos);
        for (const char c : line) check(c != '\r' && c != '\n' && c != '\0');
        if (!first) {
            const std::size_t colon = line.find(": ");
            check(colon != std::string_view::npos && colon > 0);
            for (const char c : line.substr(0, colon)) check(c != ' ' && c != '\t');
        }
        first = false;
        pos = end + 2;
    }
    return status;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view bytes(reinterpret_cast<const char*>(data), size);
    int snapshots = 0;
    RequestContext context;
    context.date = "Thu, 01 Jan 2026 00:00:00 GMT";
    context.settings = [] { return settings(); };
    context.snapshot = [&snapshots] {
        ++snapshots;
        return vantrel::FeedSnapshot{};
    };

    const ParseOutcome parsed = parse_request_head(bytes);
    const std::string answer = respond_to_bytes(bytes, context);
    const int status = check_answer_head(answer);

    if (parsed.state != ParseState::complete) {
        check(status >= 400 && status != 401 && snapshots == 0);
        if (parsed.state == ParseState::failed) check(status == parsed.error_status);
        return 0;
    }

    check(parsed.head_size > 0 && parsed.head_size <= bytes.size());
    // The head alone parses to the same request, and no shorter prefix completes or fails.
    const ParseOutcome again = parse_request_head(bytes.substr(0, parsed.head_size));
    check(again.state == ParseState::complete && again.head_size == parsed.head_size);
    check(again.request.method == parsed.request.method && again.request.target == parsed.request.target &&
          again.request.headers == parsed.request.headers);
    const std::size_t step = parsed.head_size > 256 ? parsed.head_size / 64 : 1;
    for (std::size_t k = 0; k < parsed.head_size; k += step)
        check(parse_request_head(bytes.substr(0, k)).state == ParseState::incomplete);
    check(parse_request_head(bytes.substr(0, parsed.head_size - 1)).state == ParseState::incomplete);

    const bool logged_in = authenticate(parsed.request.header("Authorization"), settings());
    const std::string& target = parsed.request.target;
    const bool feed = parsed.request.method == "GET" && logged_in && target == "/api/data";
    // The block list: behind the login, or its token, which opens nothing else.
    const bool token = blocklist_token_admits(parsed.request, settings());
    check(!token || target_path(target) == BLOCKLIST_PATH);
    const bool blocklist =
        parsed.request.method == "GET" && (logged_in || token) && target_path(target) == BLOCKLIST_PATH;
    check(answer.starts_with("HTTP/1.1 ") == ((feed || blocklist) && parsed.request.version == "HTTP/1.1"));
    if (parsed.request.method != "GET") {
        check(status == 501 && snapshots == 0);
    } else if (blocklist) {
        check((status == 200 || status == 304 || status == 503) && snapshots == 0);
    } else if (!logged_in) {
        check(status == 401 && snapshots == 0);
    } else if (feed) {
        // 304 when the request names the tag of the empty state's document, or "*".
        check((status == 200 || status == 304) && snapshots == 1);
    } else if (target == "/" || target == "/index.html") {
        check(status == 200 && snapshots == 0);
    } else {
        check(status == 404 && snapshots == 0);
    }
    return 0;
}
