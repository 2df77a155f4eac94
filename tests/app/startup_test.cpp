#include "app/signals.h"
#include "app/startup.h"

#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>

#ifndef _WIN32
#include <unistd.h>
#endif

namespace vantrel {
namespace {

TEST(Startup, RelaunchParametersJoinArgumentsWithSingleBlanksUnquoted) {
    struct Row {
        const char* name;
        std::vector<std::string> args;
        std::string text;
    } rows[] = {
        {"none", {}, ""},
        {"two", {"alpha", "beta"}, "alpha beta"},
        {"blank inside stays unquoted", {"a b", "c"}, "a b c"},
        {"empty argument leaves a double blank", {"a", "", "b"}, "a  b"},
        {"qt option", {"-platform", "offscreen"}, "-platform offscreen"},
    };
    for (const auto& r : rows) EXPECT_EQ(app::relaunch_parameters(r.args), r.text) << r.name;
}

// The command line handed to the elevated copy keeps only a plain platform plugin.
TEST(Startup, ElevatedArgumentsKeepOnlyAPlainPlatformPlugin) {
    using Args = std::vector<std::string>;
    struct Row {
        const char* name;
        Args args;
        Args kept;
    } rows[] = {
        {"nothing to drop", {"alpha", "-platform", "offscreen"}, {"alpha", "-platform", "offscreen"}},
        {"vnc dropped with its flag", {"-platform", "vnc:port=5999", "beta"}, {"beta"}},
        {"double-dash form too", {"--platform", "vnc"}, {}},
        {"options cut off", {"-platform", "xcb:nograb"}, {"-platform", "xcb"}},
        {"flag without a value stays", {"-platform"}, {"-platform"}},
    };
    for (const auto& r : rows) EXPECT_EQ(app::elevated_arguments(r.args), r.kept) << r.name;
}

// The relaunch through pkexec is the Linux form; Windows asks ShellExecuteW("runas"),
// which a test cannot record without a real elevation prompt.
#ifndef _WIN32
void restart_from_a_copy_started_with_arguments() {
    static int argc = 3;
    static char a0[] = "HoneypotVantrel", a1[] = "alpha", a2[] = "beta";
    static char* argv[] = {a0, a1, a2, nullptr};
    QCoreApplication qapp(argc, argv);
    app::restart_application();
}

// The restart relaunches through pkexec with no parameters, whatever this copy was
// started with, and ends this process with exit code 0.
TEST(StartupDeathTest, RestartRelaunchesWithoutArgumentsAndExitsZero) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "as root the restart starts the program anew in place of this process "
                        "(app.restart_keeps_decoys_answering checks that)";
    }
    // Forked, so the child records into the stand-in directory of this process.
    GTEST_FLAG_SET(death_test_style, "fast");
    test::StandInPath path;
    path.add_recorder("pkexec");
    EXPECT_EXIT(restart_from_a_copy_started_with_arguments(), ::testing::ExitedWithCode(0), "");
    auto calls = path.calls("pkexec");
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_FALSE(calls[0].empty());
    // pkexec clears the environment, so the display variables travel through env.
    EXPECT_EQ(calls[0].front(), "env");
    const auto& exe = calls[0].back();
    EXPECT_NE(exe.find("app_tests"), std::string::npos) << exe;
    for (const auto& a : calls[0]) {
        EXPECT_NE(a, "alpha");
        EXPECT_NE(a, "beta");
    }
}

void restart_a_headless_copy() {
    static int argc = 3;
    static char a0[] = "HoneypotVantrel", a1[] = "-platform", a2[] = "offscreen";
    static char* argv[] = {a0, a1, a2, nullptr};
    app::remember_platform("offscreen");
    QCoreApplication qapp(argc, argv);
    app::restart_application();
}

// pkexec clears the environment, and the restart passes no arguments: the plugin of a
// headless copy must travel through env, or the new copy finds no display and dies.
TEST(StartupDeathTest, RestartOfAHeadlessCopyKeepsItsPlatformPlugin) {
    if (::geteuid() == 0) {
        GTEST_SKIP() << "as root the restart starts the program anew in place of this process "
                        "(app.restart_keeps_decoys_answering checks that)";
    }
    GTEST_FLAG_SET(death_test_style, "fast");
    test::StandInPath path;
    path.add_recorder("pkexec");
    EXPECT_EXIT(restart_a_headless_copy(), ::testing::ExitedWithCode(0), "");
    auto calls = path.calls("pkexec");
    ASSERT_EQ(calls.size(), 1u);
    const auto& argv = calls[0];
    const auto exe = std::find_if(argv.begin(), argv.end(),
                                  [](const std::string& a) { return a.find("app_tests") != std::string::npos; });
    ASSERT_NE(exe, argv.end());
    EXPECT_NE(std::find(argv.begin(), exe, "QT_QPA_PLATFORM=offscreen"), exe);
}

#endif // !_WIN32

} // namespace
} // namespace vantrel
