// Installation the POSIX way: over a running program (the running copy keeps its old file
// while the new one takes its name), with permission bits, and past symbolic links.
#include "update/installer.h"

#include "support/temp_app_dir.h"
#include "update_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <map>
#include <string>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;
using update::install_archive;
using Files = std::map<std::string, std::string>;

TEST(Install, RunningExecutableIsReplaced) {
    TempAppDir app;
    const fs::path exe = app.path() / "HoneypotVantrel";
    fs::copy_file("/bin/sleep", exe);
    pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        execl(exe.c_str(), "HoneypotVantrel", "60", static_cast<char*>(nullptr));
        _exit(127);
    }
    usleep(100 * 1000);

    auto result =
        install_archive(make_zip({{"HoneypotVantrel", "#!/bin/sh\necho new\n", false, 0755}}), app.path(), "h");
    EXPECT_TRUE(result.ok) << result.error;
    EXPECT_EQ(read_file(exe), "#!/bin/sh\necho new\n");
    EXPECT_EQ(kill(pid, 0), 0) << "the running copy keeps running on its old file";
    EXPECT_FALSE(fs::exists(app.path() / "HoneypotVantrel.old"));

    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
}

// Leftover names lead only to regular files inside the application directory: not
// through a folder another account replaced by a link, and not to a link itself.
TEST(Install, CleanupNeverFollowsALinkOutOfTheApplicationDirectory) {
    TempAppDir outside("vantrel-outside-");
    put_files(outside.path(), {{"victim.txt", "v"}, {"dir/victim.txt", "v"}});
    TempAppDir app;
    put_files(app.path(), {{"gone.old", "g"}, {"sub/gone.old", "g"}});
    fs::create_directory_symlink(outside.path() / "dir", app.path() / "linkdir");
    fs::create_symlink(outside.path() / "victim.txt", app.path() / "link.old");
    write_file(app.path() / update::LEFTOVERS_FILE_NAME, "linkdir/victim.txt\nlink.old\ngone.old\nsub/gone.old\n");
    update::cleanup_old_files();
    EXPECT_EQ(snapshot(outside.path()), (Files{{"victim.txt", "v"}, {"dir", "<dir>"}, {"dir/victim.txt", "v"}}));
    EXPECT_FALSE(fs::exists(app.path() / "gone.old"));
    EXPECT_FALSE(fs::exists(app.path() / "sub/gone.old"));
}

// The program runs as root: what an archive says about permissions never makes a file
// writable by others or set-id.
TEST(Install, ModesAreMaskedToNoGroupOrOtherWriteAndNoSetId) {
    struct Row {
        unsigned recorded;
        unsigned installed;
    };
    const Row rows[] = {{0777, 0755}, {0666, 0644}, {04755, 0755}, {02775, 0755}, {0775, 0755},
                        {0644, 0644}, {0600, 0600}, {01777, 0755}};
    for (const Row& row : rows) {
        SCOPED_TRACE(std::to_string(row.recorded));
        TempAppDir app;
        const auto result = install_archive(make_zip({{"HoneypotVantrel", "exe", false, row.recorded}}), app.path(), "h");
        ASSERT_TRUE(result.ok) << result.error;
        EXPECT_EQ(static_cast<unsigned>(fs::status(app.path() / "HoneypotVantrel").permissions()), row.installed);
    }
}

} // namespace
} // namespace vantrel::test
