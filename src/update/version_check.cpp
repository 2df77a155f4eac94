/*
 * Provides the parts of an update check that need no network or GUI: where the release lives, how
 * the announced hash is read from the version page, and what to do with it given version.lock. It
 * also provides the SHA-256 used to verify the download. parse_version_page and read_version_lock
 * supply the two inputs of decide_update. write_version_lock and sha256_hex serve the caller's
 * recording and verification steps.
 */
#include "update/version_check.h"

#include "core/app_files.h"
#include "core/file_io.h"
#include "core/settings.h"
#include "core/text_util.h"

#include <openssl/evp.h>

#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#ifndef HONEYPOT_UPDATE_BASE_URL
// With this empty default and no setting, the base is empty, and source_url yields "/" followed by
// the file name.
#define HONEYPOT_UPDATE_BASE_URL ""
#endif

namespace vantrel::update {

std::string update_base_url() {
    auto configured = setting_text(load_config(), "update_base_url");
    if (configured && !configured->empty())
        return *configured;
    return HONEYPOT_UPDATE_BASE_URL;
}

std::string source_url(std::string_view base, std::string_view file) {
    std::string url(base);
    // Example: "base/" and "base//" both give "base/index.html", because trailing slashes are
    // stripped before exactly one is added.
    while (!url.empty() && url.back() == '/')
        url.pop_back();
    url += '/';
    url += file;
    return url;
}

std::optional<std::string> parse_version_page(std::string_view page) {
    if (!is_valid_utf8(page))
        return std::nullopt;
    static constexpr std::string_view open = "<strong id=\"shaCode\">";
    static constexpr std::string_view close = "</strong>";
    // A literal scan gives the same first match as the regular expression: the digit
    // run is followed by "<", which is no digit, so no other split of it can match.
    for (std::size_t at = page.find(open); at != std::string_view::npos; at = page.find(open, at + 1)) {
        std::size_t begin = at + open.size();
        std::size_t end = begin;
        while (end < page.size() && ((page[end] >= '0' && page[end] <= '9') || (page[end] >= 'a' && page[end] <= 'f')))
            ++end;
        if (end > begin && page.substr(end, close.size()) == close)
            return std::string(page.substr(begin, end - begin));
    }
    return std::nullopt;
}

CheckDecision decide_update(const std::optional<std::string>& announced, const std::optional<std::string>& installed) {
    using Kind = CheckDecision::Kind;
    // With no announced hash or an unreadable lock nothing happens. An empty lock counts as a
    // first check: the hash is recorded but nothing is offered.
    if (!announced || !installed)
        return {};
    if (installed->empty())
        return {Kind::record_hash, *announced};
    if (*installed != *announced)
        return {Kind::offer, *announced};
    return {};
}

Result<std::string> read_version_lock() {
    const auto path = VERSION_LOCK_FILE();
    std::error_code ec;
    if (!std::filesystem::exists(path, ec)) {
        if (ec)
            return Result<std::string>::failure("version.lock: " + ec.message());
        return Result<std::string>::success("");
    }
    if (!std::filesystem::is_regular_file(path, ec))
        return Result<std::string>::failure("version.lock is not a file");
    std::ifstream in(path, std::ios::binary);
    if (!in)
        return Result<std::string>::failure(std::string("version.lock: ") + std::strerror(errno));
    std::ostringstream content;
    // peek skips the copy for an empty file. Inserting a stream buffer that yields no characters
    // sets failbit, which would otherwise be taken for a read error.
    if (in.peek() != std::ifstream::traits_type::eof() && !(content << in.rdbuf()))
        return Result<std::string>::failure("version.lock: read error");
    const std::string bytes = content.str();
    if (!is_valid_utf8(bytes))
        return Result<std::string>::failure("version.lock is not UTF-8 text");
    // Trimming lets a lock that ends in a line break compare equal to the bare hash.
    return Result<std::string>::success(trim_unicode(bytes));
}

Status write_version_lock(const std::string& hash) {
    // Made anew: a link planted as version.lock is removed, never written through.
    if (const Status written = file_io::write_new_file(VERSION_LOCK_FILE(), hash, file_io::PUBLIC_FILE_MODE); !written)
        return Status::failure("cannot write version.lock: " + written.error);
    return Status::success();
}

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int length = 0;
    // For SHA-256, EVP_Digest sets length to 32, so the result has 64 characters. Each byte gives
    // its high nibble, then its low one; for example 0x3c becomes "3c".
    EVP_Digest(bytes.data(), bytes.size(), digest, &length, EVP_sha256(), nullptr);
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(length * 2);
    for (unsigned int i = 0; i < length; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 0xf];
    }
    return out;
}

} // namespace vantrel::update
