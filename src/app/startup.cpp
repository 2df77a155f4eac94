/*
 * Start-up and lifecycle steps of the application. elevate_privileges relaunches a copy without
 * administrator rights, using a filtered argument list, and ends the current one.
 * cleanup_legacy_instances stops the service or other copies that could hold the decoy ports.
 * run_service_command handles --install-service and --uninstall-service. set_running_as_service
 * records the mode that restart_application reads later, so it has to be called before any
 * restart.
 */
#include "app/startup.h"

#include "platform/platform.h"
#include "platform/service.h"

#include <QCoreApplication>

#include <algorithm>
#include <cstdlib>
#include <iostream>

namespace vantrel::app {

bool is_admin() {
    return platform::is_admin();
}

// Arguments are joined with single spaces and no added quoting; for example, {"-platform",
// "offscreen"} gives "-platform offscreen".
std::string relaunch_parameters(const std::vector<std::string>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i)
            text.push_back(' ');
        text += args[i];
    }
    return text;
}

std::vector<std::string> elevated_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
    // A -platform or --platform pair is kept only when relaunch_platform_plugin gives a plugin,
    // and then with that plugin as its value; the original value is skipped either way. A trailing
    // flag with no value is kept as a plain argument.
    for (std::size_t i = 0; i < args.size(); ++i) {
        // Qt reads "--platform" as "-platform".
        if ((args[i] == "-platform" || args[i] == "--platform") && i + 1 < args.size()) {
            if (auto plugin = platform::relaunch_platform_plugin(args[i + 1])) {
                kept.push_back(args[i]);
                kept.push_back(*plugin);
            }
            ++i;
            continue;
        }
        kept.push_back(args[i]);
    }
    return kept;
}

void elevate_privileges(const std::vector<std::string>& args) {
    if (is_admin()) {
        return;
    }
    // Whatever the relaunch gives (declined, failed), this copy ends here and shows nothing.
    platform::relaunch_elevated(relaunch_parameters(elevated_arguments(args)));
    // _Exit ends the process at once with status 0, whatever the relaunch returned, without
    // running atexit handlers or static destructors.
    std::_Exit(0);
}

std::string cleanup_legacy_instances(bool as_service) {
    std::string note;
    // A copy that is itself the service skips this block, so it never tries to stop itself.
    if (!as_service) {
        namespace service = platform::service;
        const auto stopped = service::stop_running();
        if (stopped.outcome == service::StopOutcome::stopped) {
            note = "Stopped the HoneypotVantrel service so that this copy can take the decoy ports; start it again "
                   "(after closing this copy) with: sc start HoneypotVantrel";
        } else if (stopped.outcome == service::StopOutcome::failed) {
            note = "Could not stop the HoneypotVantrel service (" + stopped.error + "); its decoys may hold the ports";
        }
        // The note stays empty when the outcome is neither stopped nor failed; it is returned to
        // the caller as well as printed.
        if (!note.empty())
            std::cerr << "Honeypot Vantrel: " << note << std::endl;
    }
    // Other copies are stopped in both modes.
    platform::stop_other_instances();
    return note;
}

namespace {
constexpr const char* INSTALL_SERVICE = "--install-service";
constexpr const char* UNINSTALL_SERVICE = "--uninstall-service";
} // namespace

bool has_service_command(const std::vector<std::string>& args) {
    return std::any_of(args.begin(), args.end(),
                       [](const std::string& a) { return a == INSTALL_SERVICE || a == UNINSTALL_SERVICE; });
}

int run_service_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
    const bool install = std::find(args.begin(), args.end(), INSTALL_SERVICE) != args.end();
    // With neither switch present, install is false and the uninstall branch runs.
    const bool uninstall = std::find(args.begin(), args.end(), UNINSTALL_SERVICE) != args.end();
    if (install && uninstall) {
        err << "HoneypotVantrel: give either --install-service or --uninstall-service\n";
        return 2;
    }
    std::string note;
    const Status done =
        install ? platform::service::install(platform::executable_path(), note) : platform::service::uninstall(note);
    if (!done) {
        err << "HoneypotVantrel: " << done.error << "\n";
        // An error mentioning "only on Windows" gives exit code 2, so an unsupported platform
        // counts as a usage error rather than a failure.
        return done.error.find("only on Windows") != std::string::npos ? 2 : 1;
    }
    out << "HoneypotVantrel: " << note << "\n";
    return 0;
}

namespace {
// Written by set_running_as_service and read only by restart_application.
bool running_as_service = false;
} // namespace

void set_running_as_service(bool as_service) {
    running_as_service = as_service;
}

void restart_application() {
    if (running_as_service) {
        // A copy started from the service would stop the service and run outside it. Ending
        // without reporting "stopped" is a failure to the service manager, whose restart on
        // failure starts the service afresh a few seconds later.
        platform::service::log_line("Honeypot Vantrel service: restarting through the service manager");
        std::_Exit(3);
    }
    // Root on Linux becomes the new copy in place; otherwise the elevated relaunch.
    platform::relaunch_for_restart();
    // The _Exit(0) that follows ends the process immediately, so the event loop never returns to
    // its caller.
    QCoreApplication::quit();
    std::_Exit(0);
}

} // namespace vantrel::app
