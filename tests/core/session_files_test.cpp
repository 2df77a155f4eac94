// The shell's recordings and quarantined files: retention takes them with the logs, by the
// age of each file, and never through a link.
#include "core/app_files.h"
#include "core/session_files.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace vantrel {
namespace {

namespace fs = std::filesystem;

void write_aged(const fs::path& path, int days_old) {
    test::write_file(path, "x");
    fs::last_write_time(path, fs::file_time_type::clock::now() - std::chrono::hours(24 * days_old));
}

TEST(SessionFiles, RetentionByEachFilesAge) {
    test::TempAppDir dir{"vantrel-session-files-"};
    const fs::path sessions = dir.path() / SESSIONS_FOLDER, quarantine = dir.path() / QUARANTINE_FOLDER;
    fs::create_directories(sessions);
    fs::create_directories(quarantine);
    write_aged(sessions / "old.cast", 10);
    write_aged(sessions / "edge.cast", 7); // within 7 days and the day before today
    write_aged(sessions / "new.cast", 0);
    write_aged(quarantine / std::string(64, 'a'), 30);
    write_aged(quarantine / std::string(64, 'b'), 1);
    write_aged(dir.path() / "outside.bin", 30);
    std::error_code no_links; // Wine's file system makes none
    fs::create_symlink(dir.path() / "outside.bin", quarantine / "link", no_links);
    fs::create_directory(sessions / "folder.cast");

    EXPECT_EQ(remove_expired_session_files(std::chrono::system_clock::now(), 0), 0u); // 0 keeps all
    EXPECT_EQ(remove_expired_session_files(std::chrono::system_clock::now(), 7), 2u);
    EXPECT_FALSE(fs::exists(sessions / "old.cast"));
    EXPECT_FALSE(fs::exists(quarantine / std::string(64, 'a')));
    for (const fs::path& kept : {sessions / "edge.cast", sessions / "new.cast", quarantine / std::string(64, 'b'),
                                 dir.path() / "outside.bin", sessions / "folder.cast"})
        EXPECT_TRUE(fs::exists(kept)) << kept;
    if (!no_links)
        EXPECT_TRUE(fs::is_symlink(quarantine / "link"));
    // A clock a month on takes the rest of the files.
    EXPECT_EQ(remove_expired_session_files(std::chrono::system_clock::now() + std::chrono::hours(24 * 30), 7), 3u);
    EXPECT_TRUE(fs::exists(dir.path() / "outside.bin"));
}

TEST(SessionFiles, AFolderThatIsALinkIsNotTheProgramsOwn) {
    test::TempAppDir elsewhere{"vantrel-elsewhere-"}; // first: `dir` is the application directory
    test::TempAppDir dir{"vantrel-session-files-"};
    write_aged(elsewhere.path() / "precious", 100);
    std::error_code no_links;
    fs::create_directory_symlink(elsewhere.path(), dir.path() / SESSIONS_FOLDER, no_links);
    if (no_links)
        GTEST_SKIP() << "this file system makes no links: " << no_links.message();
    EXPECT_EQ(remove_expired_session_files(std::chrono::system_clock::now(), 1), 0u);
    EXPECT_TRUE(fs::exists(elsewhere.path() / "precious"));
}

} // namespace
} // namespace vantrel
