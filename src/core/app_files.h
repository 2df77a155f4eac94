#pragma once

#include <array>
#include <filesystem>
#include <string_view>

namespace vantrel {

// The directory of the executable. The entry sets it once at start (from the
// platform layer); tests point it at a temporary directory. Until set it is the
// current directory.
std::filesystem::path APP_DIR();
void set_app_dir(const std::filesystem::path& dir);

// Optional directory of read-only files shipped beside the executable
// ("resources"); get_resource_path falls back to APP_DIR without it.
void set_resource_dir(const std::filesystem::path& dir);

std::filesystem::path LOG_DIR();     // APP_DIR / "Log HoneyPot"
std::filesystem::path CONFIG_FILE(); // APP_DIR / "honeypot_config.json"
std::filesystem::path CERT_FILE();   // APP_DIR / "cert.pem"
std::filesystem::path KEY_FILE();    // APP_DIR / "key.pem"
std::filesystem::path VERSION_LOCK_FILE(); // APP_DIR / "version.lock"
std::filesystem::path FORWARD_CURSOR_FILE(); // APP_DIR / "forward_cursor.json"

inline constexpr std::array<int, 23> DEFAULT_PORTS{21,   22,   23,   25,   80,   110,  143,  443,
                                                   445,  1433, 1521, 2222, 3306, 3389, 5432, 5900,
                                                   6379, 8080, 8443, 9200, 11211, 27017, 33890};
inline constexpr int WEB_SERVER_PORT = 8090;

std::filesystem::path get_resource_path(std::string_view name);

// Narrow UTF-8 text of a path, for messages and JSON.
std::string path_utf8(const std::filesystem::path& p);
std::filesystem::path path_from_utf8(std::string_view text);

} // namespace vantrel
