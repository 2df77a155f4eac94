/*
 * Keeps the program's two base directories in process-wide state behind one mutex, and builds
 * every named file path from them. set_app_dir and set_resource_dir store the values. APP_DIR
 * falls back to the current directory, or "." when that cannot be read, and get_resource_path
 * falls back to APP_DIR. Paths go to and from UTF-8 through u8string, so non-ASCII names do not
 * depend on the locale.
 */
#include "core/app_files.h"

#include <mutex>
#include <string>

namespace vantrel {
namespace {

std::mutex paths_lock;
std::filesystem::path app_dir_value;
std::filesystem::path resource_dir_value;

std::filesystem::path current_app_dir() {
    std::lock_guard lock(paths_lock);
    if (app_dir_value.empty()) {
        std::error_code ec;
        auto cwd = std::filesystem::current_path(ec);
        return ec ? std::filesystem::path(".") : cwd;
    }
    return app_dir_value;
}

} // namespace

std::filesystem::path APP_DIR() { return current_app_dir(); }

void set_app_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(paths_lock);
    app_dir_value = dir;
}

void set_resource_dir(const std::filesystem::path& dir) {
    std::lock_guard lock(paths_lock);
    resource_dir_value = dir;
}

std::filesystem::path LOG_DIR() { return APP_DIR() / path_from_utf8("Log HoneyPot"); }
std::filesystem::path CONFIG_FILE() { return APP_DIR() / "honeypot_config.json"; }
std::filesystem::path CERT_FILE() { return APP_DIR() / "cert.pem"; }
std::filesystem::path KEY_FILE() { return APP_DIR() / "key.pem"; }
std::filesystem::path VERSION_LOCK_FILE() { return APP_DIR() / "version.lock"; }
std::filesystem::path FORWARD_CURSOR_FILE() { return APP_DIR() / "forward_cursor.json"; }

std::filesystem::path get_resource_path(std::string_view name) {
    std::filesystem::path base;
    {
        std::lock_guard lock(paths_lock);
        base = resource_dir_value;
    }
    // The lock is released before APP_DIR is called. APP_DIR takes the same non-recursive mutex,
    // so calling it while holding the lock would deadlock.
    if (base.empty()) {
        base = APP_DIR();
    }
    return base / path_from_utf8(name);
}

std::string path_utf8(const std::filesystem::path& p) {
    auto u8 = p.u8string();
    return std::string(u8.begin(), u8.end());
}

std::filesystem::path path_from_utf8(std::string_view text) {
    return std::filesystem::path(std::u8string(text.begin(), text.end()));
}

} // namespace vantrel
