/*
 * Writes nlohmann JSON values as text, using this file's own spacing and escaping rather than the
 * library's dump. write_flat recurses for json_text and write_indented recurses for
 * json_text_indented. Both hand leaf values to write_scalar and every string or key to
 * append_json_string, which escapes every byte outside printable ASCII and reads non-ASCII UTF-8
 * through decode_utf8_at.
 */
#include "core/json_text.h"

#include "core/text_util.h"

namespace vantrel {
namespace {

constexpr char HEX[] = "0123456789abcdef";

void append_u_escape(std::string& out, unsigned v) {
    out += "\\u";
    out.push_back(HEX[(v >> 12) & 0xF]);
    out.push_back(HEX[(v >> 8) & 0xF]);
    out.push_back(HEX[(v >> 4) & 0xF]);
    out.push_back(HEX[v & 0xF]);
}

// Strings and integers are written here directly so they get this file's escaping and exact
// integer digits.
template <class Json> void write_scalar(std::string& out, const Json& v) {
    switch (v.type()) {
    case nlohmann::json::value_t::string:
        append_json_string(out, v.template get_ref<const std::string&>());
        break;
    case nlohmann::json::value_t::number_integer:
        out += std::to_string(v.template get<std::int64_t>());
        break;
    case nlohmann::json::value_t::number_unsigned:
        out += std::to_string(v.template get<std::uint64_t>());
        break;
    default:
        // null, booleans and fractions: the library's own text ("null", "true", "22.9").
        out += v.dump();
        break;
    }
}

// Templated so one walker serves both json, whose object keys iterate in sorted order, and
// ordered_json, whose keys keep insertion order.
template <class Json> void write_flat(std::string& out, const Json& v) {
    if (v.is_object()) {
        out.push_back('{');
        bool first = true;
        for (auto it = v.begin(); it != v.end(); ++it) {
            if (!first) out += ", ";
            first = false;
            append_json_string(out, it.key());
            out += ": ";
            write_flat(out, it.value());
        }
        out.push_back('}');
    } else if (v.is_array()) {
        out.push_back('[');
        bool first = true;
        for (const auto& e : v) {
            if (!first) out += ", ";
            first = false;
            write_flat(out, e);
        }
        out.push_back(']');
    } else {
        write_scalar(out, v);
    }
}

void write_indented(std::string& out, const nlohmann::ordered_json& v, int indent, std::string_view newline,
                    int depth) {
    const bool object = v.is_object();
    // An empty container prints as "{}" or "[]" on one line instead of an opening line and a
    // closing line.
    if ((object || v.is_array()) && v.empty()) {
        out += object ? "{}" : "[]";
        return;
    }
    if (!object && !v.is_array()) {
        write_scalar(out, v);
        return;
    }
    out.push_back(object ? '{' : '[');
    // Members sit one level deeper than their brace; with indent 4 at depth 1 that is 8 spaces,
    // and the closing brace gets 4.
    const std::string inner(static_cast<std::size_t>(indent * (depth + 1)), ' ');
    bool first = true;
    for (auto it = v.begin(); it != v.end(); ++it) {
        // Puts a comma before the newline of every member except the first, so the last member has
        // none after it.
        if (!first) out.push_back(',');
        first = false;
        out += newline;
        out += inner;
        if (object) {
            append_json_string(out, it.key());
            out += ": ";
        }
        write_indented(out, it.value(), indent, newline, depth + 1);
    }
    out += newline;
    out.append(static_cast<std::size_t>(indent * depth), ' ');
    out.push_back(object ? '}' : ']');
}

} // namespace

void append_json_string(std::string& out, std::string_view utf8) {
    out.push_back('"');
    std::size_t i = 0;
    const std::size_t n = utf8.size();
    while (i < n) {
        auto c = static_cast<unsigned char>(utf8[i]);
        // This is the printable ASCII range. Quote and backslash fall inside it but end the fast
        // run.
        if (c >= 0x20 && c < 0x7F) {
            // Fast path: copy the run of plain printable ASCII at once.
            std::size_t j = i;
            while (j < n) {
                auto d = static_cast<unsigned char>(utf8[j]);
                if (d < 0x20 || d >= 0x7F || d == '"' || d == '\\') break;
                ++j;
            }
            // j equals i only when c itself is '"' or '\\', and each of those gets a backslash
            // before it.
            if (j > i) {
                out.append(utf8.data() + i, j - i);
                i = j;
                continue;
            }
            out.push_back('\\');
            out.push_back(static_cast<char>(c));
            ++i;
            continue;
        }
        if (c < 0x80) {
            switch (c) {
            case '\b': out += "\\b"; break;
            case '\f': out += "\\f"; break;
            case '\n': out += "\\n"; break;
            case '\r': out += "\\r"; break;
            case '\t': out += "\\t"; break;
            default: append_u_escape(out, c); break;
            }
            ++i;
            continue;
        }
        // Non-ASCII: one code point (an invalid sequence counts as U+FFFD).
        char32_t cp;
        decode_utf8_at(utf8, i, cp);
        if (cp >= 0x10000) {
            unsigned v = static_cast<unsigned>(cp - 0x10000);
            append_u_escape(out, 0xD800 + (v >> 10));
            append_u_escape(out, 0xDC00 + (v & 0x3FF));
        } else {
            append_u_escape(out, static_cast<unsigned>(cp));
        }
    }
    out.push_back('"');
}

std::string json_text(const nlohmann::ordered_json& value) {
    std::string out;
    write_flat(out, value);
    return out;
}

std::string json_text(const nlohmann::json& value) {
    std::string out;
    write_flat(out, value);
    return out;
}

std::string json_text_indented(const nlohmann::ordered_json& value, int indent, std::string_view newline) {
    std::string out;
    // At depth 0 the top-level value has no leading indent, and nothing follows its closing brace.
    write_indented(out, value, indent, newline, 0);
    return out;
}

} // namespace vantrel
