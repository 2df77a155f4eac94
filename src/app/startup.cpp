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

void elevate_privileges(const std::vector<std::string>& args) {
    if (is_admin()) {
        return;
    }
    // Whatever the relaunch gives (declined, failed), this copy ends here and shows nothing.
    platform::relaunch_elevated(relaunch_parameters(args));
    std::_Exit(0);
}

void cleanup_legacy_instances() { platform::stop_other_instances(); }

void restart_application() {
    platform::relaunch_elevated(std::string());
    QCoreApplication::quit();
    std::_Exit(0);
}

} // namespace vantrel::app
