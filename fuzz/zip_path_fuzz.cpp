// ZIP entry names from an archive we did not make. Whatever the name, the cleaned path is
// a plain relative one: every component names one entry inside the base directory, on
// POSIX and on Windows alike.
#include "update/zip_path.h"

#include <cstdint>
#include <filesystem>
#include <string>

namespace {

void check(bool ok) {
    if (!ok) __builtin_trap();
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view name(reinterpret_cast<const char*>(data), size);
    const auto parts = vantrel::update::sanitize_zip_entry_path(name);

    const std::filesystem::path base = "/base/dir";
    std::filesystem::path joined = base;
    for (const std::string& part : parts) {
        check(!part.empty() && part != "." && part != "..");
        for (const char c : part) {
            // Separators, the drive colon, and NUL (where the OS would cut the name short).
            check(c != '/' && c != '\\' && c != ':' && c != '\0');
        }
        check(part.back() != '.' && part.back() != ' ');
        joined /= part;
    }
    // Lexically and component by component the result stays below the base.
    const std::filesystem::path normal = joined.lexically_normal();
    const auto rel = normal.lexically_relative(base);
    check(parts.empty() ? rel == "." : (!rel.empty() && *rel.begin() != ".."));
    check(std::distance(rel.begin(), rel.end()) == static_cast<std::ptrdiff_t>(parts.empty() ? 1 : parts.size()));

    // Cleaning is idempotent on the joined form.
    const std::string text = vantrel::update::join_components(parts);
    check(vantrel::update::sanitize_zip_entry_path(text) == parts);
    return 0;
}
