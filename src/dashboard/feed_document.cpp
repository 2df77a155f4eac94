/*
 * Turns a feed snapshot into a document with content-derived ETags and a lazily gzipped copy, and
 * caches the latest document by state revision. FeedCache::current compares the revision source
 * with the cached document's revision under a mutex and rebuilds only on a change. Callers share
 * the resulting document through shared_ptr. The remaining functions negotiate the response:
 * accepts_gzip reads Accept-Encoding q-values, and none_match checks an If-None-Match list against
 * a tag.
 */
#include "dashboard/feed_document.h"

#include "dashboard/handler.h"

#include <openssl/evp.h>
#include <zlib.h>

#include <algorithm>
#include <cctype>
#include <stdexcept>

namespace vantrel::dashboard {
namespace {

// Half of SHA-256 in hex: 128 bits are plenty to tell two documents apart.
std::string content_tag(std::string_view body) {
    // Only the first 16 digest bytes are used, as 32 hex digits; a failed or short digest throws.
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    if (EVP_Digest(body.data(), body.size(), digest, &length, EVP_sha256(), nullptr) != 1 || length < 16)
        throw std::runtime_error("SHA-256 failed");
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < 16; ++i) {
        out.push_back(hex[digest[i] >> 4]);
        out.push_back(hex[digest[i] & 0xF]);
    }
    return out;
}

bool iequals(std::string_view a, std::string_view b) {
    // Case is folded byte by byte, and texts of different lengths fail at once.
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (std::tolower(static_cast<unsigned char>(a[i])) != std::tolower(static_cast<unsigned char>(b[i])))
            return false;
    return true;
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// The q-value of one Accept-Encoding element's parameters; 1 when none is given, 0 for a
// malformed one (an element we cannot read is not a permission).
double q_value(std::string_view params) {
    while (!params.empty()) {
        const std::size_t semi = params.find(';');
        const std::string_view param = trim(params.substr(0, semi));
        params = semi == std::string_view::npos ? std::string_view{} : params.substr(semi + 1);
        // Parameters other than q are skipped. Only the first q parameter is read, because every
        // path below it returns.
        if (param.size() < 2 || (param[0] != 'q' && param[0] != 'Q') || param[1] != '=') continue;
        const std::string_view v = param.substr(2);
        // qvalue = ( "0" [ "." 0*3DIGIT ] ) / ( "1" [ "." 0*3("0") ] )
        if (v.empty() || (v[0] != '0' && v[0] != '1') || v.size() > 5) return 0;
        if (v.size() > 1 && v[1] != '.') return 0;
        // Example: "q=0.25" gives 0 + 2*0.1 + 5*0.01 = 0.25. "q=1.5" passes the digit checks but
        // returns 0 because 1.5 > 1, and "q=0.1234" is too long and returns 0.
        double q = v[0] - '0';
        double scale = 0.1;
        for (std::size_t i = 2; i < v.size(); ++i, scale /= 10) {
            if (!std::isdigit(static_cast<unsigned char>(v[i]))) return 0;
            q += (v[i] - '0') * scale;
        }
        return q > 1 ? 0 : q;
    }
    return 1;
}

} // namespace

FeedDocument::FeedDocument(std::string body, std::uint64_t revision)
    : text(std::move(body)), state_revision(revision) {
    const std::string tag = content_tag(text);
    // The gzip tag differs by its suffix, so a cache does not take a compressed body for the
    // identity body of the same content.
    identity_tag = "\"" + tag + "\"";
    gzip_tag = "\"" + tag + "-gzip\"";
}

const std::string& FeedDocument::gzip_body() const {
    // call_once compresses only when a gzip body is first asked for, and concurrent callers wait
    // for that one result.
    std::call_once(gzip_once, [this] { gzip_text = gzip_compress(text); });
    return gzip_text;
}

std::shared_ptr<const FeedDocument> make_feed_document(const FeedSnapshot& snapshot) {
    return std::make_shared<const FeedDocument>(encode_feed(snapshot), snapshot.revision);
}

FeedCache::FeedCache(std::function<FeedSnapshot()> snapshot_fn, std::function<std::uint64_t()> revision_fn)
    : snapshot(std::move(snapshot_fn)), revision(std::move(revision_fn)) {}

std::shared_ptr<const FeedDocument> FeedCache::current() {
    // Without a revision source there is nothing to compare, so every call builds a new document.
    if (!revision) return make_feed_document(snapshot());
    std::lock_guard lock(mutex);
    // A cached document is returned only when its revision equals the one read now; otherwise it
    // is replaced under the same lock.
    if (last && last->revision() == revision()) return last;
    // The snapshot carries the revision it was taken at, which may already be newer than the
    // one just read: the document is labelled with what it holds.
    last = make_feed_document(snapshot());
    return last;
}

std::string gzip_compress(std::string_view data) {
    z_stream stream{};
    // Window bits 15 + 16: a gzip header and trailer around the deflate data.
    if (deflateInit2(&stream, 6, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK)
        throw std::runtime_error("deflateInit2 failed");
    std::string out;
    char chunk[64 * 1024];
    // Input is fed in pieces of at most 2^30 bytes, and only the last piece is given Z_FINISH. An
    // empty input still runs once, which writes the gzip header and trailer.
    constexpr std::size_t max_input = std::size_t{1} << 30; // avail_in is 32 bits wide
    int result = Z_OK;
    do {
        const std::size_t take = std::min(data.size(), max_input);
        stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
        stream.avail_in = static_cast<uInt>(take);
        data.remove_prefix(take);
        const int flush = data.empty() ? Z_FINISH : Z_NO_FLUSH;
        // The inner loop drains output in 64 KiB chunks until deflate leaves room in the buffer,
        // meaning it needs more input or has finished.
        do {
            stream.next_out = reinterpret_cast<Bytef*>(chunk);
            stream.avail_out = sizeof chunk;
            result = deflate(&stream, flush);
            if (result == Z_STREAM_ERROR) break;
            out.append(chunk, sizeof chunk - stream.avail_out);
        } while (stream.avail_out == 0);
    } while (!data.empty() && result != Z_STREAM_ERROR);
    deflateEnd(&stream);
    // Any result but Z_STREAM_END, a stream error included, throws after the stream is freed.
    if (result != Z_STREAM_END) throw std::runtime_error("deflate failed");
    return out;
}

bool accepts_gzip(const std::optional<std::string>& accept_encoding) {
    if (!accept_encoding) return false;
    std::string_view rest = *accept_encoding;
    std::optional<double> gzip_q;
    std::optional<double> any_q;
    while (!rest.empty()) {
        // The last gzip or x-gzip element wins, and an explicit gzip entry overrides "*". So
        // "gzip;q=0, *" refuses, "*;q=0.5" accepts, and a header naming only other codings
        // refuses.
        const std::size_t comma = rest.find(',');
        const std::string_view element = trim(rest.substr(0, comma));
        rest = comma == std::string_view::npos ? std::string_view{} : rest.substr(comma + 1);
        const std::size_t semi = element.find(';');
        const std::string_view coding = trim(element.substr(0, semi));
        const double q = semi == std::string_view::npos ? 1.0 : q_value(element.substr(semi + 1));
        if (iequals(coding, "gzip") || iequals(coding, "x-gzip")) gzip_q = q;
        else if (coding == "*") any_q = q;
    }
    if (gzip_q) return *gzip_q > 0;
    return any_q && *any_q > 0;
}

bool none_match(const std::optional<std::string>& if_none_match, std::string_view etag) {
    if (!if_none_match) return false;
    const std::string_view value = trim(*if_none_match);
    if (value == "*") return true;
    // The opaque part of our own tag, quotes included.
    std::size_t i = 0;
    // Each entry may carry the W/ prefix, so the comparison is weak, and the first malformed entry
    // ends with false. Example: W/"a", "b" checked against "b" passes W/"a" and matches the second
    // entry.
    while (i < value.size()) {
        while (i < value.size() && (value[i] == ' ' || value[i] == '\t' || value[i] == ',')) ++i;
        if (i >= value.size()) break;
        if (value.compare(i, 2, "W/") == 0) i += 2;
        if (i >= value.size() || value[i] != '"') return false;
        const std::size_t close = value.find('"', i + 1);
        if (close == std::string_view::npos) return false;
        if (value.substr(i, close + 1 - i) == etag) return true;
        i = close + 1;
    }
    return false;
}

} // namespace vantrel::dashboard
