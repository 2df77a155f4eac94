#include "app/startup.h"

#include "platform/platform.h"

#include <QCoreApplication>

#include <cstdlib>

namespace vantrel::app {

bool is_admin() { return platform::is_admin(); }

std::string relaunch_parameters(const std::vector<std::string>& args) {
    std::string text;
    for (std::size_t i = 0; i < args.size(); ++i) {
        if (i) text.push_back(' ');
        text += args[i];
    }
    return text;
}

std::vector<std::string> elevated_arguments(const std::vector<std::string>& args) {
    std::vector<std::string> kept;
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
    std::_Exit(0);
}

void cleanup_legacy_instances() { platform::stop_other_instances(); }

void restart_application() {
    // Root on Linux becomes the new copy in place; otherwise the elevated relaunch.
    platform::relaunch_for_restart();
    QCoreApplication::quit();
    std::_Exit(0);
}

} // namespace vantrel::app
