// Start-up replay of a busy day's log, console included, against the watcher alone in the same
// run. The day: 30 % of the lines from 500 outside sources (each blocked once and looked up once),
// the rest from inside addresses. Geolocation answers at once on loopback; the firewall is a
// stand-in that starts a process per call (as nft does), so batching the blocks shows.
//   replay_bench [lines]           (default 300,000; target: under 30 s with the console)
// Prints: the watcher alone, from its start to the last new_alert; the console window, from the
// watcher's start until the table and the cards have taken the last alert; their ratio; how long
// the table took after the watcher was through and the GUI thread's CPU time (steadier than the
// times on a busy machine).
#include "console/main_window.h"
#include "core/app_files.h"
#include "core/block_list.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "net/loopback_http_server.h"
#include "platform/platform.h"
#include "support/temp_app_dir.h"

#include <QApplication>
#include <QTimer>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <ctime>
#include <random>
#include <string>

using namespace std::chrono;

namespace {

constexpr int OUTSIDE_SOURCES = 500;
constexpr double TARGET_SECONDS_PER_300K = 30.0;

std::atomic<int> firewall_calls{0};

vantrel::SourceBlocker::Firewall process_firewall()
{
    // A process per call, like nft; `true` does nothing else.
    const auto run = [] {
        ++firewall_calls;
        return vantrel::platform::run_program({"true"});
    };
    vantrel::SourceBlocker::Firewall f;
    f.block = [run](std::string_view, std::optional<vantrel::TimePoint>, vantrel::TimePoint) { return run(); };
    f.block_many = [run](const std::vector<vantrel::SourceBlocker::RestoreItem>&, vantrel::TimePoint) { return run(); };
    f.unblock = [run](std::string_view) { return run(); };
    f.unblock_all = [run] { return run(); };
    f.restore = [run](const std::vector<vantrel::SourceBlocker::RestoreItem>&, vantrel::TimePoint) { return run(); };
    f.sweep = [](vantrel::TimePoint) { return vantrel::Status::success(); };
    return f;
}

void forget_blocks()
{
    std::error_code ec;
    std::filesystem::remove(vantrel::BLOCK_LIST_FILE(), ec);
    auto lock = vantrel::BLOCK_LIST_FILE();
    lock += ".lock";
    std::filesystem::remove(lock, ec);
}

double run_watcher_alone(QApplication& app, vantrel::Clock clock, int lines)
{
    forget_blocks();
    vantrel::EnrichedLogWatcherThread watcher(nullptr, clock);
    watcher.set_firewall(process_firewall());
    int received = 0;
    steady_clock::time_point last;
    QObject gui;
    QObject::connect(&watcher, &vantrel::EnrichedLogWatcherThread::new_alert, &gui,
                     [&](const vantrel::AlertRecord&) {
                         if (++received == lines) {
                             last = steady_clock::now();
                             app.quit();
                         }
                     });
    QTimer::singleShot(300000, &app, &QCoreApplication::quit);
    const auto start = steady_clock::now();
    watcher.start();
    app.exec();
    return received == lines ? duration<double>(last - start).count() : -1;
}

double replay_over = 0; // in the console run: when the watcher had handed on the last line
double gui_cpu = -1;    // in the console run: CPU time of the GUI thread

double thread_cpu_seconds()
{
#ifdef CLOCK_THREAD_CPUTIME_ID
    timespec ts{};
    if (clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts) == 0)
        return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
#endif
    return -1;
}

double run_with_console(QApplication& app, vantrel::Clock clock, int lines)
{
    forget_blocks();
    const auto expected = vantrel::shared_state().feed_snapshot().total_threats + static_cast<std::uint64_t>(lines);
    vantrel::MainWindowOptions options;
    options.start_decoys = false;
    options.start_watcher = false;
    options.start_update_check = false;
    options.clock = clock;
    vantrel::MainWindow window([] {}, options);
    window.show();
    window.watcher->set_firewall(process_firewall());
    steady_clock::time_point last;
    bool done = false;
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &app, [&] {
        // Taken when the card shows the last count and the newest alert has its row.
        if (window.kpi_total->value_label->text().toULongLong() == expected && window.table->rowCount() > 0) {
            last = steady_clock::now();
            done = true;
            app.quit();
        }
    });
    poll.start(5);
    QTimer::singleShot(300000, &app, &QCoreApplication::quit);
    const auto start = steady_clock::now();
    const double cpu_start = thread_cpu_seconds();
    QObject::connect(window.watcher, &vantrel::EnrichedLogWatcherThread::replay_finished, &app,
                     [&] { replay_over = duration<double>(steady_clock::now() - start).count(); }, Qt::DirectConnection);
    window.watcher->start();
    app.exec();
    gui_cpu = cpu_start < 0 ? -1 : thread_cpu_seconds() - cpu_start;
    return done ? duration<double>(last - start).count() : -1;
}

} // namespace

int main(int argc, char** argv)
{
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    const int lines = argc > 1 ? std::stoi(argv[1]) : 300000;
    vantrel::test::TempAppDir app_dir("vantrel-bench-replay-");

    vantrel::test::LoopbackHttpServer geo([](const vantrel::test::RecordedRequest&) {
        return vantrel::test::ScriptedReply::json(R"({"country": "Germany", "city": "Frankfurt", "isp": "Bench Net"})");
    });
    vantrel::Settings settings;
    settings["webhook_url"] = "";
    settings["geo_api_base"] = geo.base_url();
    vantrel::save_config(settings);

    const vantrel::TimePoint now = sys_days{year{2025} / July / 4} + hours{16};
    const vantrel::Clock clock = [now] { return now; };
    const auto path = vantrel::get_current_log_path(now);
    if (!path) {
        std::fprintf(stderr, "cannot make the log directory: %s\n", path.error.c_str());
        return 1;
    }
    {
        std::mt19937 rng(1);
        std::ofstream out(*path.value, std::ios::binary);
        const char* payloads[] = {"SSH-2.0-libssh_0.9.6", "[Empty Connection]",
                                  "GET /wp-login.php HTTP/1.1\r\nHost: example\r\n\r\n", "USER anonymous\r\nPASS guest@\r\n"};
        for (int i = 0; i < lines; ++i) {
            vantrel::EventRecord rec;
            rec["timestamp"] = "04-07-2025 @ 12:00:02 PM EST";
            if (rng() % 10 < 3) {
                const unsigned n = rng() % OUTSIDE_SOURCES;
                rec["src_ip"] = "45." + std::to_string(60 + n / 250) + "." + std::to_string(n % 250) + ".17";
            } else {
                rec["src_ip"] = "10." + std::to_string(rng() % 250 + 1) + "." + std::to_string(rng() % 256) + "." +
                                std::to_string(rng() % 254 + 1);
            }
            rec["target_port"] = vantrel::DEFAULT_PORTS[rng() % vantrel::DEFAULT_PORTS.size()];
            rec["payload"] = payloads[rng() % 4];
            out << vantrel::event_line(rec) << "\r\n";
        }
    }

    firewall_calls = 0;
    const double alone = run_watcher_alone(app, clock, lines);
    const int alone_calls = firewall_calls.exchange(0);
    const double console = run_with_console(app, clock, lines);
    const int console_calls = firewall_calls.exchange(0);
    if (alone < 0 || console < 0) {
        std::printf("replay: did not finish within 300 s (watcher alone %.1f s, with the console %.1f s)\n", alone,
                    console);
        return 1;
    }
    const double target = TARGET_SECONDS_PER_300K * lines / 300000.0;
    std::printf("replay of %d lines, %zu geolocation requests\n", lines, geo.request_count());
    std::printf("  watcher alone        %7.2f s  (%d firewall calls)\n", alone, alone_calls);
    std::printf("  with the console     %7.2f s  (%d firewall calls)  target < %.0f s: %s\n", console, console_calls,
                target, console < target ? "met" : "MISSED");
    std::printf("  console / alone      %7.2f  (the watcher was through at %.2f s)\n", console / alone,
                replay_over);
    std::printf("  the table after the watcher was through: %.2f s; GUI thread CPU during the run: %.2f s\n",
                console - replay_over, gui_cpu);
    return 0;
}
