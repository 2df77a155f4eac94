// Shows the console as an operator sees it after a busy day, without opening decoy ports, following
// the log or asking for updates: sample alerts are handed straight to the table.
// With "analytics", a generated month of logs is indexed and the window opens on the
// analytics tab with a search made.
//   console_preview [alert count] [quit after ms] [analytics]
#include "console/analytics_tab.h"
#include "console/main_window.h"
#include "core/app_files.h"
#include "core/shared_state.h"
#include "history/month_logs.h"
#include "sample_alerts.h"
#include "support/temp_app_dir.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <chrono>
#include <memory>
#include <string>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 400;
    const int quit_after_ms = argc > 2 ? std::stoi(argv[2]) : 0;
    const bool analytics = argc > 3 && std::string(argv[3]) == "analytics";

    vantrel::test::TempAppDir app_dir;
    vantrel::test::write_file(vantrel::CONFIG_FILE(),
                              "{\r\n    \"webhook_url\": \"https://discord.com/api/webhooks/123/preview\"\r\n}");

    std::unique_ptr<vantrel::history::Index> index;
    if (analytics) {
        namespace history = vantrel::history;
        const history::EasternSeconds today = history::eastern_seconds_of(std::chrono::system_clock::now()) /
                                              history::SECONDS_PER_DAY * history::SECONDS_PER_DAY;
        vantrel::test::write_month(
            vantrel::LOG_DIR(), history::civil_from_eastern_seconds(today - 29 * history::SECONDS_PER_DAY), 30, 30'000);
        history::IndexOptions o;
        o.database = vantrel::APP_DIR() / "history.sqlite";
        o.log_dir = vantrel::LOG_DIR();
        o.classify = vantrel::test::alert_rules();
        index = std::make_unique<history::Index>(std::move(o));
        index->start();
        index->wait_idle();
    }

    vantrel::MainWindowOptions options;
    if (index)
        options.history = index.get();
    options.start_decoys = false;
    options.start_watcher = false;
    options.start_update_check = false;
    vantrel::MainWindow window([] {}, options);
    // Without a window manager nothing maximises the window; give it the whole screen instead.
    if (!window.isMaximized() || window.geometry().width() < window.screen()->availableGeometry().width())
        window.setGeometry(window.screen()->availableGeometry());

    for (int port : vantrel::DEFAULT_PORTS)
        vantrel::shared_state().add_active_port(port);
    for (const auto& alert : vantrel::test::sample_day(count)) {
        vantrel::shared_state().append_alert(alert);
        window.add_alert(alert);
    }
    if (window.analytics) {
        window.view_tabs->setCurrentWidget(window.analytics);
        window.analytics->range->setCurrentIndex(1);
        window.analytics->search_field->setText(QStringLiteral("user:oracle"));
        window.analytics->search();
    }
    if (quit_after_ms > 0)
        QTimer::singleShot(quit_after_ms, &app, &QApplication::quit);
    return app.exec();
}
