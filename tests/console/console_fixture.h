#pragma once

#include "console/main_window.h"
#include "core/alert_record.h"
#include "core/eastern_time.h"
#include "core/shared_state.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace vantrel::test {

// 16:00:00 UTC on 4 July 2025: "04-07-2025 @ 12:00:00 PM EST", file honeypot_events_2025-07-04.log.
TimePoint fixed_now();
inline constexpr const char* FIXED_TIMESTAMP = "04-07-2025 @ 12:00:00 PM EST";

// An outside, auto-blocked SSH alert; tests change the fields they look at.
AlertRecord sample_alert(const std::string& src_ip = "203.0.113.7");

// Lines of the day's log for `now`, without their CR LF; empty when the file is absent.
std::vector<std::string> read_log_lines(TimePoint now = fixed_now());

// A window in a fresh APP_DIR with the decoys, the watcher and the update check off, a fixed
// clock and a fixed seed. `restarts` counts calls of the restart function.
class ConsoleTest : public ::testing::Test {
protected:
    MainWindowOptions quiet_options();
    std::unique_ptr<MainWindow> make_window(MainWindowOptions options);
    std::unique_ptr<MainWindow> make_window() { return make_window(quiet_options()); }

    TempAppDir app_dir;
    int restarts = 0;
};

} // namespace vantrel::test
