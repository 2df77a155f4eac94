#include "core/settings.h"

#include "core/app_files.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

namespace vantrel {
namespace {

TEST(Settings, MissingFileGivesDefaultAndCreatesNothing) {
    test::TempAppDir app;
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
    EXPECT_EQ(perms & (P::group_all | P::others_all), P::none);
}
#endif

} // namespace
} // namespace vantrel
