#pragma once

#include <ostream>
#include <string>
#include <vector>

namespace vantrel::app {

inline constexpr const char* APP_IDENTITY = "honeypotvantrel.soc.dashboard.v1";

bool is_admin();

// The relaunch's parameter text: the arguments without the program path, joined by single
// blanks, each unchanged and without quotation marks added.
std::string relaunch_parameters(const std::vector<std::string>& args_without_program);

// The arguments an elevated copy is started with: these, except that a Qt platform plugin
// other than the plain ones is dropped and plugin options are cut off (see
// platform::relaunch_platform_plugin).
std::vector<std::string> elevated_arguments(const std::vector<std::string>& args_without_program);

// Returns only when the process is elevated; otherwise relaunches elevated and ends the
// process with exit code 0.
void elevate_privileges(const std::vector<std::string>& args_without_program);

// Stops every other running copy (and the legacy tool) and waits for that to finish. A
// copy started on the desktop first stops the Windows service through the service control
// manager (so its restart on failure does not bring it back) and gives back a sentence
// saying so and how to start it again, also written to standard error; empty otherwise.
// The service's own copy (`as_service`) leaves the service alone.
std::string cleanup_legacy_instances(bool as_service = false);

// The service switches: --install-service, --uninstall-service. True when `args` holds one.
bool has_service_command(const std::vector<std::string>& args);
// Runs the switch; the process's exit code (2 for a switch this system does not offer).
int run_service_command(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

// Elevated relaunch without arguments, asks Qt to quit, ends the process with exit code 0.
// The service's copy (set_running_as_service) instead ends at once as a failure, which the
// service manager answers with a fresh start of the service.
[[noreturn]] void restart_application();
void set_running_as_service(bool as_service);

} // namespace vantrel::app
