// Shows the console as an operator sees it after a busy day, without opening decoy ports, following
// the log or asking for updates: sample alerts are handed straight to the table.
//   console_preview [alert count] [quit after ms]
#include "console/main_window.h"
#include "core/app_files.h"
#include "core/shared_state.h"
#include "sample_alerts.h"
#include "support/temp_app_dir.h"

#include <QApplication>
#include <QScreen>
#include <QTimer>

#include <string>

int main(int argc, char** argv)
{
    QApplication app(argc, argv);
    const std::size_t count = argc > 1 ? std::stoul(argv[1]) : 400;
    const int quit_after_ms = argc > 2 ? std::stoi(argv[2]) : 0;

    vantrel::test::TempAppDir app_dir;
    vantrel::test::write_file(vantrel::CONFIG_FILE(),
                              "{\r\n    \"webhook_url\": \"https://discord.com/api/webhooks/123/preview\"\r\n}");

    vantrel::MainWindowOptions options;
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
    if (quit_after_ms > 0)
        QTimer::singleShot(quit_after_ms, &app, &QApplication::quit);
    return app.exec();
}
