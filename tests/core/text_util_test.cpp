#include "core/text_util.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(TextUtil, DecodingDropsOrReplacesInvalidBytes) {
    struct Row {
        const char* name;
        std::string in, dropped, replaced;
    } rows[] = {
        {"byte order mark of UTF-16", "\xFF\xFE" "abc", "abc", "\xEF\xBF\xBD\xEF\xBF\xBD" "abc"},
        {"valid two-byte", "caf\xC3\xA9", "caf\xC3\xA9", "caf\xC3\xA9"},
        {"truncated at end", "ab\xE2\x82", "ab", "ab\xEF\xBF\xBD"},
        {"bad continuation keeps next byte", "\xE2\x82" "A", "A", "\xEF\xBF\xBD" "A"},
        {"overlong", "\xC0\xAF" "x", "x", "\xEF\xBF\xBD\xEF\xBF\xBD" "x"},
        {"surrogate", "\xED\xA0\x80", "", "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD"},
        {"astral", "\xF0\x9F\x9A\xA8", "\xF0\x9F\x9A\xA8", "\xF0\x9F\x9A\xA8"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(utf8_drop_invalid(r.in), r.dropped) << r.name;
        EXPECT_EQ(utf8_replace_invalid(r.in), r.replaced) << r.name;
        EXPECT_TRUE(is_valid_utf8(utf8_drop_invalid(r.in))) << r.name;
    }
}

TEST(TextUtil, TrimsUnicodeWhiteSpace) {
    struct Row {
        const char* name;
        std::string in, out;
    } rows[] = {
        {"ascii", " \t\r\n\v\f a b \r\n", "a b"},
        {"separators 1C-1F", "\x1c\x1d\x1e\x1f" "x", "x"},
        {"nbsp, nel, ideographic", "\xC2\xA0\xC2\x85x\xE3\x80\x80", "x"},
        {"only space", "   ", ""},
        {"inner kept", "GET / HTTP/1.1\r\nHost: a\r\n\r\n", "GET / HTTP/1.1\r\nHost: a"},
        {"zero width space is not white space", "\xE2\x80\x8Bx", "\xE2\x80\x8Bx"},
    };
    for (const auto& r : rows) EXPECT_EQ(trim_unicode(r.in), r.out) << r.name;
}

TEST(TextUtil, DigitsAndPrefixes) {
    EXPECT_EQ(unicode_digit_value(U'7'), 7);
    EXPECT_EQ(unicode_digit_value(0x0663), 3);  // Arabic-Indic three
    EXPECT_EQ(unicode_digit_value(0xFF19), 9);  // fullwidth nine
    EXPECT_EQ(unicode_digit_value(0x00B2), -1); // superscript two is not a decimal digit
    EXPECT_EQ(unicode_digit_value(U'a'), -1);
    EXPECT_EQ(utf8_prefix("caf\xC3\xA9s", 4), "caf\xC3\xA9");
    EXPECT_EQ(utf8_prefix("ab", 5), "ab");
}

TEST(TextUtil, DisplayTextDropsFormatCharacters) {
    struct Row {
        const char* name;
        std::string in, out;
    } rows[] = {
        {"plain ascii untouched", "GET /admin\r\n", "GET /admin\r\n"},
        {"right-to-left override", "invoice\xE2\x80\xAEgpj.exe", "invoicegpj.exe"},
        {"every embedding and override",
         "\xE2\x80\xAA"
         "a\xE2\x80\xAB"
         "b\xE2\x80\xAC"
         "c\xE2\x80\xAD"
         "d\xE2\x80\xAE",
         "abcd"},
        {"isolates",
         "\xE2\x81\xA6"
         "a\xE2\x81\xA7"
         "b\xE2\x81\xA8"
         "c\xE2\x81\xA9",
         "abc"},
        {"marks LRM RLM ALM",
         "\xE2\x80\x8E"
         "x\xE2\x80\x8F"
         "y\xD8\x9C",
         "xy"},
        {"zero width and soft hyphen", "ro\xE2\x80\x8Bot\xC2\xAD", "root"},
        {"byte order mark and tags",
         "\xEF\xBB\xBF"
         "a\xF3\xA0\x80\x81\xF3\xA0\x81\xBF",
         "a"},
        {"letters, emoji and line breaks kept", "caf\xC3\xA9\n\xF0\x9F\x9A\xA8 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D",
         "caf\xC3\xA9\n\xF0\x9F\x9A\xA8 \xD7\xA9\xD7\x9C\xD7\x95\xD7\x9D"},
        {"invalid bytes as U+FFFD",
         "a\xFF"
         "b",
         "a\xEF\xBF\xBD"
         "b"},
    };
    for (const auto& r : rows) {
        EXPECT_EQ(display_text(r.in), r.out) << r.name;
        EXPECT_EQ(needs_display_cleaning(r.in), r.in != r.out) << r.name;
    }
    // The edges of the category: its neighbours are letters or spaces and stay.
    EXPECT_TRUE(is_format_character(0x202A));
    EXPECT_TRUE(is_format_character(0x2069));
    EXPECT_FALSE(is_format_character(0x2065));
    EXPECT_FALSE(is_format_character(0x200A));
    EXPECT_FALSE(is_format_character(0x2070));
    EXPECT_FALSE(is_format_character(0xE0080));
}

} // namespace
} // namespace vantrel
