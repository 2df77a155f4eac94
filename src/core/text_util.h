#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel {

// Decodes UTF-8, dropping every byte that is not part of a valid sequence
// (an incomplete sequence at the end included). Result is valid UTF-8.
std::string utf8_drop_invalid(std::string_view bytes);

// Decodes UTF-8, replacing each invalid sequence by U+FFFD.
std::string utf8_replace_invalid(std::string_view bytes);

bool is_valid_utf8(std::string_view bytes);

// Decodes the sequence at `i` and moves `i` past it. An invalid sequence gives U+FFFD,
// moves past its maximal invalid subpart and returns false.
bool decode_utf8_at(std::string_view text, std::size_t& i, char32_t& cp);

// Code points of a valid UTF-8 text (invalid bytes become U+FFFD).
std::u32string utf8_to_u32(std::string_view text);
std::string u32_to_utf8(std::u32string_view text);
void append_utf8(std::string& out, char32_t cp);

// Unicode white space: space, tab, LF, VT, FF, CR, U+001C-U+001F, U+0085, U+00A0,
// U+1680, U+2000-U+200A, U+2028, U+2029, U+202F, U+205F, U+3000.
bool is_unicode_space(char32_t cp);
// Trims Unicode white space from both ends of a valid UTF-8 text.
std::string trim_unicode(std::string_view text);

// Unicode decimal digit (general category Nd) and its value, or -1.
int unicode_digit_value(char32_t cp);

// The first `count` code points of a UTF-8 text.
std::string utf8_prefix(std::string_view text, std::size_t count);

// Unicode format characters (general category Cf): the bidirectional controls U+200E,
// U+200F, U+202A-U+202E, U+2066-U+2069 and U+061C, the zero-width characters, the soft
// hyphen, the tag characters and the rest of the category. They change how the characters
// around them show (a right-to-left override turns "gpj.exe" into "exe.jpg") without
// showing themselves.
bool is_format_character(char32_t cp);
// Whether a UTF-8 text holds a format character or an invalid sequence; plain ASCII is
// answered without decoding.
bool needs_display_cleaning(std::string_view text);
// Text from outside made fit to show to the operator: format characters dropped, invalid
// UTF-8 as U+FFFD, everything else (line breaks included) kept.
std::string display_text(std::string_view text);

} // namespace vantrel
