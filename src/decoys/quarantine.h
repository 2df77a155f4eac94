#pragma once

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <string>
#include <string_view>

// Files attackers bring, kept for study in the application directory's `quarantine/`
// folder under their SHA-256 (hex) as name: owner-only, never executable, the same content
// once however often it comes, and bounded per file and in all. Any thread.
namespace vantrel::decoys {

inline constexpr const char* QUARANTINE_DIR = "quarantine";

struct QuarantineLimits {
    std::uint64_t file_bytes = 8 * 1024 * 1024;    // one file; a bigger one is hashed, not kept
    std::uint64_t total_bytes = 256 * 1024 * 1024; // the folder; past it nothing new is kept
};

class Quarantine {
public:
    Quarantine(std::filesystem::path app_dir, QuarantineLimits limits);

    // Keeps `bytes` (whose hex SHA-256 is `sha256`) unless it is there already; `size` is the
    // file's whole size, more than bytes.size() when only its hash came through. True when the
    // file is in the folder now; false when over a limit or not writable (one stderr line).
    bool keep(const std::string& sha256, std::string_view bytes, std::uint64_t size);

    const QuarantineLimits& limits() const { return bounds; }
    std::filesystem::path folder() const { return app_dir / QUARANTINE_DIR; }

private:
    std::filesystem::path app_dir;
    QuarantineLimits bounds;
    std::mutex lock;
};

// True for 64 lowercase hex digits: a name the folder may hold.
bool quarantine_name(std::string_view name);

} // namespace vantrel::decoys
