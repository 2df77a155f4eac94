#include "update/zip_path.h"

namespace vantrel::update {
namespace {

bool is_sep(char c) {
    return c == '/' || c == '\\';
}

bool is_ascii_letter(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// Length of the drive part at the start of `s`: "C:" or a UNC "\\server\share";
// 0 when there is none. Mirrors how Windows itself splits a path.
std::size_t drive_length(std::string_view s) {
    if (s.size() >= 2 && is_ascii_letter(s[0]) && s[1] == ':')
        return 2;
    if (s.size() >= 3 && is_sep(s[0]) && is_sep(s[1]) && !is_sep(s[2])) {
        std::size_t server_end = 2;
        while (server_end < s.size() && !is_sep(s[server_end]))
            ++server_end;
        if (server_end >= s.size())
            return 0; // "\\server" alone is no UNC prefix; its parts are sanitised like any other
        std::size_t share_end = server_end + 1;
        if (share_end < s.size() && is_sep(s[share_end]))
            return 0; // "\\server\\x": no share name
        while (share_end < s.size() && !is_sep(s[share_end]))
            ++share_end;
        return share_end;
    }
    return 0;
}

} // namespace

std::vector<std::string> sanitize_zip_entry_path(std::string_view name) {
    name.remove_prefix(drive_length(name));

    std::vector<std::string> parts;
    std::size_t pos = 0;
    while (pos <= name.size()) {
        std::size_t end = pos;
        while (end < name.size() && !is_sep(name[end]))
            ++end;
        std::string part(name.substr(pos, end - pos));
        pos = end + 1;

        if (part.empty() || part == "." || part == "..")
            continue;
        for (char& c : part) {
            switch (c) {
            case '\0': // the system would end the name there: "..\0x" would open ".."
            case ':':
            case '<':
            case '>':
            case '|':
            case '"':
            case '?':
            case '*':
                c = '_';
                break;
            default:
                break;
            }
        }
        // Windows silently drops trailing dots and blanks, so "evil.. " would name
        // another file there than here; cutting them gives the same name everywhere.
        while (!part.empty() && (part.back() == '.' || part.back() == ' '))
            part.pop_back();
        if (!part.empty())
            parts.push_back(std::move(part));
    }
    return parts;
}

std::string join_components(const std::vector<std::string>& parts) {
    std::string out;
    for (const auto& p : parts) {
        if (!out.empty())
            out += '/';
        out += p;
    }
    return out;
}

} // namespace vantrel::update
