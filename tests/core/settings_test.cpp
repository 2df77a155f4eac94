/*
 * Tests reading and writing the settings file inside a temporary application directory, each test
 * making a TempAppDir before it calls CONFIG_FILE. load_config gives the default map for a missing
 * or unreadable file, and save_config writes the indented CRLF layout through a temporary file,
 * keeping an unreadable previous file beside it as .bak. The number and switch readers return a
 * value with an error text, and setting_count and setting_switch print that text as one line on
 * standard error, prefixed by the file name.
 */
#include "core/settings.h"

#include "core/app_files.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <algorithm>

namespace vantrel {
namespace {

TEST(Settings, MissingFileGivesDefaultAndCreatesNothing) {
    test::TempAppDir app;
    // Loading a missing file must not create it; the default is the single empty webhook_url key.
    EXPECT_EQ(load_config(), Settings::parse(R"({"webhook_url": ""})"));
    EXPECT_FALSE(std::filesystem::exists(CONFIG_FILE()));
}

TEST(Settings, DefaultMapSavesAsThreeLines) {
    test::TempAppDir app;
    ASSERT_TRUE(save_config(default_config()));
    EXPECT_EQ(test::read_file(CONFIG_FILE()), "{\r\n    \"webhook_url\": \"\"\r\n}");
}

TEST(Settings, RoundTripKeepsKeyOrderAndOperatorKeys) {
    test::TempAppDir app;
    test::write_file(CONFIG_FILE(), "{\"webhook_url\": \"old\", \"zeta\": [1, {\"x\": null}], \"alpha\": 2}");
    auto s = load_config();
    s["webhook_url"] = "https://example.test/caf\xC3\xA9";
    s["web_pass"] = "p";
    ASSERT_TRUE(save_config(s));
    EXPECT_EQ(test::read_file(CONFIG_FILE()),
              "{\r\n    \"webhook_url\": \"https://example.test/caf\\u00e9\",\r\n    \"zeta\": [\r\n        1,\r\n"
              "        {\r\n            \"x\": null\r\n        }\r\n    ],\r\n    \"alpha\": 2,\r\n"
              "    \"web_pass\": \"p\"\r\n}");
    auto back = load_config();
    std::vector<std::string> keys;
    // ordered_json iterates in insertion order, so this checks that the file's key order survives
    // a save and a reload.
    for (auto it = back.begin(); it != back.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"webhook_url", "zeta", "alpha", "web_pass"}));
}

TEST(Settings, UnreadableFilesReadAsDefaultAndAreKeptBesideOnSave) {
    struct Row {
        const char* name;
        std::string bytes;
    } rows[] = {
        {"byte order mark", "\xEF\xBB\xBF{\"webhook_url\": \"x\", \"web_pass\": \"secret\"}"},
        {"not json", "webhook_url = x"},
        {"half written", "{\"webhook_url\": \"x\", \"web_pa"},
        {"not utf-8", "{\"webhook_url\": \"\xFF\"}"},
        {"not an object", "[1, 2]"},
        {"empty", ""},
    };
    for (const auto& r : rows) {
        // A fresh directory for each row, so no row's file or .bak is seen by the next.
        test::TempAppDir app;
        test::write_file(CONFIG_FILE(), r.bytes);
        auto s = load_config();
        EXPECT_EQ(s, default_config()) << r.name;
        s["webhook_url"] = "https://new.test/";
        ASSERT_TRUE(save_config(s)) << r.name;
        EXPECT_EQ(test::read_file(CONFIG_FILE()), "{\r\n    \"webhook_url\": \"https://new.test/\"\r\n}") << r.name;
        auto bak = CONFIG_FILE();
        bak += ".bak";
        EXPECT_EQ(test::read_file(bak), r.bytes) << r.name;
    }
}

TEST(Settings, SaveFailsCleanlyAndLeavesThePreviousFileWhole) {
    test::TempAppDir app;
    ASSERT_TRUE(save_config(Settings::parse(R"({"webhook_url": "keep", "web_pass": "x"})")));
    const auto before = test::read_file(CONFIG_FILE());
    // A directory where the temporary file must go makes the write fail.
    auto tmp = CONFIG_FILE();
    tmp += ".tmp";
    // A non-empty directory at the .tmp path keeps the temporary file from being written;
    // save_config must return false and leave the old file byte for byte.
    std::filesystem::create_directories(tmp / "blocker");
    EXPECT_FALSE(save_config(default_config()));
    EXPECT_EQ(test::read_file(CONFIG_FILE()), before);
}

#ifndef _WIN32
TEST(Settings, FileIsOwnerOnly) {
    test::TempAppDir app;
    ASSERT_TRUE(save_config(default_config()));
    auto perms = std::filesystem::status(CONFIG_FILE()).permissions();
    using P = std::filesystem::perms;
    // Only the group and others bits are checked; the owner bits may be anything.
    EXPECT_EQ(perms & (P::group_all | P::others_all), P::none);
}
#endif

TEST(Settings, WholeNumberErrorNamesTheKeyTheValueAndWhatIsUsed) {
    // Arguments are settings, key, fallback, least and greatest. A value below the least is raised
    // to it (5 becomes 100), while text that is not a number gives the fallback 20000.
    const auto below = whole_number_setting(Settings::parse(R"({"n": 5})"), "n", 20000, 100, 1'000'000);
    EXPECT_EQ(below.value, 100u);
    EXPECT_EQ(below.error, "n: 5 is below the least, 100; using 100");
    const auto words = whole_number_setting(Settings::parse(R"({"n": "lots"})"), "n", 20000, 100, 1'000'000);
    EXPECT_EQ(words.value, 20000u);
    EXPECT_EQ(words.error, "n: \"lots\" is not a whole number from 100 to 1000000; using 20000");
    const auto fine = whole_number_setting(Settings::parse(R"({"n": "750"})"), "n", 20000, 100, 1'000'000);
    EXPECT_EQ(fine.value, 750u);
    EXPECT_EQ(fine.error, "");
}

TEST(Settings, SwitchKeysTakeTrueOrFalseAndFallBackLoudly) {
    struct Row {
        const char* name;
        const char* json;
        bool fallback;
        bool expected;
        const char* error; // empty: none
    };
    // null acts as absent with no error; the text "false" or the number 0 is not a switch and
    // gives the fallback with an error showing the value as JSON.
    const Row rows[] = {
        {"absent", R"({})", true, true, ""},
        {"null counts as absent", R"({"s": null})", false, false, ""},
        {"false", R"({"s": false})", true, false, ""},
        {"true", R"({"s": true})", false, true, ""},
        {"text", R"({"s": "false"})", true, true, "s: \"false\" is neither true nor false; using true"},
        {"number", R"({"s": 0})", true, true, "s: 0 is neither true nor false; using true"},
        {"object", R"({"s": {}})", false, false, "s: {} is neither true nor false; using false"},
    };
    for (const Row& row : rows) {
        const SwitchSetting read = switch_setting(Settings::parse(row.json), "s", row.fallback);
        EXPECT_EQ(read.value, row.expected) << row.name;
        EXPECT_EQ(read.error, row.error) << row.name;
    }
    // setting_switch prints the error to standard error, prefixed by the file name and ending in a
    // newline.
    testing::internal::CaptureStderr();
    EXPECT_TRUE(setting_switch(Settings::parse(R"({"decoys_first": "no"})"), "decoys_first", true));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "honeypot_config.json: decoys_first: \"no\" is neither true nor false; using true\n");
}

TEST(Settings, WholeNumberKeysTakeIntegersAndDigitTextsAndFallBackLoudly) {
    struct Row {
        const char* name;
        const char* json; // the settings file
        std::uint64_t expected;
        bool complains;
    };
    // fallback 20000, minimum 100, maximum 1000000
    const Row rows[] = {
        {"absent", R"({})", 20000, false},
        {"integer", R"({"n": 5000})", 5000, false},
        {"digit text", R"({"n": "750"})", 750, false},
        {"at the minimum", R"({"n": 100})", 100, false},
        {"below the minimum", R"({"n": 5})", 100, true},
        {"zero", R"({"n": 0})", 100, true},
        {"negative", R"({"n": -3})", 20000, true},
        {"above the maximum", R"({"n": 1000001})", 20000, true},
        {"fraction", R"({"n": 2.5})", 20000, true},
        {"words", R"({"n": "lots"})", 20000, true},
        {"digits and more", R"({"n": "12 rows"})", 20000, true},
        {"empty text", R"({"n": ""})", 20000, true},
        {"null counts as absent", R"({"n": null})", 20000, false},
        {"whole float", R"({"n": 500.0})", 500, false},
        {"exponent", R"({"n": 1e3})", 1000, false},
        {"float below the minimum", R"({"n": 5.0})", 100, true},
        {"boolean", R"({"n": true})", 20000, true},
        {"array", R"({"n": [1]})", 20000, true},
        {"far too large for any integer", R"({"n": "99999999999999999999999"})", 20000, true},
    };
    for (const Row& row : rows) {
        testing::internal::CaptureStderr();
        const std::uint64_t value = setting_count(Settings::parse(row.json), "n", 20000, 100, 1'000'000);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(value, row.expected) << row.name;
        if (row.complains) {
            // Exactly one newline: a bad value gives one complaint line, which must name the key
            // after the file name.
            EXPECT_EQ(std::count(said.begin(), said.end(), '\n'), 1) << row.name << ": " << said;
            EXPECT_NE(said.find("honeypot_config.json: n: "), std::string::npos)
                << row.name << ": the line names the key: " << said;
        } else {
            EXPECT_EQ(said, "") << row.name;
        }
    }
}

} // namespace
} // namespace vantrel
