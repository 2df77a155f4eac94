#pragma once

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

// Stops every other running copy (and the legacy tool) and waits for that to finish.
void cleanup_legacy_instances();

// Elevated relaunch without arguments, asks Qt to quit, ends the process with exit code 0.
[[noreturn]] void restart_application();

} // namespace vantrel::app
