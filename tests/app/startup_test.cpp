#include "app/startup.h"

#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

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

} // namespace
} // namespace vantrel
