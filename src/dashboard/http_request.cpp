/*
 * Parses the head of an HTTP/1.x request from the bytes received so far, and decodes
 * percent-escaped query text. parse_request_head is meant to be called again on the whole buffer
 * each time more bytes arrive. It answers incomplete until the empty line arrives, failed with a
 * status as soon as a limit is crossed or the request line is malformed, and complete with method,
 * target, version and headers copied into owned strings. The helpers in the unnamed namespace
 * supply the character classes, the case-blind comparison and the trimming.
 */
#include "dashboard/http_request.h"

#include <algorithm>

namespace vantrel::dashboard {
namespace {

// Gives the value of one hex digit in either case, or -1, which percent_decode treats as a broken
// escape.
int hex_value(char c) {
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

// Accepts the token characters of HTTP: ASCII letters, digits and the listed symbols.
bool is_tchar(unsigned char c) {
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

bool is_token(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return is_tchar(static_cast<unsigned char>(c)); });
}

// Lowers ASCII letters only, so the result does not depend on the locale.
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool iequals(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return lower(x) == lower(y); });
}

// Strips spaces and tabs at both ends only; blanks inside the value stay.
std::string_view trim_ows(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Lets a line end in CR LF or in a lone LF.
std::string_view strip_cr(std::string_view line) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    return line;
}

ParseOutcome fail(int status) {
    ParseOutcome o;
    o.state = ParseState::failed;
    o.error_status = status;
    return o;
}

// "HTTP/" digit "." digit; gives the major version or -1.
int http_major(std::string_view version) {
    // "HTTP/1.1" gives 1 and "HTTP/2.0" gives 2, while "HTTP/1.10" is 9 bytes long and gives -1.
    if (version.size() != 8 || !version.starts_with("HTTP/") || version[6] != '.') return -1;
    const char major = version[5];
    const char minor = version[7];
    if (major < '0' || major > '9' || minor < '0' || minor > '9') return -1;
    return major - '0';
}

bool has_control_or_space(std::string_view s) {
    return std::any_of(s.begin(), s.end(), [](char ch) {
        const auto c = static_cast<unsigned char>(ch);
        return c <= 0x20 || c == 0x7F;
    });
}

} // namespace

// Scans in arrival order, so a repeated header yields its first value.
std::optional<std::string> HttpRequest::header(std::string_view name) const {
    for (const auto& [key, value] : headers) {
        if (iequals(key, name)) return value;
    }
    return std::nullopt;
}

ParseOutcome parse_request_head(std::string_view bytes) {
    const std::size_t line_end = bytes.find('\n');
    if (line_end == std::string_view::npos) {
        // The line end may still come as long as the line could still fit (with its CR).
        if (bytes.size() > REQUEST_LINE_LIMIT + 1) return fail(414);
        return {};
    }
    const std::string_view request_line = strip_cr(bytes.substr(0, line_end));
    if (request_line.size() > REQUEST_LINE_LIMIT) return fail(414);

    ParseOutcome out;
    // Header lines until the empty line.
    std::size_t pos = line_end + 1;
    std::size_t header_bytes = 0;
    bool ended = false;
    std::vector<std::string_view> lines;
    // When pos equals the size, nothing follows yet: find misses and the pending text is empty.
    while (pos <= bytes.size()) {
        const std::size_t next = bytes.find('\n', pos);
        if (next == std::string_view::npos) {
            // A lone CR may still become the empty line that ends the head, which no limit
            // counts: the same head must not be refused only because its last byte came late.
            const std::string_view pending = bytes.substr(pos);
            if (pending != "\r" && header_bytes + pending.size() > HEADER_BYTES_LIMIT) return fail(431);
            break;
        }
        const std::string_view line = strip_cr(bytes.substr(pos, next - pos));
        // Counts each line with its line end, so a CR LF line adds its length plus 2.
        header_bytes += next + 1 - pos;
        pos = next + 1;
        if (line.empty()) {
            ended = true;
            break;
        }
        // The count is checked before the push, so at most 100 header lines are kept and a 101st
        // fails.
        if (header_bytes > HEADER_BYTES_LIMIT || lines.size() >= HEADER_COUNT_LIMIT) return fail(431);
        lines.push_back(line);
    }

    // The request line is judged as soon as it is complete, so a bad one is answered
    // without waiting for the rest of the head.
    std::vector<std::string_view> words;
    {
        std::string_view rest = request_line;
        // Splits on single spaces; anything else a request line holds stays inside a word.
        while (!rest.empty()) {
            const std::size_t blank = rest.find(' ');
            const std::string_view word = rest.substr(0, blank);
            if (word.empty()) return fail(400); // a doubled, leading or trailing blank
            words.push_back(word);
            if (blank == std::string_view::npos) break;
            rest.remove_prefix(blank + 1);
            if (rest.empty()) return fail(400);
        }
    }
    if (words.size() != 3) return fail(400);
    if (!is_token(words[0]) || has_control_or_space(words[1])) return fail(400);
    const int major = http_major(words[2]);
    if (major < 0) return fail(400);
    // HTTP/0.x gets 400, and major versions 2 to 9 get 505.
    if (major != 1) return fail(major == 0 ? 400 : 505);

    // A valid request line in an unfinished head returns the default outcome, which is incomplete.
    if (!ended) return {};

    out.request.method = std::string(words[0]);
    out.request.target = std::string(words[1]);
    out.request.version = std::string(words[2]);
    for (const std::string_view line : lines) {
        const std::size_t colon = line.find(':');
        // No blank before the colon and no folded continuation lines.
        if (colon == std::string_view::npos || !is_token(line.substr(0, colon))) return fail(400);
        const std::string_view value = trim_ows(line.substr(colon + 1));
        // Tabs are allowed inside a value; every other control byte and DEL are refused.
        if (std::any_of(value.begin(), value.end(), [](char ch) {
                const auto c = static_cast<unsigned char>(ch);
                return (c < 0x20 && c != '\t') || c == 0x7F;
            }))
            return fail(400);
        out.request.headers.emplace_back(std::string(line.substr(0, colon)), std::string(value));
    }
    out.state = ParseState::complete;
    // pos lies just past the LF of the empty line, so bytes from pos on belong to the body.
    out.head_size = pos;
    return out;
}

std::optional<std::string> percent_decode(std::string_view text) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '+') {
            out += ' ';
        } else if (text[i] == '%') {
            // "%4" at the end of the text has i + 2 equal to the size and gives nullopt; "%41"
            // passes because 2 < 3.
            if (i + 2 >= text.size())
                return std::nullopt;
            const int hi = hex_value(text[i + 1]), lo = hex_value(text[i + 2]);
            if (hi < 0 || lo < 0)
                return std::nullopt;
            // The decoded byte may have any value, NUL included; no character encoding is checked.
            out += static_cast<char>(hi * 16 + lo);
            i += 2;
        } else {
            out += text[i];
        }
    }
    return out;
}

} // namespace vantrel::dashboard
