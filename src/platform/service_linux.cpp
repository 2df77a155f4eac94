/*
 * The Linux side of the service calls: install, uninstall and connect each fail with one message
 * that points to the system's own service unit, status reports and set_log_file do nothing, and
 * log_line always writes to stderr.
 */
#include "platform/service.h"

#include <cstdio>

namespace vantrel::platform::service {
namespace {

Status only_on_windows() {
    return Status::failure("the service switches work only on Windows; the Debian package runs the program as a "
                           "systemd service (systemctl start honeypot-vantrel)");
}

} // namespace

bool supported() {
    return false;
}

Status install(const std::filesystem::path&, std::string&) {
    return only_on_windows();
}

Status uninstall(std::string&) {
    return only_on_windows();
}

// A default StopResult carries not_installed with no error, so callers find nothing to stop.
StopResult stop_running(int) {
    return {};
}

Status connect(std::function<void()>) {
    return only_on_windows();
}

void report_running() {}

void report_stopped(int) {}

void set_log_file(const std::filesystem::path&) {}

void log_line(const std::string& text) {
    std::fprintf(stderr, "%s\n", text.c_str());
}

} // namespace vantrel::platform::service
