/*
 * Serves the block list to other machines' firewalls. A request is admitted by a bearer or query
 * token, compared through SHA-256 digests, and the response is built from the block list file. The
 * rendered text and its ETag sit in one process-wide cache under a mutex. The cache is reused
 * while the file's path, size and modification time are unchanged and the earliest future expiry
 * has not been reached. Every response echoes the request's HTTP version and sends no-cache
 * headers, and a matching If-None-Match gets a 304 without a body.
 */
#include "dashboard/blocklist_page.h"

#include "dashboard/feed_document.h"
#include "dashboard/handler.h"
#include "dashboard/http_request.h"

#include <openssl/crypto.h>
#include <openssl/sha.h>

#include <array>
#include <cctype>
#include <cstdio>
#include <mutex>
#include <unordered_set>

namespace vantrel::dashboard {
namespace {

using Digest = std::array<unsigned char, SHA256_DIGEST_LENGTH>;

Digest sha256(std::string_view bytes) {
    Digest d{};
    SHA256(reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size(), d.data());
    return d;
}

// The value of `name` in the target's query, the first one.
std::optional<std::string> query_value(std::string_view target, std::string_view name) {
    const std::size_t q = target.find('?');
    if (q == std::string_view::npos)
        return std::nullopt;
    std::string_view query = target.substr(q + 1);
    // Pairs are split at '&', and only the name before the first '=' is compared, without
    // decoding. A pair without '=' is skipped, so for "?a&token=x" the loop passes "a" and returns
    // percent_decode of "x".
    while (!query.empty()) {
        const std::size_t amp = query.find('&');
        const std::string_view pair = query.substr(0, amp);
        const std::size_t eq = pair.find('=');
        if (eq != std::string_view::npos && pair.substr(0, eq) == name)
            return percent_decode(pair.substr(eq + 1));
        if (amp == std::string_view::npos)
            break;
        query.remove_prefix(amp + 1);
    }
    return std::nullopt;
}

std::optional<std::string> configured_token(const Settings& settings) {
    const auto it = settings.find("blocklist_token");
    if (it == settings.end() || it->is_null())
        return std::nullopt;
    // An absent or null key gives no token. Any other non-text type also opens nothing, and its
    // message is printed once per process because call_once runs the lambda only the first time.
    if (!it->is_string()) {
        static std::once_flag said;
        std::call_once(said, [] {
            std::fprintf(stderr, "Honeypot Vantrel dashboard: blocklist_token is not a text; no token opens the block "
                                 "list\n");
        });
        return std::nullopt;
    }
    std::string token = it->get<std::string>();
    // An empty text is refused too, so a blank setting cannot match an empty "?token=" in the
    // query.
    if (token.empty())
        return std::nullopt;
    return token;
}

std::string entity_tag(std::string_view body) {
    // The tag is the first 16 bytes of the body's SHA-256 as 32 lowercase hex digits in double
    // quotes, 34 characters in all, so equal lists give equal tags across rebuilds.
    const Digest d = sha256(body);
    static constexpr char hex[] = "0123456789abcdef";
    std::string tag = "\"";
    for (std::size_t i = 0; i < 16; ++i) {
        tag += hex[d[i] >> 4];
        tag += hex[d[i] & 15];
    }
    tag += '"';
    return tag;
}

std::string head(int code, std::string_view reason, const HttpRequest& request, const std::string& date) {
    // Only an HTTP/1.1 request gets a 1.1 status line and an explicit Connection: close. Anything
    // else is answered as HTTP/1.0, which closes after the response by default.
    std::string out = (request.version == "HTTP/1.1" ? "HTTP/1.1 " : "HTTP/1.0 ") + std::to_string(code) + " " +
                      std::string(reason) + "\r\n";
    out.append("Server: ").append(SERVER_NAME).append("\r\n");
    out.append("Date: ").append(date).append("\r\n");
    // Data for firewalls, never a document; revalidated before every reuse.
    out.append("Cache-Control: private, no-cache\r\n");
    out.append("Content-Security-Policy: default-src 'none'; frame-ancestors 'none'\r\n");
    out.append("X-Content-Type-Options: nosniff\r\n");
    if (request.version == "HTTP/1.1")
        out.append("Connection: close\r\n");
    return out;
}

// The last list made, kept while the file is unchanged and no block in it has expired: a
// firewall polling every minute costs one stat, not a parse of 100,000 entries.
struct Cached {
    std::uintmax_t size = 0;
    std::filesystem::file_time_type modified{};
    std::filesystem::path path;
    // The earliest expiry still in the future among the entries. It is nullopt when every standing
    // block is permanent, and then only a change to the file makes the cache stale.
    std::optional<TimePoint> next_expiry;
    std::string body;
    std::string etag;
};
// cache_mutex guards cache, and both are shared by every call of blocklist_response.
std::mutex cache_mutex;
std::optional<Cached> cache;

} // namespace

std::string_view target_path(std::string_view target) {
    // Cuts at the first '?': "/api/blocklist?token=x" gives "/api/blocklist", and a target without
    // one is returned whole.
    return target.substr(0, target.find('?'));
}

std::string blocklist_text(const std::vector<BlockEntry>& entries, TimePoint now) {
    std::string out;
    // seen holds views into the entries' own address strings, which outlive the loop. The first
    // occurrence of an address keeps its place and later duplicates are dropped.
    std::unordered_set<std::string_view> seen;
    for (const BlockEntry& e : entries) {
        if (e.expired_at(now) || e.address.empty() || !seen.insert(e.address).second)
            continue;
        out.append(e.address).push_back('\n');
    }
    return out;
}

bool blocklist_token_admits(const HttpRequest& request, const Settings& settings) {
    // Only the exact block list path qualifies, so a token opens no other route.
    if (target_path(request.target) != BLOCKLIST_PATH)
        return false;
    const auto token = configured_token(settings);
    if (!token)
        return false;
    std::optional<std::string> offered;
    if (const auto authorization = request.header("Authorization")) {
        constexpr std::string_view scheme = "bearer ";
        // The scheme name is matched case-insensitively and must be followed by at least one byte.
        // So "Bearer " alone offers nothing and the query is tried instead, as it is for any other
        // Authorization scheme.
        if (authorization->size() > scheme.size()) {
            std::string prefix = authorization->substr(0, scheme.size());
            for (char& c : prefix)
                c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
            if (prefix == scheme)
                offered = authorization->substr(scheme.size());
        }
    }
    if (!offered)
        offered = query_value(request.target, "token");
    if (!offered)
        return false;
    // Digests of equal length: the time says nothing about where the texts differ.
    const Digest a = sha256(*offered);
    const Digest b = sha256(*token);
    return CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

std::string blocklist_response(const HttpRequest& request, const std::string& date, TimePoint now,
                               const std::filesystem::path& path) {
    std::string body;
    std::string etag;
    {
        std::lock_guard lock(cache_mutex);
        std::error_code ec;
        auto size = std::filesystem::file_size(path, ec);
        // When the size cannot be read, the time is not asked for. Any error sets size 0 and the
        // zero time, so a missing file keeps matching its cached empty list.
        auto modified = ec ? std::filesystem::file_time_type{} : std::filesystem::last_write_time(path, ec);
        if (ec)
            size = 0, modified = {}; // no file: no blocks
        // Example: entries expiring at 10:00 and 10:05, read at 09:58, give next_expiry 10:00. A
        // request at 10:00 fails now < next_expiry and rebuilds the list without the first entry.
        const bool fresh = cache && cache->path == path && cache->size == size && cache->modified == modified &&
                           (!cache->next_expiry || now < *cache->next_expiry);
        if (!fresh) {
            const auto read = read_block_list(path);
            // A failed read answers 503 and leaves the previous cache in place, so the next
            // request tries the file again.
            if (!read) {
                std::string out = head(503, "Service Unavailable", request, date);
                out.append("Retry-After: 5\r\nContent-Type: text/plain; charset=utf-8\r\n\r\n");
                out.append("the block list cannot be read\n");
                return out;
            }
            Cached c{size, modified, path, std::nullopt, blocklist_text(read.value->entries, now), {}};
            for (const BlockEntry& e : read.value->entries)
                if (e.expires && *e.expires > now && (!c.next_expiry || *e.expires < *c.next_expiry))
                    c.next_expiry = e.expires;
            c.etag = entity_tag(c.body);
            cache = std::move(c);
        }
        // Copies are taken under the lock so the response is built after it is released.
        body = cache->body;
        etag = cache->etag;
    }
    // none_match compares the header with the quoted tag, so "*" or the same tag answers 304 with
    // no body.
    if (none_match(request.header("If-None-Match"), etag)) {
        std::string out = head(304, "Not Modified", request, date);
        out.append("ETag: ").append(etag).append("\r\n\r\n");
        return out;
    }
    std::string out = head(200, "OK", request, date);
    out.append("Content-Type: text/plain; charset=utf-8\r\n");
    out.append("ETag: ").append(etag).append("\r\n");
    out.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
    out.append(body);
    return out;
}

} // namespace vantrel::dashboard
