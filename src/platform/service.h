#pragma once

#include "core/result.h"

#include <filesystem>
#include <functional>
#include <string>

// The program as a system service: registered with, started and stopped by the service
// control manager (Windows). On Linux the Debian package's systemd unit does that job, so
// every call here says the switch works only on Windows.
namespace vantrel::platform::service {

inline constexpr const char* SERVICE_NAME = "HoneypotVantrel";
inline constexpr const char* DISPLAY_NAME = "Honeypot Vantrel";
// The switch the service's command line carries.
inline constexpr const char* SERVICE_SWITCH = "--service";

// True where the program can be a service of its own (Windows).
bool supported();

// Registers `exe` as the service (automatic start, restarted by the manager when it fails),
// run as `"<exe>" --service`. Already registered: its command line and settings are
// brought up to date. `note` receives what was done, in a sentence.
Status install(const std::filesystem::path& exe, std::string& note);

// Stops the service when it runs and removes its registration. Not registered: success,
// and `note` says so.
Status uninstall(std::string& note);

// What stop_running() found and did.
enum class StopOutcome { not_installed, not_running, stopped, failed };
struct StopResult {
    StopOutcome outcome = StopOutcome::not_installed;
    std::string error; // for failed
};

// Asks the manager to stop the service when it runs (so its restart on failure does not
// bring it back) and waits up to `wait_seconds` for it to have stopped.
StopResult stop_running(int wait_seconds = 30);

// For the copy the manager started: connects to the manager on a thread of its own and
// reports "start pending". `on_stop` runs, on that thread, when the manager asks the
// service to stop (stop, or the system shutting down); it must only ask the program to end.
// Failure when this process was not started by the manager.
Status connect(std::function<void()> on_stop);

// Reports "running" (the program is up) and, at its end, "stopped" with the process's exit
// code; the manager may end the process any time after the latter.
void report_running();
void report_stopped(int exit_code);

// The service's own log: a service has no standard output or error at all (the C runtime's
// streams cannot even be reopened there), so its lines of note go to the end of a file beside
// the program, each with the time. Until a file is set (and on Linux), they go to stderr.
void set_log_file(const std::filesystem::path& path);
void log_line(const std::string& text);

} // namespace vantrel::platform::service
