// Installation over a running program, the POSIX way: the running copy keeps its old
// file while the new one takes its name.
#include "update/installer.h"

#include "support/temp_app_dir.h"
#include "update_test_support.h"

#include <gtest/gtest.h>

#include <csignal>
#include <filesystem>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;
using update::install_archive;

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

} // namespace
} // namespace vantrel::test
