// An archive from outside, installed into a temporary application directory: whatever its
// bytes, nothing may be written outside that directory. The directory sits inside a
// watched parent that holds a marker file and a sibling; after each run the parent must
// hold nothing else and the marker must be untouched. A failed installation must leave
// the application directory as it was.
#include "update/installer.h"

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <unistd.h>

namespace {
namespace fs = std::filesystem;

void check(bool ok) {
    if (!ok) __builtin_trap();
}

struct Place {
    fs::path parent; // watched
    fs::path app;    // parent/app
};

const Place& place() {
    static const Place p = [] {
        char tmpl[] = "/tmp/vantrel-fuzz-extract-XXXXXX";
        const char* made = ::mkdtemp(tmpl);
        if (made == nullptr) std::abort();
        Place result{made, fs::path(made) / "app"};
        std::ofstream(result.parent / "marker", std::ios::binary) << "marker";
        fs::create_directory(result.parent / "sibling");
        return result;
    }();
    return p;
}

std::map<std::string, std::string> listing(const fs::path& dir) {
    std::map<std::string, std::string> out;
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const std::string rel = it->path().lexically_relative(dir).generic_string();
        if (it->is_symlink()) {
            out[rel] = "<link>";
        } else if (it->is_directory()) {
            out[rel] = "<dir>";
        } else {
            std::ifstream in(it->path(), std::ios::binary);
            out[rel] = std::string(std::istreambuf_iterator<char>(in), {});
        }
    }
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const Place& p = place();
    std::error_code ec;
    fs::remove_all(p.app, ec);
    fs::create_directory(p.app);
    // One file already installed, so replacing and rolling back are exercised too.
    std::ofstream(p.app / "HoneypotVantrel", std::ios::binary) << "old";
    const auto before = listing(p.app);

    const std::string_view archive(reinterpret_cast<const char*>(data), size);
    const vantrel::Status result = vantrel::update::install_archive(archive, p.app, "0123abcd");

    const auto outside = listing(p.parent);
    for (const auto& [name, content] : outside) {
        const bool ours = name == "marker" || name == "sibling" || name == "app" || name.starts_with("app/");
        check(ours);
    }
    check(outside.at("marker") == "marker" && outside.at("sibling") == "<dir>");
    const auto after = listing(p.app);
    for (const auto& [name, content] : after) check(content != "<link>");
    if (!result) {
        check(after == before);
    } else {
        check(after.contains("version.lock") && after.at("version.lock") == "0123abcd");
        check(!after.contains(vantrel::update::STAGING_DIR_NAME));
    }
    return 0;
}
