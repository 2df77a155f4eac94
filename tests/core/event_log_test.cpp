/*
 * Checks the daily event log. append_events writes each EventRecord as one JSON line ending in
 * CRLF to the file under LOG_DIR named for the Eastern date of the Clock it is given.
 * remove_expired_logs deletes daily files by the date in their names. Given the forwarder's cursor
 * through unforwarded_logs_from, it keeps what has not been sent yet. Each test opens its own
 * test::TempAppDir before it touches LOG_DIR(), CONFIG_FILE() or FORWARD_CURSOR_FILE().
 */
#include "core/event_log.h"

#include "core/app_files.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <sstream>
#include <thread>

namespace vantrel {
namespace {

using namespace std::chrono;

// 16:00 UTC is noon Eastern in July, so events at this instant land in the 2025-07-04 file.
TimePoint july4_noon() { return sys_days{2025y / 7 / 4} + hours{16}; }

// The timestamp is already in display form, and only the payload changes between uses.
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

// append_events creates LOG_DIR again when it has been removed between calls, rather than failing.
TEST(EventLog, RecreatesARemovedLogDirectory) {
    test::TempAppDir app;
    ASSERT_TRUE(append_events({decoy_event("a")}).ok);
    std::filesystem::remove_all(LOG_DIR());
    ASSERT_TRUE(append_events({decoy_event("b")}).ok);
    EXPECT_TRUE(std::filesystem::is_directory(LOG_DIR()));
}

// With a plain file where the directory belongs, append_events and get_current_log_path both
// report failure. Only a non-empty error text is required, not its wording.
TEST(EventLog, PlainFileInPlaceOfTheDirectoryFailsWithATextAndNoThrow) {
    test::TempAppDir app;
    test::write_file(LOG_DIR(), "not a directory");
    auto st = append_events({decoy_event("a")});
    EXPECT_FALSE(st.ok);
    EXPECT_FALSE(st.error.empty());
    EXPECT_FALSE(get_current_log_path().ok());
}

// A crash or a full disk can leave the day's file ending mid-line. The next event must
// start a line of its own: glued onto the fragment, its line would be invalid and lost.
TEST(EventLog, ATornLastLineIsClosedBeforeTheNextEventIsAppended) {
    const std::string line = "{\"timestamp\": \"04-07-2025 @ 12:00:02 PM EST\", \"src_ip\": \"127.0.0.1\", "
                             "\"target_port\": 22, \"payload\": \"x\"}\r\n";
    struct Row {
        const char* name;
        std::string before; // the file's bytes before the append
        std::string after;
    } rows[] = {
        {"torn line gets its line end first", "{\"timestamp\": \"04-07", "{\"timestamp\": \"04-07\r\n" + line},
        {"torn after a CR alone", line + "{\"src\r", line + "{\"src\r\r\n" + line},
        {"whole lines stay as they are", line, line + line},
        {"a bare LF counts as a line end", "old\n", "old\n" + line},
        {"an empty file gets no blank line", "", line},
    };
    // The file counts as ending a line only when its last byte is LF. A lone CR does not count, so
    // CRLF is added after it, and an empty file gets the new line with nothing before it.
    for (const auto& r : rows) {
        test::TempAppDir app;
        Clock clock = [] { return july4_noon(); };
        const auto file = LOG_DIR() / "honeypot_events_2025-07-04.log";
        std::filesystem::create_directories(LOG_DIR());
        test::write_file(file, r.before);
        ASSERT_TRUE(append_events({decoy_event("x")}, clock).ok) << r.name;
        EXPECT_EQ(test::read_file(file), r.after) << r.name;
    }
}

// A second thread appends 300 single events while this thread appends the six-event scan 30 times.
// Each scan must still come out as six adjacent lines, scan0 through scan5.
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
            // The text `"payload": ` is 11 characters long, so the next scan's quoted text must
            // start exactly 11 past the first payload key after the line break. That puts it on
            // the very next line.
            EXPECT_EQ(text.find("\"scan" + std::to_string(i) + "\"", pos), text.find("\"payload\"", pos) + 11);
        }
        ++blocks;
    }
    // Exactly 30 blocks means no scan0 line went missing or was repeated.
    EXPECT_EQ(blocks, 30);
}

// A file N days before today is removed only when N exceeds keep_days. With 7, the file from 27
// June (7 days) stays and 26 June (8 days) goes, and with 1, yesterday stays. Files dated ahead of
// the clock, impossible dates, other names and other extensions survive every row, and 0 turns
// removal off.
TEST(LogRetention, RemovesOnlyDailyFilesOlderThanTheSetting) {
    test::TempAppDir app;
    // 4 July 2025, noon Eastern: today is 2025-07-04.
    const TimePoint now = july4_noon();
    ASSERT_TRUE(get_current_log_path(now).ok());
    const char* names[] = {
        "honeypot_events_2025-07-04.log", // today
        "honeypot_events_2025-07-03.log", // yesterday
        "honeypot_events_2025-07-02.log", // 2 days
        "honeypot_events_2025-06-27.log", // 7 days
        "honeypot_events_2025-06-26.log", // 8 days
        "honeypot_events_2024-12-31.log", // last year
        "honeypot_events_2025-07-09.log", // ahead of the clock
        "honeypot_events_2025-02-30.log", // no such date
        "honeypot_events_2025-6-1.log",   // not the program's name
        "notes.txt",
        "honeypot_events_2020-01-01.log.bak",
    };
    struct Row {
        const char* name;
        std::uint64_t keep_days;
        std::vector<std::string> gone;
    };
    const Row rows[] = {
        {"0 keeps everything", 0, {}},
        {"a week", 7, {"honeypot_events_2025-06-26.log", "honeypot_events_2024-12-31.log"}},
        {"a day still keeps yesterday",
         1,
         {"honeypot_events_2025-07-02.log", "honeypot_events_2025-06-27.log", "honeypot_events_2025-06-26.log",
          "honeypot_events_2024-12-31.log"}},
        {"a year", 365, {}},
    };
    for (const Row& row : rows) {
        // Every row first rewrites the whole set, so a row never depends on what the previous row
        // removed.
        for (const char* name : names) test::write_file(LOG_DIR() / name, "{}\r\n");
        const std::size_t removed = remove_expired_logs(now, row.keep_days);
        EXPECT_EQ(removed, row.gone.size()) << row.name;
        for (const char* name : names) {
            const bool expected_gone = std::find(row.gone.begin(), row.gone.end(), name) != row.gone.end();
            EXPECT_EQ(std::filesystem::exists(LOG_DIR() / name), !expected_gone) << row.name << ": " << name;
        }
    }
}

TEST(LogRetention, TodayIsNeverTouchedAcrossTheEasternMidnight) {
    test::TempAppDir app;
    // 03:59 UTC on 5 July is 23:59 on 4 July in Eastern time: "today" is still the 4th.
    const TimePoint before_midnight = sys_days{2025y / 7 / 5} + hours{3} + minutes{59};
    ASSERT_TRUE(get_current_log_path(before_midnight).ok());
    test::write_file(LOG_DIR() / "honeypot_events_2025-07-04.log", "x\r\n");
    test::write_file(LOG_DIR() / "honeypot_events_2025-07-03.log", "x\r\n");
    test::write_file(LOG_DIR() / "honeypot_events_2025-07-02.log", "x\r\n");
    // Keeping one day removes only the 2 July file, which is two days before the Eastern date. The
    // 3 July file is one day old and stays.
    EXPECT_EQ(remove_expired_logs(before_midnight, 1), 1u);
    EXPECT_TRUE(std::filesystem::exists(LOG_DIR() / "honeypot_events_2025-07-04.log"));
    EXPECT_TRUE(std::filesystem::exists(LOG_DIR() / "honeypot_events_2025-07-03.log"));
    EXPECT_FALSE(std::filesystem::exists(LOG_DIR() / "honeypot_events_2025-07-02.log"));
}

// Only regular files are removed: a directory and a link with a 2020 daily name both outlive a
// 30-day limit, and the link's target keeps its text.
TEST(LogRetention, LeavesDirectoriesAndLinksUnderADailyName) {
    test::TempAppDir app;
    ASSERT_TRUE(get_current_log_path(july4_noon()).ok());
    std::filesystem::create_directory(LOG_DIR() / "honeypot_events_2020-01-01.log");
    const auto outside = app.path() / "operator_notes.txt";
    test::write_file(outside, "keep me");
    std::error_code ec;
    // Creating the link takes an error code because it can fail, and the checks below hold whether
    // or not the link exists.
    std::filesystem::create_symlink(outside, LOG_DIR() / "honeypot_events_2020-01-02.log", ec);
    EXPECT_EQ(remove_expired_logs(july4_noon(), 30), 0u);
    EXPECT_TRUE(std::filesystem::is_directory(LOG_DIR() / "honeypot_events_2020-01-01.log"));
    EXPECT_EQ(test::read_file(outside), "keep me");
}

// The daily files are the syslog forwarder's queue: retention never takes one it has not sent.
TEST(LogRetention, KeepsWhatTheForwarderHasNotSentAndSaysSoOncePerFile) {
    const char* names[] = {"honeypot_events_2025-06-01.log", "honeypot_events_2025-06-02.log",
                           "honeypot_events_2025-06-03.log", "honeypot_events_2025-07-04.log"};
    const std::string forwarding = R"({"webhook_url": "", "forward": {"syslog": "tls://collector:6514"}})";
    struct Row {
        const char* name;
        std::string settings;
        const char* cursor; // nullptr: no cursor file
        std::vector<std::string> kept;
    };
    const Row rows[] = {
        {"forwarding off",
         R"({"webhook_url": ""})",
         R"({"file": "honeypot_events_2025-06-02.log", "offset": 5})",
         {"honeypot_events_2025-07-04.log"}},
        {"forwarder at the second file",
         forwarding,
         R"({"file": "honeypot_events_2025-06-02.log", "offset": 5})",
         {"honeypot_events_2025-06-02.log", "honeypot_events_2025-06-03.log", "honeypot_events_2025-07-04.log"}},
        {"forwarder past them all",
         forwarding,
         R"({"file": "honeypot_events_2025-07-04.log", "offset": 0})",
         {"honeypot_events_2025-07-04.log"}},
        {"no cursor yet",
         forwarding,
         nullptr,
         {"honeypot_events_2025-06-01.log", "honeypot_events_2025-06-02.log", "honeypot_events_2025-06-03.log",
          "honeypot_events_2025-07-04.log"}},
        {"damaged cursor",
         forwarding,
         R"({"file": "../x", "offset": 5})",
         {"honeypot_events_2025-06-01.log", "honeypot_events_2025-06-02.log", "honeypot_events_2025-06-03.log",
          "honeypot_events_2025-07-04.log"}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        test::TempAppDir app;
        ASSERT_TRUE(get_current_log_path(july4_noon()).ok());
        for (const char* name : names)
            test::write_file(LOG_DIR() / name, "{}\r\n");
        test::write_file(CONFIG_FILE(), row.settings);
        if (row.cursor)
            test::write_file(FORWARD_CURSOR_FILE(), row.cursor);
        std::ostringstream err;
        // unforwarded_logs_from() reads the settings and cursor written just above. With syslog
        // forwarding off, the cursor is ignored and plain retention applies. With forwarding on,
        // files from the cursor's file onward are kept. With no cursor, or a cursor whose file is
        // ../x, every file is kept.
        const std::size_t removed = remove_expired_logs(july4_noon(), 7, unforwarded_logs_from(), err);
        EXPECT_EQ(removed, std::size(names) - row.kept.size());
        for (const char* name : names) {
            const bool kept = std::find(row.kept.begin(), row.kept.end(), name) != row.kept.end();
            EXPECT_EQ(std::filesystem::exists(LOG_DIR() / name), kept) << name;
            // One line for each file kept past the retention for the forwarder, none for today's.
            const bool said = err.str().find(std::string("keeping ") + name) != std::string::npos;
            EXPECT_EQ(said, kept && std::string(name) != "honeypot_events_2025-07-04.log") << err.str();
        }
        const auto text = err.str();
        // One newline per kept file except today's, so a row keeping only today prints nothing.
        EXPECT_EQ(static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n')), row.kept.size() - 1) << text;
    }
}

// Without a settings file retention is 0, which keeps everything. Once CONFIG_FILE holds
// log_retention_days, that value is used.
TEST(LogRetention, SettingDefaultsToKeepingEverything) {
    test::TempAppDir app;
    EXPECT_EQ(log_retention_days_setting(), 0u);
    test::write_file(CONFIG_FILE(), R"({"webhook_url": "", "log_retention_days": 30})");
    EXPECT_EQ(log_retention_days_setting(), 30u);
}

} // namespace
} // namespace vantrel
