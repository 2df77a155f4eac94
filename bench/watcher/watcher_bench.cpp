// Replays a day's log of 100,000 lines (500 outside sources, some internal ones) through
// the watcher, with geolocation answered at once on loopback and a firewall that does
// nothing, and prints the time from the start of the replay to the last new_alert.
#include "alerts/watcher.h"

#include "core/app_files.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "net/loopback_http_server.h"
#include "support/temp_app_dir.h"

#include <QCoreApplication>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <fstream>
#include <string>

using namespace std::chrono;

namespace {

constexpr int LINES = 100000;
constexpr int OUTSIDE_SOURCES = 500;
constexpr double TARGET_SECONDS = 5.0;

std::string source_for(int i) {
    // One line in ten from inside (loopback, LAN); the rest from 500 outside addresses.
    switch (i % 10) {
    case 0:
        return "127.0.0.1";
    case 5:
        return "192.168.1." + std::to_string(i % 200 + 1);
    default: {
        // The number of this outside line among the outside lines, spread over the sources.
        const int r = i % 10;
        const int outside_index = i / 10 * 8 + (r < 5 ? r - 1 : r - 2);
        const int n = (outside_index * 7919) % OUTSIDE_SOURCES;
        return "45." + std::to_string(60 + n / 250) + "." + std::to_string(n % 250) + ".17";
    }
    }
}

} // namespace

int main(int argc, char** argv) {
    QCoreApplication app(argc, argv);
    vantrel::register_alert_meta_type();
    vantrel::test::TempAppDir app_dir("vantrel-bench-watcher-");

    vantrel::test::LoopbackHttpServer geo([](const vantrel::test::RecordedRequest&) {
        return vantrel::test::ScriptedReply::json(R"({"country": "Germany", "city": "Frankfurt", "isp": "Bench Net"})");
    });
    vantrel::Settings settings;
    settings["webhook_url"] = "";
    settings["geo_api_base"] = geo.base_url();
    vantrel::save_config(settings);

    const vantrel::TimePoint now = sys_days{year{2025} / July / 4} + hours{16};
    const auto path = vantrel::get_current_log_path(now);
    if (!path) {
        std::fprintf(stderr, "cannot make the log directory: %s\n", path.error.c_str());
        return 1;
    }
    {
        std::ofstream out(*path.value, std::ios::binary);
        for (int i = 0; i < LINES; ++i) {
            vantrel::EventRecord rec;
            rec["timestamp"] = "04-07-2025 @ 12:00:02 PM EST";
            rec["src_ip"] = source_for(i);
            rec["target_port"] = vantrel::DEFAULT_PORTS[static_cast<std::size_t>(i) % vantrel::DEFAULT_PORTS.size()];
            rec["payload"] = i % 3 == 0 ? "[Empty Connection]" : "GET /admin/login.php HTTP/1.1\r\nHost: decoy\r\n\r\n";
            out << vantrel::event_line(rec) << "\r\n";
        }
    }

    vantrel::EnrichedLogWatcherThread watcher(nullptr, [now] { return now; });
    watcher.set_block_function([](std::string_view) { return vantrel::Status::success(); });

    int received = 0;
    steady_clock::time_point start;
    steady_clock::time_point last;
    QObject gui;
    QObject::connect(&watcher, &vantrel::EnrichedLogWatcherThread::new_alert, &gui, [&](const vantrel::AlertRecord&) {
        if (++received == LINES) {
            last = steady_clock::now();
            app.quit();
        }
    });
    // A bound on the whole run, so a fault cannot hang the benchmark.
    QTimer::singleShot(120000, &app, &QCoreApplication::quit);

    start = steady_clock::now();
    watcher.start();
    app.exec();

    if (received != LINES) {
        std::printf("watcher replay: only %d of %d alerts arrived within 120 s\n", received, LINES);
        return 1;
    }
    const double seconds = duration<double>(last - start).count();
    std::printf("watcher replay: %d lines, %d alerts, %zu in shared_state, %zu geolocation requests\n", LINES, received,
                vantrel::shared_state().feed_snapshot().recent_alerts.size(), geo.request_count());
    std::printf("watcher replay: first line to last new_alert %.3f s (target < %.1f s): %s\n", seconds, TARGET_SECONDS,
                seconds < TARGET_SECONDS ? "met" : "MISSED");
    return 0;
}
