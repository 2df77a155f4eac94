/*
 * Runs the program as a Windows service and manages its registration through the service control
 * manager. install, uninstall and stop_running open the manager and the service by name through
 * ScHandle, and the latter two stop it through stop_and_wait, which polls its status. For the copy
 * the manager started, connect puts the dispatcher on a detached thread whose service_main
 * registers control_handler, stores the status handle and wakes connect through a condition
 * variable. report_running and report_stopped then send states through set_state, and the event
 * report_stopped sets lets service_main return. log_line appends time-stamped lines to a file, or
 * writes to stderr until one is set.
 */
#include "platform/service.h"

#include <windows.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <thread>

namespace vantrel::platform::service {
namespace {

constexpr wchar_t NAME_W[] = L"HoneypotVantrel";
constexpr wchar_t DISPLAY_W[] = L"Honeypot Vantrel";
constexpr wchar_t DESCRIPTION_W[] =
    L"Decoy listeners that log and report every connection; the HTTPS dashboard (port 8090) is its face.";

// Converts in two passes: the first call, with no buffer, returns the byte count n, and the second
// fills a string of exactly n bytes. Empty input returns at once and skips both calls.
std::string to_utf8(std::wstring_view wide) {
    if (wide.empty())
        return {};
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

// Asks the system for the message of `code` in a buffer it allocates and is freed with LocalFree,
// then strips the trailing CR, LF and spaces. When no text comes back the result is "error
// <code>"; for example, 1234 with no message gives "error 1234".
std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    const DWORD n =
        ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS,
                         nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring{};
    if (buffer)
        ::LocalFree(buffer);
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' '))
        text.pop_back();
    if (text.empty())
        return "error " + std::to_string(code);
    return to_utf8(text);
}

// Reads the thread's last error, so it must be called right after the failing call and before any
// other call can change that error. It builds "<what>: <system text>".
Status last_failure(const char* what) {
    return Status::failure(std::string(what) + ": " + error_text(::GetLastError()));
}

// Owns one manager or service handle and closes it when it leaves scope, so every early return in
// install, uninstall and stop_running releases what was opened. Assigning h directly, as install
// does after a failed create, hands the new handle to the wrapper.
struct ScHandle {
    SC_HANDLE h = nullptr;
    ~ScHandle() {
        if (h)
            ::CloseServiceHandle(h);
    }
    explicit operator bool() const { return h != nullptr; }
};

// Stops the service through `service` and waits up to `wait_seconds` for it to have stopped.
// True when it is stopped at the end.
bool stop_and_wait(SC_HANDLE service, int wait_seconds, std::string& error) {
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service, &status)) {
        error = error_text(::GetLastError());
        return false;
    }
    // A service that is already stopped counts as success, and no control is sent.
    if (status.dwCurrentState == SERVICE_STOPPED)
        return true;
    // A service that is already stopping gets no second stop and goes straight to the wait.
    // ERROR_SERVICE_NOT_ACTIVE means it stopped between the query and the control, and that also
    // counts as stopped.
    if (status.dwCurrentState != SERVICE_STOP_PENDING && !::ControlService(service, SERVICE_CONTROL_STOP, &status)) {
        const DWORD e = ::GetLastError();
        if (e != ERROR_SERVICE_NOT_ACTIVE) {
            error = error_text(e);
            return false;
        }
        return true;
    }
    // Polls every 200 ms until the deadline, so 30 s allows about 150 queries. A failing query
    // ends the wait early and gives the same "did not stop" message.
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(wait_seconds);
    while (std::chrono::steady_clock::now() < end) {
        if (!::QueryServiceStatus(service, &status))
            break;
        if (status.dwCurrentState == SERVICE_STOPPED)
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
    }
    error = "it did not stop within " + std::to_string(wait_seconds) + " s";
    return false;
}

// log_lock guards log_path, which set_log_file writes and log_line reads from any thread.
std::mutex log_lock;
std::filesystem::path log_path;

// The state of the copy the manager started.
SERVICE_STATUS_HANDLE status_handle = nullptr;
// status_lock serialises set_state between the dispatcher's thread, where control_handler runs,
// and the program's threads. It also guards status_handle and check_point.
std::mutex status_lock;
std::function<void()> stop_request;
// A manual-reset event created by connect. service_main waits on it, so the dispatcher's thread
// stays until report_stopped sets it.
HANDLE finished = nullptr; // set when the process reported "stopped"
// Grows with each pending report so the manager sees progress. Running and stopped reports send 0
// instead.
DWORD check_point = 0;

// Does nothing until service_main has stored a status handle, so report calls in a process the
// manager did not start have no effect. Only "running" accepts stop and shutdown controls. A
// nonzero exit code goes out as a service-specific error: report_stopped(3) sends
// ERROR_SERVICE_SPECIFIC_ERROR with 3 beside it.
void set_state(DWORD state, DWORD exit_code = NO_ERROR, DWORD wait_hint_ms = 0) {
    std::lock_guard lock(status_lock);
    if (!status_handle)
        return;
    SERVICE_STATUS status{};
    status.dwServiceType = SERVICE_WIN32_OWN_PROCESS;
    status.dwCurrentState = state;
    status.dwControlsAccepted = state == SERVICE_RUNNING ? SERVICE_ACCEPT_STOP | SERVICE_ACCEPT_SHUTDOWN : 0;
    status.dwWin32ExitCode = exit_code == 0 ? NO_ERROR : ERROR_SERVICE_SPECIFIC_ERROR;
    status.dwServiceSpecificExitCode = exit_code;
    status.dwWaitHint = wait_hint_ms;
    status.dwCheckPoint = (state == SERVICE_RUNNING || state == SERVICE_STOPPED) ? 0 : ++check_point;
    ::SetServiceStatus(status_handle, &status);
}

// Runs on the dispatcher's thread. Stop and shutdown first report "stop pending" with a 30 s hint,
// then call the program's stop request. Interrogate is answered with success, and any other
// control is refused.
DWORD WINAPI control_handler(DWORD control, DWORD, void*, void*) {
    switch (control) {
    case SERVICE_CONTROL_STOP:
    case SERVICE_CONTROL_SHUTDOWN:
        set_state(SERVICE_STOP_PENDING, 0, 30000);
        if (stop_request)
            stop_request();
        return NO_ERROR;
    case SERVICE_CONTROL_INTERROGATE:
        return NO_ERROR;
    default:
        return ERROR_CALL_NOT_IMPLEMENTED;
    }
}

// Lets connect's caller wait for whichever comes first, service_main or the dispatcher returning.
// connect_done says one of them ran; connect_ok says whether a status handle was obtained.
std::mutex connect_lock;
std::condition_variable connect_changed;
bool connect_done = false;
bool connect_ok = false;

// Called by the dispatcher when the manager starts the service. It stores the handle under
// status_lock before reporting "start pending" with a 60 s hint, so set_state sees it, and then
// wakes connect.
void WINAPI service_main(DWORD, LPWSTR*) {
    const SERVICE_STATUS_HANDLE h = ::RegisterServiceCtrlHandlerExW(NAME_W, &control_handler, nullptr);
    {
        std::lock_guard lock(status_lock);
        status_handle = h;
    }
    if (h)
        set_state(SERVICE_START_PENDING, 0, 60000);
    {
        std::lock_guard lock(connect_lock);
        connect_done = true;
        connect_ok = h != nullptr;
    }
    connect_changed.notify_all();
    // The dispatcher returns once "stopped" is reported; this thread stays until then.
    if (h)
        ::WaitForSingleObject(finished, INFINITE);
}

} // namespace

bool supported() {
    return true;
}

// Creates the service. When a service of that name exists, it opens it and rewrites the type,
// start mode, command line and display name, so a second install updates the first. The quoted
// path keeps a path containing spaces as one argument. Failing to set the description does not
// fail install; failing to set the restart actions does.
Status install(const std::filesystem::path& exe, std::string& note) {
    ScHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT | SC_MANAGER_CREATE_SERVICE)};
    if (!manager)
        return last_failure("cannot open the service control manager");
    const std::wstring command = L"\"" + exe.wstring() + L"\" --service";
    ScHandle service{::CreateServiceW(manager.h, NAME_W, DISPLAY_W, SERVICE_ALL_ACCESS, SERVICE_WIN32_OWN_PROCESS,
                                      SERVICE_AUTO_START, SERVICE_ERROR_NORMAL, command.c_str(), nullptr, nullptr,
                                      nullptr, nullptr, nullptr)};
    if (service) {
        note = "registered the service HoneypotVantrel (automatic start); start it with: sc start HoneypotVantrel";
    } else {
        // GetLastError is read at once so that nothing between here and CreateServiceW can change
        // it.
        if (::GetLastError() != ERROR_SERVICE_EXISTS)
            return last_failure("cannot register the service");
        service.h = ::OpenServiceW(manager.h, NAME_W, SERVICE_ALL_ACCESS);
        if (!service)
            return last_failure("cannot open the registered service");
        if (!::ChangeServiceConfigW(service.h, SERVICE_WIN32_OWN_PROCESS, SERVICE_AUTO_START, SERVICE_ERROR_NORMAL,
                                    command.c_str(), nullptr, nullptr, nullptr, nullptr, nullptr, DISPLAY_W))
            return last_failure("cannot update the registered service");
        note = "the service HoneypotVantrel was registered already; its settings are up to date";
    }
    SERVICE_DESCRIPTIONW description{const_cast<wchar_t*>(DESCRIPTION_W)};
    ::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_DESCRIPTION, &description);
    // Restarted 5 s after a failure (a crash, or an end without "stopped"), every time; the
    // count of failures starts over after a day without one.
    SC_ACTION actions[3] = {{SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}, {SC_ACTION_RESTART, 5000}};
    SERVICE_FAILURE_ACTIONSW failure{};
    // The reset period is in seconds: 86,400 is one day.
    failure.dwResetPeriod = 24 * 60 * 60;
    failure.cActions = 3;
    failure.lpsaActions = actions;
    if (!::ChangeServiceConfig2W(service.h, SERVICE_CONFIG_FAILURE_ACTIONS, &failure))
        return last_failure("cannot set the service's restart on failure");
    return Status::success();
}

// Opens the service with only stop, query and delete rights. A missing service is success with a
// note. Otherwise the service is stopped, with a wait of up to 30 s, before it is deleted.
// ERROR_SERVICE_MARKED_FOR_DELETE counts as removed.
Status uninstall(std::string& note) {
    ScHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager)
        return last_failure("cannot open the service control manager");
    ScHandle service{::OpenServiceW(manager.h, NAME_W, SERVICE_STOP | SERVICE_QUERY_STATUS | DELETE)};
    if (!service) {
        if (::GetLastError() == ERROR_SERVICE_DOES_NOT_EXIST) {
            note = "the service HoneypotVantrel was not registered";
            return Status::success();
        }
        return last_failure("cannot open the service");
    }
    std::string error;
    if (!stop_and_wait(service.h, 30, error))
        return Status::failure("cannot stop the service: " + error);
    if (!::DeleteService(service.h) && ::GetLastError() != ERROR_SERVICE_MARKED_FOR_DELETE)
        return last_failure("cannot remove the service");
    note = "removed the service HoneypotVantrel";
    return Status::success();
}

// Queries the state first because stop_and_wait returns true both for a service that was already
// stopped and for one it stopped. No registration gives not_installed, already stopped gives
// not_running, stopped in time gives stopped, and any error or timeout gives failed with its text.
StopResult stop_running(int wait_seconds) {
    ScHandle manager{::OpenSCManagerW(nullptr, nullptr, SC_MANAGER_CONNECT)};
    if (!manager)
        return {StopOutcome::failed, "cannot open the service control manager: " + error_text(::GetLastError())};
    ScHandle service{::OpenServiceW(manager.h, NAME_W, SERVICE_STOP | SERVICE_QUERY_STATUS)};
    if (!service) {
        const DWORD e = ::GetLastError();
        if (e == ERROR_SERVICE_DOES_NOT_EXIST)
            return {StopOutcome::not_installed, {}};
        return {StopOutcome::failed, error_text(e)};
    }
    SERVICE_STATUS status{};
    if (!::QueryServiceStatus(service.h, &status))
        return {StopOutcome::failed, error_text(::GetLastError())};
    if (status.dwCurrentState == SERVICE_STOPPED)
        return {StopOutcome::not_running, {}};
    std::string error;
    if (!stop_and_wait(service.h, wait_seconds, error))
        return {StopOutcome::failed, error};
    return {StopOutcome::stopped, {}};
}

// Stores on_stop and creates the event before starting the thread, because control_handler and
// service_main use them there. This thread waits up to 30 s for connect_done. Only service_main
// sets connect_ok, so when the dispatcher returns without running it, the result is the "not
// started" failure.
Status connect(std::function<void()> on_stop) {
    stop_request = std::move(on_stop);
    finished = ::CreateEventW(nullptr, TRUE, FALSE, nullptr);
    // The dispatcher holds its thread until the service has stopped; the program's own main
    // thread stays free for the event loop.
    std::thread([] {
        // Two entries: the service and the null entry that ends the table.
        static SERVICE_TABLE_ENTRYW table[] = {{const_cast<wchar_t*>(NAME_W), &service_main}, {nullptr, nullptr}};
        // Returns at once when no manager started this process, else once "stopped" is reported.
        ::StartServiceCtrlDispatcherW(table);
        std::lock_guard lock(connect_lock);
        connect_done = true; // keeps what service_main found, when it ran
        connect_changed.notify_all();
    }).detach();
    std::unique_lock lock(connect_lock);
    if (!connect_changed.wait_for(lock, std::chrono::seconds(30), [] { return connect_done; }))
        return Status::failure("the service control manager did not answer within 30 s");
    if (!connect_ok)
        return Status::failure("not started by the service control manager (start the service with: sc start "
                               "HoneypotVantrel)");
    return Status::success();
}

void report_running() {
    set_state(SERVICE_RUNNING);
}

// Reports "stopped" before setting the event. Once the event releases service_main, the dispatcher
// may return and the manager may end the process.
void report_stopped(int exit_code) {
    set_state(SERVICE_STOPPED, static_cast<DWORD>(exit_code));
    if (finished)
        ::SetEvent(finished);
}

void set_log_file(const std::filesystem::path& path) {
    std::lock_guard lock(log_lock);
    log_path = path;
}

// Opens, appends and closes the file for each line. OPEN_ALWAYS creates a missing file,
// FILE_APPEND_DATA puts each write at the end, and the sharing flags let other processes read or
// delete the file meanwhile. A file that cannot be opened loses the line. Each line is the local
// time as "YYYY-MM-DD hh:mm:ss ", then the text, then CRLF.
void log_line(const std::string& text) {
    std::lock_guard lock(log_lock);
    if (log_path.empty()) {
        std::fprintf(stderr, "%s\n", text.c_str());
        return;
    }
    SYSTEMTIME t{};
    ::GetLocalTime(&t);
    // 32 bytes hold the 20-character stamp and its terminator.
    char stamp[32];
    std::snprintf(stamp, sizeof stamp, "%04u-%02u-%02u %02u:%02u:%02u ", t.wYear, t.wMonth, t.wDay, t.wHour, t.wMinute,
                  t.wSecond);
    const std::string line = stamp + text + "\r\n";
    const HANDLE h =
        ::CreateFileW(log_path.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                      nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE)
        return;
    DWORD n = 0;
    ::WriteFile(h, line.data(), static_cast<DWORD>(line.size()), &n, nullptr);
    ::CloseHandle(h);
}

} // namespace vantrel::platform::service
