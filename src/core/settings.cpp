#include "core/settings.h"

#include "core/app_files.h"
#include "core/json_text.h"
#include "core/text_util.h"

#include <fstream>
#include <iterator>
#include <optional>

namespace vantrel {
namespace {

std::optional<std::string> read_bytes(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return std::nullopt;
    return bytes;
}

std::optional<Settings> parse_settings(const std::string& bytes) {
    if (bytes.size() >= 3 && bytes.compare(0, 3, "\xEF\xBB\xBF") == 0) return std::nullopt;
    if (!is_valid_utf8(bytes)) return std::nullopt;
    Settings parsed = Settings::parse(bytes, nullptr, false);
    if (parsed.is_discarded() || !parsed.is_object()) return std::nullopt;
    return parsed;
}

} // namespace

Settings default_config() {
    Settings s = Settings::object();
    s["webhook_url"] = "";
    return s;
}

Settings load_config() {
    try {
        std::error_code ec;
        if (!std::filesystem::exists(CONFIG_FILE(), ec)) return default_config();
        auto bytes = read_bytes(CONFIG_FILE());
        if (!bytes) return default_config();
        auto parsed = parse_settings(*bytes);
        return parsed ? *parsed : default_config();
    } catch (...) {
        return default_config();
    }
}

std::optional<std::string> setting_text(const Settings& settings, const char* key) {
    if (!settings.is_object()) return std::nullopt;
    auto it = settings.find(key);
    if (it == settings.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

bool save_config(const Settings& settings) {
    try {
        const auto target = CONFIG_FILE();
        std::error_code ec;
        // Keep the operator's bytes when the file we are about to replace could not be read
        // as settings: the map we write holds only what that failed read gave.
        if (std::filesystem::exists(target, ec)) {
            auto bytes = read_bytes(target);
            if (bytes && !parse_settings(*bytes)) {
                auto bak = target;
                bak += ".bak";
                std::ofstream keep(bak, std::ios::binary | std::ios::trunc);
                std::filesystem::permissions(bak, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                             std::filesystem::perm_options::replace, ec);
                keep.write(bytes->data(), static_cast<std::streamsize>(bytes->size()));
                keep.close();
                if (!keep) return false;
            }
        }
        const std::string text = json_text_indented(settings, 4, "\r\n");
        auto tmp = target;
        tmp += ".tmp";
        {
            std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
            if (!out) return false;
            // The file may hold the dashboard password: owner-only before anything is written.
            std::filesystem::permissions(tmp, std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                         std::filesystem::perm_options::replace, ec);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.flush();
            out.close();
            if (!out) {
                std::filesystem::remove(tmp, ec);
                return false;
            }
        }
        std::filesystem::rename(tmp, target, ec);
        if (ec) {
            std::filesystem::remove(tmp, ec);
            return false;
        }
        return true;
    } catch (...) {
        return false;
    }
}

} // namespace vantrel
