// add_alert over a day of 50,000 alerts: the cost of adds 49,901-50,000 against adds 1-100 (target:
// within 2x), and the memory each retained alert takes, state and table row together (target: under
// 2 KiB). Each alert is appended to shared_state first, as the watcher does, then added to the table.
// The time of an add includes the event-loop turn after it, where deferred layout and painting land.
// With more alerts than the alert window (default 20,000) the table and the state hold the newest
// window; a month's 1,000,000 alerts should cost no more per add than the first hundred (target:
// within 1.2x). Between the measured adds the event loop turns every 64 adds, to keep a million
// adds within minutes; it turns after every add for the 1,000 adds before each measured stretch.
//   console_bench [alerts] [alert_window]
#include "console/main_window.h"
#include "core/shared_state.h"
#include "sample_alerts.h"
#include "support/temp_app_dir.h"

#include <QApplication>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

namespace {

long rss_kib()
{
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmRSS:", 0) == 0)
            return std::stol(line.substr(6));
    }
    return -1;
}

struct Window {
    double total_us = 0;
    double median_us = 0;
};

Window summarize(std::vector<double> us)
{
    Window w;
    for (double v : us)
        w.total_us += v;
    std::sort(us.begin(), us.end());
    w.median_us = us[us.size() / 2];
    return w;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 50000;
    if (argc > 2)
        vantrel::shared_state().set_alert_window(std::stoul(argv[2]));
    constexpr std::size_t WINDOW = 100;

    vantrel::test::TempAppDir app_dir;
    vantrel::MainWindowOptions options;
    options.start_decoys = false;
    options.start_watcher = false;
    options.start_update_check = false;
    vantrel::MainWindow window([] {}, options);
    QApplication::processEvents();

    // A day's worth of distinct alerts, used over and over for longer runs.
    const std::vector<vantrel::AlertRecord> alerts = vantrel::test::sample_day(std::min<std::size_t>(count, 50000));
    const long rss_before = rss_kib();

    using clock = std::chrono::steady_clock;
    std::vector<double> add_only;
    std::vector<double> add_and_loop;
    const auto measured = [&](std::size_t i) { return i < WINDOW || i >= count - WINDOW; };
    const auto settling = [&](std::size_t i) { return i < WINDOW || i + WINDOW + 1000 >= count; };
    for (std::size_t i = 0; i < count; ++i) {
        vantrel::AlertRecord alert = alerts[i % alerts.size()];
        if (i >= alerts.size())
            alert.src_ip += "." + std::to_string(i / alerts.size()); // a new source now and then
        vantrel::shared_state().append_alert(alert);
        const auto t0 = clock::now();
        window.add_alert(alert);
        const auto t1 = clock::now();
        if (settling(i) || i % 64 == 0)
            QApplication::processEvents();
        const auto t2 = clock::now();
        if (measured(i)) {
            add_only.push_back(std::chrono::duration<double, std::micro>(t1 - t0).count());
            add_and_loop.push_back(std::chrono::duration<double, std::micro>(t2 - t0).count());
        }
    }
    const long rss_after = rss_kib();

    const auto report = [&](const char* what, const std::vector<double>& us) {
        const Window first = summarize({us.begin(), us.begin() + WINDOW});
        const Window last = summarize({us.end() - WINDOW, us.end()});
        std::printf("%-28s adds 1-%zu: %9.0f us (median %6.1f us)   adds %zu-%zu: %9.0f us (median %6.1f us)   "
                    "ratio %.2f (median %.2f)\n",
                    what, WINDOW, first.total_us, first.median_us, count - WINDOW + 1, count, last.total_us,
                    last.median_us, last.total_us / first.total_us, last.median_us / first.median_us);
    };
    std::printf("console add_alert, %zu alerts, %d rows in the table (alert window %zu)\n", count,
                window.table->rowCount(), window.alert_window());
    report("add_alert", add_only);
    report("add_alert + event loop turn", add_and_loop);
    const std::size_t retained = std::min(count, window.alert_window());
    const double per_row = (rss_after - rss_before) * 1024.0 / static_cast<double>(retained);
    std::printf("memory: RSS %ld KiB -> %ld KiB, %.0f bytes per retained alert, %zu retained (state + table row; "
                "target < 2048)\n",
                rss_before, rss_after, per_row, retained);
    return 0;
}
