#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel::net {

struct HttpRequest {
    std::string method = "GET"; // GET, POST, HEAD, or any other verb
    std::string url;            // http:// or https:// only
    // Sent exactly these, in this order; the client adds only Host (and Content-Length
    // when there is a body). No default Accept, User-Agent, Content-Type or Expect.
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
    std::chrono::milliseconds connect_timeout{3000};
    // Limit on each wait for data: the request fails when no byte moves either way
    // (TLS handshake included) for this long. Not a limit on the whole exchange.
    std::chrono::milliseconds read_timeout{3000};
    // Whole-exchange cap; 0 = none.
    std::chrono::milliseconds total_timeout{0};
    bool follow_redirects = true;
    int max_redirects = 10;
    // false: send the request and stop as soon as the status line of the answer has
    // arrived; neither headers nor body are read (fire-and-forget posts).
    bool read_body = true;
    std::size_t max_body = 64 << 20; // answers with a longer body fail
    // Keep "." and ".." path segments as they are instead of resolving them, so a
    // segment built from outside input cannot climb out of its place in the path.
    bool path_as_is = false;
    // Polled while the exchange runs (about every 50 ms); true ends it with an error.
    std::function<bool()> cancelled;
    // Fixed name resolutions, curl's "host:port:address" form (CURLOPT_RESOLVE): the
    // named host and port connect to that address while TLS still checks the host name.
    std::vector<std::string> resolve;
};

struct HttpResponse {
    bool ok = false;           // an HTTP answer arrived (complete, or its status line when !read_body)
    long status = 0;           // status code of the final answer
    std::string body;          // empty when !read_body
    std::string error;         // transport error text when !ok
    std::string effective_url; // the address of the final answer, after redirects
    // Header lines of the final answer, in arrival order, names as sent, values trimmed;
    // empty when !read_body.
    std::vector<std::pair<std::string, std::string>> headers;

    // First header of that name (case-insensitive), or nullopt.
    std::optional<std::string> header(std::string_view name) const;
};

// libcurl (OpenSSL). Certificates are always verified for https; the trusted roots come
// from the standard SSL_CERT_FILE variable when it is set. Thread-safe; each call is
// independent (its own connection), no signals are used.
HttpResponse http_request(const HttpRequest& request);

// Percent-encodes every byte outside the URL's unreserved set (A-Z a-z 0-9 - . _ ~) and
// `keep`, so outside text can stand in one path segment or query value.
std::string percent_encode(std::string_view text, std::string_view keep = {});

} // namespace vantrel::net
