/*
 * Converts the firewall block list between BlockEntry values and its JSON file. Times go out
 * through utc_text and come back through parse_utc_text, which accepts only the exact 20-character
 * UTC form. block_list_text writes one entry object per line, and parse_block_list reads them
 * back, setting aside each unusable entry with a reason instead of failing the whole file.
 * read_block_list and write_block_list wrap these with file access that refuses symbolic links,
 * writing a temporary file that is then renamed over the target.
 */
#include "core/block_list.h"

#include "core/app_files.h"
#include "core/file_io.h"
#include "core/json_text.h"

#include <nlohmann/json.hpp>

#include <cstdio>

namespace vantrel {

namespace {

// Days since 1970-01-01 of a civil date (proleptic Gregorian).
std::int64_t days_from_civil(std::int64_t y, unsigned m, unsigned d) {
    // Years are counted from March, so the leap day falls at the end of the counted year. For
    // 1970-01-01, y becomes 1969, era 4, yoe 369, doy 306 and doe 135080, and 4 * 146097 + 135080
    // - 719468 gives 0.
    y -= m <= 2;
    const std::int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<std::int64_t>(doe) - 719468;
}

// The caller has already checked the text's length, so every index read here is in range.
bool digits(std::string_view text, std::size_t at, std::size_t count, int& value) {
    value = 0;
    for (std::size_t i = at; i < at + count; ++i) {
        if (text[i] < '0' || text[i] > '9')
            return false;
        value = value * 10 + (text[i] - '0');
    }
    return true;
}

} // namespace

std::filesystem::path BLOCK_LIST_FILE() {
    return APP_DIR() / "blocked_addresses.json";
}

std::string utc_text(TimePoint t) {
    const CivilTime c = utc_civil(t);
    char buffer[32];
    // utc_civil drops sub-second parts, so 2026-12-15 08:30:00.7 UTC gives "2026-12-15T08:30:00Z".
    std::snprintf(buffer, sizeof buffer, "%04d-%02d-%02dT%02d:%02d:%02dZ", c.year, c.month, c.day, c.hour, c.minute,
                  c.second);
    return buffer;
}

std::optional<TimePoint> parse_utc_text(std::string_view text) {
    // YYYY-MM-DDTHH:MM:SSZ
    if (text.size() != 20 || text[4] != '-' || text[7] != '-' || text[10] != 'T' || text[13] != ':' ||
        text[16] != ':' || text[19] != 'Z')
        return std::nullopt;
    int year, month, day, hour, minute, second;
    if (!digits(text, 0, 4, year) || !digits(text, 5, 2, month) || !digits(text, 8, 2, day) ||
        !digits(text, 11, 2, hour) || !digits(text, 14, 2, minute) || !digits(text, 17, 2, second))
        return std::nullopt;
    // The years a clock of nanoseconds can hold, with room to spare.
    if (year < 1970 || year > 2200 || month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 ||
        second > 60)
        return std::nullopt;
    // For example, 1970-01-02T00:00:01Z gives 1 * 86400 + 1 = 86401 seconds.
    const std::int64_t seconds =
        days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) * 86400 + hour * 3600 +
        minute * 60 + second;
    return TimePoint(std::chrono::seconds(seconds));
}

std::string block_list_text(const std::vector<BlockEntry>& entries) {
    if (entries.empty())
        return "[]\r\n";
    std::string out = "[\r\n";
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const auto& e = entries[i];
        nlohmann::ordered_json object = nlohmann::ordered_json::object();
        object["address"] = e.address;
        object["first_blocked"] = utc_text(e.first_blocked);
        object["expires"] = e.expires ? nlohmann::ordered_json(utc_text(*e.expires)) : nlohmann::ordered_json(nullptr);
        object["reason"] = e.reason;
        object["port"] = e.port;
        out += "    ";
        out += json_text(object);
        // Every entry but the last ends with a comma, so the array stays valid while each entry
        // keeps its own line. ordered_json keeps the members in the order they are set above.
        out += i + 1 < entries.size() ? ",\r\n" : "\r\n";
    }
    out += "]\r\n";
    return out;
}

Result<ParsedBlockList> parse_block_list(std::string_view text) {
    // With exceptions turned off, malformed text yields a discarded value, so bad input becomes a
    // failure result instead of a throw.
    const auto parsed = nlohmann::json::parse(text.begin(), text.end(), nullptr, false);
    if (parsed.is_discarded() || !parsed.is_array())
        return Result<ParsedBlockList>::failure("is not a JSON list of blocked addresses");
    ParsedBlockList out;
    out.entries.reserve(parsed.size());
    std::size_t position = 0;
    // The quoted entry has non-ASCII escaped and invalid UTF-8 replaced. It is cut to 117
    // characters plus "..." when longer than 120. Because position is raised before any check, the
    // first entry is entry 1.
    const auto reject = [&out, &position](const nlohmann::json& item, const char* why) {
        std::string text = item.dump(-1, ' ', true, nlohmann::json::error_handler_t::replace);
        if (text.size() > 120)
            text = text.substr(0, 117) + "...";
        out.rejected.push_back("entry " + std::to_string(position) + " " + text + ": " + why);
    };
    for (const auto& item : parsed) {
        ++position;
        // Returns null when the item is not an object, lacks the key, or holds a non-string there.
        // So a numeric reason or port is left empty instead of being rejected.
        const auto text_of = [&item](const char* key) -> const std::string* {
            if (!item.is_object())
                return nullptr;
            const auto it = item.find(key);
            return it != item.end() && it->is_string() ? &it->get_ref<const std::string&>() : nullptr;
        };
        const std::string* address = text_of("address");
        const std::string* first = text_of("first_blocked");
        const auto first_time = first ? parse_utc_text(*first) : std::nullopt;
        // The address is tested first, so an entry with neither address nor time is named only for
        // its address.
        if (!address || address->empty()) {
            reject(item, "no address");
            continue;
        }
        if (!first_time) {
            reject(item, "no first_blocked time (YYYY-MM-DDTHH:MM:SSZ)");
            continue;
        }
        BlockEntry entry;
        entry.address = *address;
        entry.first_blocked = *first_time;
        if (const std::string* expires = text_of("expires")) {
            entry.expires = parse_utc_text(*expires);
            if (!entry.expires) {
                reject(item, "an expiry that is no time (YYYY-MM-DDTHH:MM:SSZ)");
                continue;
            }
        } else if (const auto it = item.find("expires"); it != item.end() && !it->is_null()) {
            // Never a permanent block from an expiry that could not be read.
            reject(item, "an expiry that is no time (YYYY-MM-DDTHH:MM:SSZ)");
            continue;
        }
        if (const std::string* reason = text_of("reason"))
            entry.reason = *reason;
        if (const std::string* port = text_of("port"))
            entry.port = *port;
        out.entries.push_back(std::move(entry));
    }
    return Result<ParsedBlockList>::success(std::move(out));
}

Result<ParsedBlockList> read_block_list(const std::filesystem::path& path) {
    std::error_code ec;
    // symlink_status does not follow links, so a link in the file's place, even one pointing
    // nowhere, counts as present. It then goes on to read_regular_file instead of reading as an
    // empty list.
    if (!std::filesystem::exists(std::filesystem::symlink_status(path, ec)))
        return Result<ParsedBlockList>::success({});
    // Never through a link planted in its place: only our own regular file is read.
    const auto bytes = file_io::read_regular_file(path);
    if (!bytes)
        return Result<ParsedBlockList>::failure(path_utf8(path) + " cannot be read" +
                                                (file_io::is_symlink(path) ? " (a symbolic link)" : ""));
    auto parsed = parse_block_list(*bytes);
    if (!parsed)
        return Result<ParsedBlockList>::failure(path_utf8(path) + " " + parsed.error);
    return parsed;
}

Status write_block_list(const std::filesystem::path& path, const std::vector<BlockEntry>& entries) {
    try {
        const std::string text = block_list_text(entries);
        // The temporary file sits beside the target with ".tmp" appended, so the rename stays
        // within one directory.
        auto tmp = path;
        tmp += ".tmp";
        std::error_code ec;
        // Made anew, owner-only: a link planted under the temporary name is removed, never
        // written through.
        if (const Status written = file_io::write_new_file(tmp, text, file_io::OWNER_ONLY_MODE); !written)
            return Status::failure(path_utf8(tmp) + " cannot be written: " + written.error);
        std::filesystem::rename(tmp, path, ec);
        if (ec) {
            std::filesystem::remove(tmp, ec);
            return Status::failure(path_utf8(path) + " cannot be replaced: " + ec.message());
        }
        return Status::success();
    } catch (const std::exception& e) {
        return Status::failure(e.what());
    }
}

} // namespace vantrel
