// fetch_download over the program's HTTP client.
#include "core/ip_address.h"
#include "core/sha256.h"
#include "decoys/download_fetcher.h"
#include "net/http_client.h"

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <algorithm>

namespace vantrel::decoys {

namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// Counts redirect hops after the first request: the loop makes at most REDIRECT_LIMIT + 1
// requests, six in all, before it gives up.
constexpr int REDIRECT_LIMIT = 5;

// The port stays text because it goes straight into the resolver call and the pinned resolve
// entry.
struct Target {
    std::string scheme, host, port;
};

// scheme://[user@]host[:port]/...: the parts fetching needs; nullopt when it is not http(s).
std::optional<Target> target_of(const std::string& url) {
    const std::size_t colon = url.find("://");
    if (colon == std::string::npos)
        return std::nullopt;
    Target t;
    for (const char c : url.substr(0, colon))
        t.scheme += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (t.scheme != "http" && t.scheme != "https")
        return std::nullopt;
    std::string authority = url.substr(colon + 3);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (const std::size_t at = authority.rfind('@'); at != std::string::npos)
        authority = authority.substr(at + 1);
    // For a bracketed IPv6 literal, the host is what lies between the brackets. The port is what
    // follows "]:", and other text after ']' is ignored.
    if (!authority.empty() && authority[0] == '[') {
        const std::size_t close = authority.find(']');
        if (close == std::string::npos)
            return std::nullopt;
        t.host = authority.substr(1, close - 1);
        authority = authority.substr(close + 1);
        if (!authority.empty() && authority[0] == ':')
            t.port = authority.substr(1);
    } else {
        // Otherwise the first ':' splits host from port.
        const std::size_t port = authority.find(':');
        t.host = authority.substr(0, port);
        if (port != std::string::npos)
            t.port = authority.substr(port + 1);
    }
    // A missing or empty port becomes the scheme's default, e.g. 443 for https.
    if (t.port.empty())
        t.port = t.scheme == "https" ? "443" : "80";
    // The host must be non-empty, and the port must be all digits with at most five of them.
    if (t.host.empty() || t.port.find_first_not_of("0123456789") != std::string::npos || t.port.size() > 5)
        return std::nullopt;
    return t;
}

// Networks a fetch never reaches: this host, loopback, private, shared, link-local,
// documentation-free special ranges, multicast and the ones that wrap an IPv4 address.
bool public_address(const IpAddress& raw) {
    const IpAddress a = unmapped(raw);
    static const char* const CLOSED[] = {
        "0.0.0.0/8",     "10.0.0.0/8",    "100.64.0.0/10",  "127.0.0.0/8",    "169.254.0.0/16",
        "172.16.0.0/12", "192.0.0.0/24",  "192.168.0.0/16", "198.18.0.0/15",  "224.0.0.0/3",
        "::/127",        "::ffff:0:0/96", "64:ff9b::/96",   "64:ff9b:1::/48", "2002::/16",
        "fc00::/7",      "fe80::/10",     "fec0::/10",      "ff00::/8",
    };
    // The ranges are parsed on every call, and a range text that fails to parse closes nothing.
    for (const char* text : CLOSED) {
        const auto range = parse_ip_range(text);
        if (range.ok() && range.value->contains(a))
            return false;
    }
    return true;
}

// True when the address is one of this host's: only those can be bound to.
bool own_address(const asio::ip::address& address) {
    // Binding a throwaway socket to the address with port 0 succeeds only for an address
    // configured on this host. If the socket cannot even be opened, the address counts as not this
    // host's.
    asio::io_context io;
    tcp::socket socket(io);
    boost::system::error_code ec;
    socket.open(address.is_v6() ? tcp::v6() : tcp::v4(), ec);
    if (ec)
        return false;
    socket.bind(tcp::endpoint(address, 0), ec);
    return !ec;
}

// The address to connect to for `host`: the first that may be reached, or the reason none.
std::string choose_address(const Target& t, bool private_ok, std::string& error) {
    asio::io_context io;
    tcp::resolver resolver(io);
    boost::system::error_code ec;
    // Resolution is synchronous. A resolver error or an empty answer ends the fetch with a reason
    // naming the host.
    const auto results = resolver.resolve(t.host, t.port, ec);
    if (ec || results.empty()) {
        error = "not fetched: " + t.host + " has no address";
        return {};
    }
    // Results are tried in resolver order. An entry whose text does not parse as an IpAddress is
    // skipped.
    for (const auto& entry : results) {
        const asio::ip::address address = entry.endpoint().address();
        const auto parsed = parse_ip(address.to_string());
        if (!parsed)
            continue;
        // private_ok skips both checks. Otherwise the address must lie outside every closed range
        // and not be bindable here.
        if (private_ok || (public_address(*parsed) && !own_address(address)))
            return address.to_string();
    }
    // This is reached when every resolved address was refused or could not be parsed.
    error = "not fetched: " + t.host + " is this host or an internal address";
    return {};
}

} // namespace

// Each hop re-parses the URL, re-resolves it and re-checks the address, then makes one request
// with redirects off. Any failure sets entry["error"] and returns at once.
FetchEntry fetch_download(const std::string& url, const shell::FetchSettings& settings, Quarantine& quarantine,
                          const std::function<bool()>& cancelled) {
    FetchEntry entry = fetch_entry(url);
    const auto started = std::chrono::steady_clock::now();
    // The quarantine's per-file byte limit also bounds the response body.
    const std::uint64_t limit = quarantine.limits().file_bytes;
    std::string current = url;
    for (int hop = 0; hop <= REDIRECT_LIMIT; ++hop) {
        const auto target = target_of(current);
        if (!target) {
            entry["error"] = "not fetched: only http and https are";
            return entry;
        }
        std::string error;
        const std::string address = choose_address(*target, settings.private_addresses, error);
        if (address.empty()) {
            entry["error"] = error;
            return entry;
        }
        // The time budget is shared by all hops: each hop gets what is left of settings.time_limit
        // since the first one started.
        const auto spent =
            std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started);
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(settings.time_limit) - spent;
        if (left <= std::chrono::milliseconds(0)) {
            entry["error"] = "not fetched: out of time";
            return entry;
        }
        net::HttpRequest request;
        request.url = current;
        request.headers = {{"User-Agent", "Wget/1.21.3"}, {"Accept", "*/*"}};
        request.follow_redirects = false;
        request.max_body = static_cast<std::size_t>(limit);
        // Connect and read waits are each capped at 10 s and never exceed the time left, e.g. 4 s
        // left gives 4 s for each.
        request.connect_timeout = std::min(left, std::chrono::milliseconds(10'000));
        request.read_timeout = std::min(left, std::chrono::milliseconds(10'000));
        request.total_timeout = left;
        request.cancelled = cancelled;
        request.path_as_is = true;
        // Connect to the address checked above, whatever the name resolves to a moment later.
        const std::string literal = address.find(':') == std::string::npos ? address : "[" + address + "]";
        request.resolve = {target->host + ":" + target->port + ":" + literal};
        const net::HttpResponse answer = net::http_request(request);
        if (!answer.ok) {
            entry["error"] = "not fetched: " + answer.error;
            return entry;
        }
        if (answer.status >= 300 && answer.status < 400) {
            const auto location = answer.header("Location");
            if (!location || location->empty()) {
                entry["error"] = "not fetched: HTTP " + std::to_string(answer.status) + " without a Location";
                return entry;
            }
            if (location->find("://") != std::string::npos)
                current = *location;
            else if ((*location)[0] == '/')
                current = target->scheme + "://" + target->host + ":" + target->port + *location;
            else
                current = current.substr(0, current.rfind('/') + 1) + *location;
            continue;
        }
        // Only a 200 counts as a download; every other status, other 2xx included, becomes an
        // error.
        if (answer.status != 200) {
            entry["error"] = "not fetched: HTTP " + std::to_string(answer.status);
            return entry;
        }
        // The body is offered to the quarantine under its SHA-256 hex, and "quarantined" records
        // what keep() returns.
        const std::string hash = sha256_hex_of(answer.body);
        entry["size"] = answer.body.size();
        entry["sha256"] = hash;
        entry["quarantined"] = quarantine.keep(hash, answer.body, answer.body.size());
        return entry;
    }
    // This is reached when the sixth response in a row is still a redirect.
    entry["error"] = "not fetched: more than " + std::to_string(REDIRECT_LIMIT) + " redirects";
    return entry;
}

} // namespace vantrel::decoys
