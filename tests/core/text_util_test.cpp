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

} // namespace
} // namespace vantrel
