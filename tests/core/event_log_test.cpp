#include "core/event_log.h"

#include "core/app_files.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono;

TimePoint july4_noon() { return sys_days{2025y / 7 / 4} + hours{16}; }

EventRecord decoy_event(const std::string& payload) {
    EventRecord ev;
    ev["timestamp"] = "04-07-2025 @ 12:00:02 PM EST";
    ev["src_ip"] = "127.0.0.1";
    ev["target_port"] = 22;
    ev["payload"] = payload;
    return ev;
}

TEST(EventLog, AppendsOneCrLfLinePerRecordToTheEasternDaysFile) {
    test::TempAppDir app;
    Clock clock = [] { return july4_noon(); };
    ASSERT_TRUE(append_events({decoy_event("[Empty Connection]")}, clock).ok);
    ASSERT_TRUE(append_events({decoy_event("line\r\nbreak \"q\" \\ caf\xC3\xA9")}, clock).ok);
    auto text = test::read_file(LOG_DIR() / "honeypot_events_2025-07-04.log");
    EXPECT_EQ(text, "{\"timestamp\": \"04-07-2025 @ 12:00:02 PM EST\", \"src_ip\": \"127.0.0.1\", \"target_port\": 22, "
                    "\"payload\": \"[Empty Connection]\"}\r\n"
                    "{\"timestamp\": \"04-07-2025 @ 12:00:02 PM EST\", \"src_ip\": \"127.0.0.1\", \"target_port\": 22, "
                    "\"payload\": \"line\\r\\nbreak \\\"q\\\" \\\\ caf\\u00e9\"}\r\n");
}

TEST(EventLog, RecreatesARemovedLogDirectory) {
    test::TempAppDir app;
    ASSERT_TRUE(append_events({decoy_event("a")}).ok);
    std::filesystem::remove_all(LOG_DIR());
    ASSERT_TRUE(append_events({decoy_event("b")}).ok);
    EXPECT_TRUE(std::filesystem::is_directory(LOG_DIR()));
}

TEST(EventLog, PlainFileInPlaceOfTheDirectoryFailsWithATextAndNoThrow) {
    test::TempAppDir app;
    test::write_file(LOG_DIR(), "not a directory");
    auto st = append_events({decoy_event("a")});
    EXPECT_FALSE(st.ok);
    EXPECT_FALSE(st.error.empty());
    EXPECT_FALSE(get_current_log_path().ok());
}

TEST(EventLog, LinesOfOneCallStayTogetherUnderConcurrentAppends) {
    test::TempAppDir app;
    std::vector<EventRecord> scan;
    for (int i = 0; i < 6; ++i) scan.push_back(decoy_event("scan" + std::to_string(i)));
    std::thread noise([] {
        for (int i = 0; i < 300; ++i) append_events({decoy_event("noise")});
    });
    for (int i = 0; i < 30; ++i) ASSERT_TRUE(append_events(scan).ok);
    noise.join();
    auto path = get_current_log_path();
    ASSERT_TRUE(path.ok());
    auto text = test::read_file(*path.value);
    std::size_t pos = 0;
    int blocks = 0;
    while ((pos = text.find("\"scan0\"", pos)) != std::string::npos) {
        for (int i = 1; i < 6; ++i) {
            auto next = text.find("\r\n", pos);
            ASSERT_NE(next, std::string::npos);
            pos = next + 2;
            EXPECT_EQ(text.find("\"scan" + std::to_string(i) + "\"", pos), text.find("\"payload\"", pos) + 11);
        }
        ++blocks;
    }
    EXPECT_EQ(blocks, 30);
}

} // namespace
} // namespace vantrel
