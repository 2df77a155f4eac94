#include "alerts/classification.h"
#include "app/block_commands.h"
#include "app/signals.h"
#include "app/startup.h"
#include "console/main_window.h"
#include "core/app_files.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "dashboard/server.h"
#include "forward/forwarder.h"
#include "history/index.h"
#include "platform/platform.h"
#include "platform/service.h"
#include "platform/threads.h"
#include "update/installer.h"

#include <QApplication>
#include <QIcon>
#include <QMetaObject>
#include <QStatusBar>
#include <QTimer>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <thread>

using namespace vantrel;

int main(int argc, char** argv) {
    app::ignore_broken_pipes();
    // Every connection costs a descriptor: the decoys' and the dashboard's own caps, not the
    // system's default soft limit, decide when a flood is turned away.
    (void)platform::raise_open_file_limit();

    // 1. Application identity.
    platform::set_app_identity(app::APP_IDENTITY);

    // Everything the program keeps lives beside its executable.
    const auto exe = platform::executable_path();
    set_app_dir(exe.parent_path());
    std::error_code ec;
    if (std::filesystem::is_directory(exe.parent_path() / "resources", ec)) {
        set_resource_dir(exe.parent_path() / "resources");
    }

    // UTF-8 arguments, read from the UTF-16 command line on Windows.
    std::vector<std::string> args = platform::command_line_arguments(argc, argv);
    // A headless copy keeps its platform plugin across an elevated relaunch or a restart,
    // which pass no arguments of their own.
    for (std::size_t i = 0; i + 1 < args.size(); ++i) {
        if (args[i] == "-platform") {
            app::remember_platform(args[i + 1]);
        }
    }

    // The block list verbs act and end, before anything that would stop a running copy.
    if (app::has_block_command(args)) {
        int code = 1;
        if (!app::is_admin()) {
            std::cerr << "HoneypotVantrel: the block list needs administrator rights (run it as root, or from an "
                         "elevated prompt)\n";
        } else {
            SourceBlocker blocker;
            code = app::run_block_command(args, blocker, std::cout, std::cerr);
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }

    // The service switches register or remove the Windows service and end, like the verbs.
    if (app::has_service_command(args)) {
        int code = 1;
        if (platform::service::supported() && !app::is_admin()) {
            std::cerr << "HoneypotVantrel: registering the service needs administrator rights (run it from an "
                         "elevated prompt)\n";
        } else {
            code = app::run_service_command(args, std::cout, std::cerr);
        }
        std::cout.flush();
        std::cerr.flush();
        std::fflush(nullptr);
        std::_Exit(code);
    }

    // Started by the service control manager: headless (the dashboard is its face), its
    // lines in a file beside the program, and a stop request ends it as a close request does.
    static std::atomic<bool> stop_asked{false};
    const bool as_service = std::find(args.begin(), args.end(), platform::service::SERVICE_SWITCH) != args.end();
    app::set_running_as_service(as_service);
    if (as_service) {
        platform::service::set_log_file(APP_DIR() / "service.log");
        if (std::find(args.begin(), args.end(), "-platform") == args.end())
            app::remember_platform("offscreen");
        const Status connected = platform::service::connect([] {
            stop_asked = true;
            if (auto* instance = QCoreApplication::instance())
                QMetaObject::invokeMethod(instance, &QCoreApplication::quit, Qt::QueuedConnection);
        });
        if (!connected) {
            platform::service::log_line("Honeypot Vantrel: " + connected.error);
            std::_Exit(1);
        }
        platform::service::log_line("Honeypot Vantrel service: starting");
    }

    // 2. Elevation: a copy without administrator rights ends here.
    app::elevate_privileges(args);
    for (const auto& path : platform::writable_by_other_accounts({exe, exe.parent_path()})) {
        std::fprintf(stderr,
                     "Honeypot Vantrel: warning: %s can be written by another account, which can then run code "
                     "with administrator rights; install the program owned by root (for example from its package)\n",
                     path_utf8(path).c_str());
    }

    // 3. Other copies stopped, waited for; leftovers of an earlier update removed.
    const std::string service_note = app::cleanup_legacy_instances(as_service);
    update::cleanup_old_files();

    // Blocks kept from earlier runs are in the firewall again before any decoy opens, so
    // a reboot (which empties the nftables table) lifts none of them.
    app::restore_blocks_at_start();

    // How many of the newest alerts the feed and the console keep; read once, before anything
    // can add an alert.
    const Settings settings = load_config();
    shared_state().set_alert_window(setting_count(settings, "alert_window", DEFAULT_ALERT_WINDOW, MIN_ALERT_WINDOW));
    // The decoys first on the processor: every other thread lowers itself as it begins.
    platform::set_decoys_first(setting_switch(settings, "decoys_first", true));

    // The searchable history beside the logs (settings key history_index), before the
    // dashboard and the watcher that read and feed it.
    history::start_process_index([](const nlohmann::json& event) -> std::optional<history::EventFacts> {
        auto rules = classify(event);
        if (!rules)
            return std::nullopt;
        return history::EventFacts{rules->severity, rules->threat_type, rules->src_ip, rules->target_port,
                                   rules->payload};
    });

    // Events go on to the syslog collector from the log files, on a thread of their own.
    forward::start_forwarder();

    // 4. Dashboard thread, before the Qt application; nothing waits for it at the end.
    static std::atomic<bool> dashboard_stop{false};
    // Its pool of login checks starts from it and inherits its name and priority.
    std::thread([] {
        platform::begin_background_thread("dashboard");
        start_secure_web_server(WEB_SERVER_PORT, &dashboard_stop);
    }).detach();

    // 5. Qt application with the full argument vector.
    QApplication application(argc, argv);
    app::install_quit_on_signals(application);
    if (as_service) {
        // Running once the event loop turns; a stop asked for during start-up ends it there.
        QTimer::singleShot(0, &application, [] {
            platform::service::report_running();
            platform::service::log_line("Honeypot Vantrel service: running");
            if (stop_asked)
                QCoreApplication::quit();
        });
    }

    // 6. Window icon, when it exists.
    const auto icon_path = get_resource_path("icon.ico");
    if (std::filesystem::exists(icon_path, ec)) {
        QApplication::setWindowIcon(QIcon(QString::fromStdString(path_utf8(icon_path))));
    }

    // 7. The console: starts decoys, watcher and the automatic update check.
    int code = 0;
    {
        MainWindow window([] { app::restart_application(); });
        window.show();
        if (!service_note.empty())
            window.statusBar()->showMessage(QString::fromStdString(service_note));
        // The console's thread steps back only now: the decoys' threads, started by the
        // window above, would inherit its priority. (Its name stays the process's.)
        if (const Status lowered = platform::lower_this_thread_priority(); !lowered)
            std::fprintf(stderr, "Honeypot Vantrel: the console keeps the decoys' priority (%s)\n",
                         lowered.error.c_str());
        // 8. The event loop; its return code is the process's.
        code = QApplication::exec();
    }
    dashboard_stop = true;
    if (as_service) {
        platform::service::log_line("Honeypot Vantrel service: stopped cleanly (exit code " + std::to_string(code) +
                                    ")");
        platform::service::report_stopped(code);
    }
    // Background threads end with the process; the dashboard thread is not joined.
    std::fflush(nullptr);
    std::_Exit(code);
}
