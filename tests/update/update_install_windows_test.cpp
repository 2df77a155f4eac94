// Installation the Windows way: a running executable cannot be removed or overwritten,
// only renamed. The installer renames it aside, places the new one under its name, lists
// the old one for removal, and the next start removes it once nothing runs from it.
#include "update/installer.h"

#include "support/temp_app_dir.h"
#include "update_test_support.h"

#include <gtest/gtest.h>

#include <windows.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

namespace vantrel::test {
namespace {
namespace fs = std::filesystem;
using update::install_archive;
using Files = std::map<std::string, std::string>;

fs::path this_executable() {
    wchar_t buffer[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, buffer, MAX_PATH);
    return fs::path(std::wstring(buffer, n));
}

// A copy of this test binary, started with --hold (see main.cpp): a real process whose
// image is the file the installer has to replace.
class RunningCopy {
public:
    explicit RunningCopy(const fs::path& exe) {
        std::wstring command = L"\"" + exe.wstring() + L"\" --hold 60";
        STARTUPINFOW si{};
        si.cb = sizeof si;
        started = CreateProcessW(exe.c_str(), command.data(), nullptr, nullptr, FALSE, CREATE_NO_WINDOW, nullptr,
                                 nullptr, &si, &info) != 0;
        if (started)
            CloseHandle(info.hThread);
    }
    ~RunningCopy() { stop(); }
    bool running() const { return started && WaitForSingleObject(info.hProcess, 0) == WAIT_TIMEOUT; }
    void stop() {
        if (!started)
            return;
        TerminateProcess(info.hProcess, 0);
        WaitForSingleObject(info.hProcess, 30000);
        CloseHandle(info.hProcess);
        started = false;
    }
    bool started = false;

private:
    PROCESS_INFORMATION info{};
};

TEST(Install, RunningExecutableIsSetAsideAndRemovedAtNextStart) {
    TempAppDir app;
    const fs::path exe = app.path() / "HoneypotVantrel.exe";
    fs::copy_file(this_executable(), exe);
    RunningCopy copy(exe);
    ASSERT_TRUE(copy.started) << "cannot start " << exe.string();
    Sleep(300);
    ASSERT_TRUE(copy.running());
    // What the system itself does to a running image, so the test means what it says.
    std::error_code ec;
    EXPECT_FALSE(fs::remove(exe, ec)) << "a running executable could be removed here";

    const auto result = install_archive(make_zip({{"HoneypotVantrel.exe", "new exe"}, {"icon.ico", "icon"}}),
                                        app.path(), "h");
    ASSERT_TRUE(result.ok) << result.error;
    EXPECT_TRUE(copy.running()) << "the running copy keeps running on its old file";
    EXPECT_EQ(read_file(exe), "new exe");
    EXPECT_EQ(read_file(app.path() / "icon.ico"), "icon");
    ASSERT_TRUE(fs::exists(app.path() / "HoneypotVantrel.exe.old")) << "the old image was set aside";
    std::ifstream listed(app.path() / update::LEFTOVERS_FILE_NAME);
    std::string line;
    std::getline(listed, line);
    EXPECT_EQ(line, "HoneypotVantrel.exe.old");
    listed.close();

    // While it still runs, a start leaves the set-aside image and its entry alone.
    update::cleanup_old_files(app.path());
    EXPECT_TRUE(fs::exists(app.path() / "HoneypotVantrel.exe.old"));

    copy.stop();
    update::cleanup_old_files(app.path());
    EXPECT_EQ(snapshot(app.path()), (Files{{"HoneypotVantrel.exe", "new exe"}, {"icon.ico", "icon"},
                                           {"version.lock", "h"}}));
}

} // namespace
} // namespace vantrel::test
