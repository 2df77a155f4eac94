#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::dashboard {

// Limits of the request head. The request line may be 65,536 bytes long without its line
// end; the header lines after it together at most HEADER_BYTES_LIMIT, at most
// HEADER_COUNT_LIMIT of them.
inline constexpr std::size_t REQUEST_LINE_LIMIT = 65536;
inline constexpr std::size_t HEADER_BYTES_LIMIT = 65536;
inline constexpr std::size_t HEADER_COUNT_LIMIT = 100;

struct HttpRequest {
    std::string method;
    std::string target; // exactly as the request line holds it
    std::string version; // "HTTP/1.1"
    std::vector<std::pair<std::string, std::string>> headers; // in arrival order, values trimmed

    // The first header of that name, compared without regard to case.
    std::optional<std::string> header(std::string_view name) const;
};

enum class ParseState {
    incomplete, // the head has not ended yet and no limit is exceeded: read more
    complete,
    failed, // answer with `error_status`
};

struct ParseOutcome {
    ParseState state = ParseState::incomplete;
    HttpRequest request;
    int error_status = 0;  // 400, 414, 431 or 505 when failed
    std::size_t head_size = 0; // bytes of the head, its empty line included, when complete
};

// Parses the head (request line and header lines) of an HTTP/1.x request from the bytes
// received so far. Lines end in CR LF or a lone LF. Anything after the head is not
// looked at.
ParseOutcome parse_request_head(std::string_view bytes);

// A query's name or value decoded: "+" is a blank, "%hh" the byte it names; nullopt for a
// broken escape ("%" without two hex digits after it).
std::optional<std::string> percent_decode(std::string_view text);

} // namespace vantrel::dashboard
