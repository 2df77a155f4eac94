#pragma once

#include "core/shared_state.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::dashboard {

// The feed document of one state of the monitoring, with its strong entity tag and, made on
// first demand, its gzip form. The tag is taken from the document's bytes (SHA-256), so it
// changes exactly when the document does; the gzip form has a tag of its own.
class FeedDocument {
public:
    FeedDocument(std::string body, std::uint64_t revision);

    const std::string& body() const { return text; }
    std::uint64_t revision() const { return state_revision; }
    const std::string& etag() const { return identity_tag; }
    const std::string& gzip_etag() const { return gzip_tag; }
    // The body compressed as gzip (RFC 1952); made once, then kept with the document.
    const std::string& gzip_body() const;

private:
    std::string text;
    std::uint64_t state_revision;
    std::string identity_tag;
    std::string gzip_tag;
    mutable std::once_flag gzip_once;
    mutable std::string gzip_text;
};

std::shared_ptr<const FeedDocument> make_feed_document(const FeedSnapshot& snapshot);

// The document of the current state. Polls of an unchanged state (its revision has not
// moved) reuse the last document, so they cost neither a snapshot nor an encoding. Without a
// revision source every call encodes a fresh snapshot.
class FeedCache {
public:
    FeedCache(std::function<FeedSnapshot()> snapshot, std::function<std::uint64_t()> revision);
    std::shared_ptr<const FeedDocument> current();

private:
    std::function<FeedSnapshot()> snapshot;
    std::function<std::uint64_t()> revision;
    std::mutex mutex;
    std::shared_ptr<const FeedDocument> last;
};

// gzip (RFC 1952) of `data`.
std::string gzip_compress(std::string_view data);

// Whether an Accept-Encoding value lets the answer be gzip: "gzip" (or "x-gzip"), or "*"
// without a gzip entry of its own, with a q-value above 0. No header: identity only.
bool accepts_gzip(const std::optional<std::string>& accept_encoding);

// Whether an If-None-Match value matches `etag` ("*", or one of its entity tags by the weak
// comparison of RFC 9110). A value that does not parse matches nothing.
bool none_match(const std::optional<std::string>& if_none_match, std::string_view etag);

} // namespace vantrel::dashboard
