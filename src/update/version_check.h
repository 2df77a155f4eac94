#pragma once

#include "core/result.h"

#include <optional>
#include <string>
#include <string_view>

namespace vantrel::update {

inline constexpr const char* USER_AGENT = "HoneypotVantrel-Updater";
inline constexpr const char* VERSION_PAGE = "index.html";
inline constexpr const char* RELEASE_ARCHIVE = "HoneypotVantrel_Deployment.zip";

// The update source: the settings key `update_base_url`, else the address chosen at build time.
std::string update_base_url();
// `base` joined with a file name by exactly one "/".
std::string source_url(std::string_view base, std::string_view file);

// The announced hash: the digits of the first `<strong id="shaCode">([a-f0-9]+)</strong>`
// of a page that is strictly valid UTF-8; nullopt otherwise.
std::optional<std::string> parse_version_page(std::string_view page_bytes);

// What one check does once the page has been read.
struct CheckDecision {
    enum class Kind {
        nothing,     // no marker, equal hashes, or "version.lock" unreadable
        record_hash, // first check: write `hash` into "version.lock", offer nothing
        offer,       // send update_available with `hash`
    };
    Kind kind = Kind::nothing;
    std::string hash;

    bool operator==(const CheckDecision&) const = default;
};

// `installed` is the trimmed content of "version.lock" ("" when the file is missing),
// nullopt when it exists but cannot be read.
CheckDecision decide_update(const std::optional<std::string>& announced, const std::optional<std::string>& installed);

// "version.lock": read trimmed ("" when missing; failure when unreadable or not UTF-8),
// written as the bare hash without a line end.
Result<std::string> read_version_lock();
Status write_version_lock(const std::string& hash);

// SHA-256 of `bytes` in lower-case hexadecimal.
std::string sha256_hex(std::string_view bytes);

} // namespace vantrel::update
