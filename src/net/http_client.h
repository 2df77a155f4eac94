#pragma once

#include <chrono>
#include <string>
#include <utility>
#include <vector>

namespace vantrel::net {

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::pair<std::string, std::string>> headers; // sent exactly these (plus Host)
    std::string body;
    std::chrono::milliseconds connect_timeout{3000};
    // Limit on each wait for data (curl low-speed limit of 1 byte/s over this time).
    std::chrono::milliseconds read_timeout{3000};
    // Whole-transfer cap; 0 = none.
    std::chrono::milliseconds total_timeout{0};
    bool follow_redirects = true;
    bool read_body = true;           // false: send, then stop without reading the answer
    std::size_t max_body = 64 << 20; // answers larger than this fail
};

struct HttpResponse {
    bool ok = false;       // a complete HTTP answer arrived
    long status = 0;       // its status code
    std::string body;
    std::string error;     // transport error text when !ok
};

// libcurl (OpenSSL). Verifies certificates for https; trusted roots from the standard
// SSL_CERT_FILE variable when set. Thread-safe; each call is independent.
HttpResponse http_request(const HttpRequest& request);

} // namespace vantrel::net
