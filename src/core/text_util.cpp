/*
 * UTF-8 helpers: validation, decoding to code points, re-encoding, trimming, digit values, and
 * cleaning text for display. All of them rest on decode_one, which accepts only well-formed
 * sequences (no overlong forms, surrogates or values above U+10FFFF) and on failure skips just the
 * maximal invalid subpart, so every caller splits bytes the same way. The copying functions differ
 * only in what stands where such a subpart was: nothing, U+FFFD, or U+FFFD together with dropped
 * format characters.
 */
#include "core/text_util.h"

#include <algorithm>
#include <array>
#include <utility>

namespace vantrel {
namespace {

constexpr char32_t REPLACEMENT = 0xFFFD;

// Decodes one UTF-8 sequence at `i`. On success gives the code point and advances `i`
// past it. On failure advances `i` past the maximal invalid subpart (at least one byte),
// so a byte that may start a valid sequence is looked at again.
bool decode_one(std::string_view s, std::size_t& i, char32_t& cp) {
    auto b0 = static_cast<unsigned char>(s[i]);
    if (b0 < 0x80) {
        cp = b0;
        ++i;
        return true;
    }
    int need;
    unsigned char lo = 0x80, hi = 0xBF;
    // C2..DF leaves out C0 and C1, whose two-byte forms could only re-encode ASCII.
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        need = 1;
        cp = b0 & 0x1F;
    } else if (b0 >= 0xE0 && b0 <= 0xEF) {
        need = 2;
        cp = b0 & 0x0F;
        // Only the first continuation byte gets a narrowed range: after E0 it must be A0 or more
        // to exclude overlong forms, and after ED at most 9F to exclude surrogates. F0 and F4
        // likewise bound four-byte forms to U+10000..U+10FFFF.
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (b0 >= 0xF0 && b0 <= 0xF4) {
        need = 3;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        ++i;
        return false;
    }
    std::size_t j = i + 1;
    for (int k = 0; k < need; ++k, ++j) {
        // A truncated or wrong continuation stops `i` at the offending byte. For example E2 82 41
        // consumes E2 82 as invalid, and the next call decodes 41 as 'A'.
        if (j >= s.size()) {
            i = j;
            return false;
        }
        auto b = static_cast<unsigned char>(s[j]);
        unsigned char l = k == 0 ? lo : 0x80, h = k == 0 ? hi : 0xBF;
        if (b < l || b > h) {
            i = j;
            return false;
        }
        cp = (cp << 6) | (b & 0x3F);
    }
    i = j;
    return true;
}

// Zeros of the Unicode decimal digit runs (general category Nd); each run is ten long.
constexpr char32_t DIGIT_ZEROS[] = {
    0x0030,  0x0660,  0x06F0,  0x07C0,  0x0966,  0x09E6,  0x0A66,  0x0AE6,  0x0B66,  0x0BE6,  0x0C66,  0x0CE6,
    0x0D66,  0x0DE6,  0x0E50,  0x0ED0,  0x0F20,  0x1040,  0x1090,  0x17E0,  0x1810,  0x1946,  0x19D0,  0x1A80,
    0x1A90,  0x1B50,  0x1BB0,  0x1C40,  0x1C50,  0xA620,  0xA8D0,  0xA900,  0xA9D0,  0xA9F0,  0xAA50,  0xABF0,
    0xFF10,  0x104A0, 0x10D30, 0x11066, 0x110F0, 0x11136, 0x111D0, 0x112F0, 0x11450, 0x114D0, 0x11650, 0x116C0,
    0x11730, 0x118E0, 0x11950, 0x11C50, 0x11D50, 0x11DA0, 0x16A60, 0x16AC0, 0x16B50, 0x1D7CE, 0x1D7D8, 0x1D7E2,
    0x1D7EC, 0x1D7F6, 0x1E140, 0x1E2F0, 0x1E950, 0x1FBF0, 0x11F50};

} // namespace

// The length follows the code point's size: U+00E9 gives C3 A9, that is 0xC0|0x03 and 0x80|0x29.
void append_utf8(std::string& out, char32_t cp) {
    if (cp < 0x80) {
        out.push_back(static_cast<char>(cp));
    } else if (cp < 0x800) {
        out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else if (cp < 0x10000) {
        out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    } else {
        out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
        out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
    }
}

namespace {

// Copies the valid sequences of `bytes`; `on_invalid` decides what stands for each
// maximal invalid subpart.
template <class OnInvalid> std::string decode_copy(std::string_view bytes, OnInvalid on_invalid) {
    std::string out;
    out.reserve(bytes.size());
    std::size_t i = 0;
    while (i < bytes.size()) {
        const std::size_t start = i;
        char32_t cp;
        if (decode_one(bytes, i, cp)) {
            // Valid sequences are copied as their original bytes, not re-encoded.
            out.append(bytes.substr(start, i - start));
        } else {
            on_invalid(out);
        }
    }
    return out;
}

} // namespace

std::string utf8_drop_invalid(std::string_view bytes) {
    return decode_copy(bytes, [](std::string&) {});
}

std::string utf8_replace_invalid(std::string_view bytes) {
    return decode_copy(bytes, [](std::string& out) { append_utf8(out, REPLACEMENT); });
}

bool decode_utf8_at(std::string_view text, std::size_t& i, char32_t& cp) {
    if (decode_one(text, i, cp)) {
        return true;
    }
    // `i` has still moved past the invalid bytes, so the caller can carry on from there.
    cp = REPLACEMENT;
    return false;
}

bool is_valid_utf8(std::string_view bytes) {
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp;
        if (!decode_one(bytes, i, cp)) {
            return false;
        }
    }
    return true;
}

std::u32string utf8_to_u32(std::string_view text) {
    std::u32string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp;
        out.push_back(decode_one(text, i, cp) ? cp : REPLACEMENT);
    }
    return out;
}

std::string u32_to_utf8(std::u32string_view text) {
    std::string out;
    out.reserve(text.size());
    for (char32_t cp : text) {
        append_utf8(out, cp);
    }
    return out;
}

bool is_unicode_space(char32_t cp) {
    switch (cp) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D:
    case 0x1C: case 0x1D: case 0x1E: case 0x1F: case 0x20:
    case 0x85: case 0xA0: case 0x1680:
    case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
        return true;
    default:
        return cp >= 0x2000 && cp <= 0x200A;
    }
}

std::string trim_unicode(std::string_view text) {
    auto cps = utf8_to_u32(text);
    std::size_t b = 0, e = cps.size();
    while (b < e && is_unicode_space(cps[b])) ++b;
    while (e > b && is_unicode_space(cps[e - 1])) --e;
    // The original bytes are returned only when nothing was trimmed and they are valid. Otherwise
    // re-encoding has already put U+FFFD where invalid bytes were, so the result is always valid
    // UTF-8.
    if (b == 0 && e == cps.size() && is_valid_utf8(text)) {
        return std::string(text);
    }
    return u32_to_utf8(std::u32string_view(cps).substr(b, e - b));
}

int unicode_digit_value(char32_t cp) {
    // Every entry is checked, because the table is not in ascending order at its end. A code point
    // inside a run of ten gives its offset: U+0037 gives 7.
    for (char32_t zero : DIGIT_ZEROS) {
        if (cp >= zero && cp < zero + 10) {
            return static_cast<int>(cp - zero);
        }
    }
    return -1;
}

// Counts code points, with each invalid subpart counting as one, and cuts only at a sequence
// boundary. A count beyond the text's length returns the whole text.
std::string utf8_prefix(std::string_view text, std::size_t count) {
    std::size_t i = 0, n = 0;
    while (i < text.size() && n < count) {
        char32_t cp;
        decode_one(text, i, cp);
        ++n;
    }
    return std::string(text.substr(0, i));
}

namespace {

// General category Cf (Unicode 15), as closed ranges.
constexpr std::pair<char32_t, char32_t> FORMAT_RANGES[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},   {0x070F, 0x070F},
    {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},   {0x200B, 0x200F},   {0x202A, 0x202E},
    {0x2060, 0x2064},   {0x2066, 0x206F},   {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD},
    {0x110CD, 0x110CD}, {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F}};

} // namespace

bool is_format_character(char32_t cp) {
    // Stops at the first range that starts above cp, which relies on FORMAT_RANGES being in
    // ascending order.
    for (const auto& [first, last] : FORMAT_RANGES) {
        if (cp < first)
            return false;
        if (cp <= last)
            return true;
    }
    return false;
}

bool needs_display_cleaning(std::string_view text) {
    std::size_t i = 0;
    while (i < text.size()) {
        // ASCII bytes are skipped without decoding, since none of them is invalid or a format
        // character.
        if (static_cast<unsigned char>(text[i]) < 0x80) {
            ++i;
            continue;
        }
        char32_t cp;
        if (!decode_one(text, i, cp) || is_format_character(cp))
            return true;
    }
    return false;
}

std::string display_text(std::string_view text) {
    if (!needs_display_cleaning(text))
        return std::string(text);
    std::string out;
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t start = i;
        char32_t cp;
        // Invalid subparts become U+FFFD and format characters such as U+200B are dropped;
        // everything else is copied as its original bytes.
        if (!decode_one(text, i, cp))
            append_utf8(out, REPLACEMENT);
        else if (!is_format_character(cp))
            out.append(text.substr(start, i - start));
    }
    return out;
}

} // namespace vantrel
