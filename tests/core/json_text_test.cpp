/*
 * Pins the exact text the JSON writers produce: append_json_string appends a UTF-8 string to an
 * output as a quoted literal, json_text writes an ordered_json value on one line with ", " and ":
 * " separators, and json_text_indented writes the CRLF, four-space layout the settings file uses.
 * Each test compares whole strings, so any change of spacing, escape form or key order fails.
 */
#include "core/json_text.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

using nlohmann::ordered_json;

// One table row; name is streamed with a failed comparison so the failing row can be told apart.
struct EscapeRow {
    const char* name;
    std::string input;
    std::string expected;
};

TEST(JsonText, EscapesEverythingOutsidePrintableAscii) {
    const EscapeRow rows[] = {
        {"plain", "abc /x", R"("abc /x")"},
        {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
        {"short escapes", "\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {"other controls", std::string("\x01\x1f\x7f", 3), R"("\u0001\u001f\u007f")"},
        {"nul", std::string("a\0b", 3), R"("a\u0000b")"},
        {"latin small e acute", "caf\xC3\xA9", R"("caf\u00e9")"},
        {"three-byte", "\xE2\x82\xAC", R"("\u20ac")"},
        {"astral as surrogate pair", "\xF0\x9F\x9A\xA8", R"("\ud83d\udea8")"},
        {"invalid byte becomes replacement", "a\xFF" "b", R"("a\ufffdb")"},
        {"truncated sequence at end", "a\xE2\x82", R"("a\ufffd")"},
    };
    for (const auto& row : rows) {
        std::string out;
        append_json_string(out, row.input);
        EXPECT_EQ(out, row.expected) << row.name;
    }
}

TEST(JsonText, OneLineWithSpacedSeparatorsInInsertionOrder) {
    ordered_json ev;
    ev["timestamp"] = "04-07-2025 @ 12:00:02 PM EST";
    ev["src_ip"] = "127.0.0.1";
    ev["target_port"] = 22;
    ev["payload"] = "[Empty Connection]";
    EXPECT_EQ(json_text(ev), R"({"timestamp": "04-07-2025 @ 12:00:02 PM EST", "src_ip": "127.0.0.1", )"
                             R"("target_port": 22, "payload": "[Empty Connection]"})");
    // Parsing and then writing keeps number forms such as -2 and 2.5 and writes an empty object as
    // {}.
    EXPECT_EQ(json_text(ordered_json::parse(R"({"a": [1, -2, 2.5, null, true], "b": {}})")),
              R"({"a": [1, -2, 2.5, null, true], "b": {}})");
}

TEST(JsonText, IndentedSettingsLayout) {
    ordered_json s;
    s["webhook_url"] = "";
    EXPECT_EQ(json_text_indented(s), "{\r\n    \"webhook_url\": \"\"\r\n}");
    // An empty object stays {} with no line break, unlike a filled one.
    EXPECT_EQ(json_text_indented(ordered_json::object()), "{}");
    auto nested = ordered_json::parse(R"({"a": {"b": [1, 2], "c": []}, "d": "\u00e9"})");
    EXPECT_EQ(json_text_indented(nested),
              "{\r\n    \"a\": {\r\n        \"b\": [\r\n            1,\r\n            2\r\n        ],\r\n"
              "        \"c\": []\r\n    },\r\n    \"d\": \"\\u00e9\"\r\n}");
}

} // namespace
} // namespace vantrel
