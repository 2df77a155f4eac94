/*
 * Windows side of the platform layer: process identity and elevation, running child programs,
 * firewall blocks made through PowerShell, a file lock, and socket and memory helpers. Every child
 * program goes through run_child. It finds the program, connects its standard handles to NUL or to
 * pipes, passes the child only those handles, and waits for it to exit. run_program,
 * run_program_output, the PowerShell calls and the firewall calls are thin layers over it.
 * Firewall changes are scripts from the script builders, run by run_firewall_script, which turns a
 * failed start or a non-zero exit into a failed Status.
 */
#include "platform/platform.h"

#include "core/powershell_scripts.h"
#include "platform/platform_internal.h"

#include <winsock2.h>
#include <windows.h>

#include <shellapi.h>
#include <psapi.h>
#include <shlobj.h>

#include <algorithm>
#include <memory>

namespace vantrel::platform {

namespace {

// The first call, with no buffer, gives the length needed, and the second fills a string of
// exactly that size. The input goes in with its length, so no terminator is read or added. A
// failed conversion returns 0, so the result is an empty string.
std::wstring to_wide(std::string_view text) {
    if (text.empty()) {
        return {};
    }
    const int n = ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
    std::wstring wide(static_cast<std::size_t>(n), L'\0');
    ::MultiByteToWideChar(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), wide.data(), n);
    return wide;
}

// Works like to_wide: a first call gives the size and a second fills the string, so a failed
// conversion (0) gives an empty string.
std::string to_utf8(std::wstring_view wide) {
    if (wide.empty()) {
        return {};
    }
    const int n =
        ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), nullptr, 0, nullptr, nullptr);
    std::string text(static_cast<std::size_t>(n), '\0');
    ::WideCharToMultiByte(CP_UTF8, 0, wide.data(), static_cast<int>(wide.size()), text.data(), n, nullptr, nullptr);
    return text;
}

// The system's text for an error code, without its trailing line end.
std::string error_text(DWORD code) {
    wchar_t* buffer = nullptr;
    // With ALLOCATE_BUFFER the system allocates the text and stores its address in buffer, hence
    // the cast of &buffer and the LocalFree below. Language 0 lets the system pick the language.
    const DWORD n = ::FormatMessageW(FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM |
                                         FORMAT_MESSAGE_IGNORE_INSERTS,
                                     nullptr, code, 0, reinterpret_cast<wchar_t*>(&buffer), 0, nullptr);
    std::wstring text = n && buffer ? std::wstring(buffer, n) : std::wstring{};
    if (buffer) {
        ::LocalFree(buffer);
    }
    // System messages end in a line break, so "Access is denied.\r\n" comes back as "Access is
    // denied.".
    while (!text.empty() && (text.back() == L'\r' || text.back() == L'\n' || text.back() == L' ')) {
        text.pop_back();
    }
    // A code with no system text, or only whitespace, falls back to its number, e.g. "error 1234".
    if (text.empty()) {
        return "error " + std::to_string(code);
    }
    return to_utf8(text);
}

// Win32 uses both null and INVALID_HANDLE_VALUE for "no handle", so the closer skips both.
// UniqueHandle closes what it owns when it leaves scope, which is what cleans up after each early
// return in run_child.
struct HandleCloser {
    void operator()(HANDLE h) const {
        if (h && h != INVALID_HANDLE_VALUE) {
            ::CloseHandle(h);
        }
    }
};
using UniqueHandle = std::unique_ptr<void, HandleCloser>;

std::wstring environment_variable(const wchar_t* name) {
    // With no buffer the call returns the size needed, counting the terminating null. 0 means the
    // variable is not set, and the result is then empty.
    const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
    if (n == 0) {
        return {};
    }
    std::wstring value(n, L'\0');
    // On success the second call returns the length without the null, so the resize drops it. For
    // example, a PATH of 40 characters gives n = 41 and written = 40.
    const DWORD written = ::GetEnvironmentVariableW(name, value.data(), n);
    value.resize(written);
    return value;
}

// The program's full path looked up in PATH only. CreateProcessW's own search would
// try the current and the system directories first, where a planted or a different
// program of the same name could be found before the one on PATH.
bool find_on_path(const std::wstring& name, std::wstring& found) {
    const std::wstring path = environment_variable(L"PATH");
    if (path.empty()) {
        return false;
    }
    // SearchPathW returns the length without the null when the path fits, and the size needed when
    // it does not. So n below the buffer size is a full path; otherwise the buffer grows to n + 1
    // and the search runs again.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        // ".exe" is added only when the name has no extension of its own. A failed search returns
        // 0, which means not found.
        const DWORD n = ::SearchPathW(path.c_str(), name.c_str(), L".exe", static_cast<DWORD>(buffer.size()),
                                      buffer.data(), nullptr);
        if (n == 0) {
            return false;
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            found = std::move(buffer);
            return true;
        }
        buffer.assign(n + 1, L'\0');
    }
}

// The program name as given, when it holds a path, else its match on PATH.
bool resolve_program(const std::string& program, std::wstring& resolved) {
    const std::wstring wide = to_wide(program);
    // A backslash, slash or drive colon marks a path, e.g. "C:\tools\x.exe" or "bin/x", which is
    // used as given. A bare name such as "powershell" is looked up on PATH only.
    if (wide.find_first_of(L"\\/:") != std::wstring::npos) {
        resolved = wide;
        return true;
    }
    return find_on_path(wide, resolved);
}

UniqueHandle open_null(DWORD access) {
    // The NUL device is opened as inheritable so the child can use it as a standard handle. A
    // failed open gives an empty UniqueHandle, which run_child checks before starting the child.
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE h = ::CreateFileW(L"NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    return UniqueHandle(h == INVALID_HANDLE_VALUE ? nullptr : h);
}

} // namespace

std::filesystem::path executable_path() {
    // GetModuleFileNameW returns the buffer size when it has to cut the path short, so only n
    // below the size is a complete path. Otherwise the buffer doubles and the call is made again;
    // 0 is an error and gives an empty path.
    std::wstring buffer(MAX_PATH, L'\0');
    for (;;) {
        const DWORD n = ::GetModuleFileNameW(nullptr, buffer.data(), static_cast<DWORD>(buffer.size()));
        if (n == 0) {
            return {};
        }
        if (n < buffer.size()) {
            buffer.resize(n);
            return std::filesystem::path(buffer);
        }
        buffer.resize(buffer.size() * 2);
    }
}

long long current_pid() { return static_cast<long long>(::GetCurrentProcessId()); }

void set_app_identity(std::string_view id) {
    // The identity is stored first, so it is kept even on systems where the call below is missing.
    detail::store_app_identity(std::string(id));
    // Looked up at run time: older systems lack the call, and then the identity is
    // simply not set.
    using SetIdFn = HRESULT(WINAPI*)(PCWSTR);
    HMODULE shell = ::LoadLibraryW(L"shell32.dll");
    if (!shell) {
        return;
    }
    auto fn = reinterpret_cast<SetIdFn>(
        reinterpret_cast<void*>(::GetProcAddress(shell, "SetCurrentProcessExplicitAppUserModelID")));
    if (fn) {
        const std::wstring wide = to_wide(id);
        fn(wide.c_str());
    }
}

bool is_admin() { return ::IsUserAnAdmin() != FALSE; }

// Program Files is writable by administrators only; the Windows layer makes no check.
std::vector<std::filesystem::path> writable_by_other_accounts(const std::vector<std::filesystem::path>&) {
    return {};
}

// The "runas" verb asks to start this same executable elevated, with parameters passed through
// unchanged. ShellExecuteW reports success with a value above 32. The function does not wait for
// the new process to finish.
Status relaunch_elevated(const std::string& parameters) {
    const std::wstring exe = executable_path().wstring();
    if (exe.empty()) {
        return Status::failure(error_text(::GetLastError()));
    }
    const std::wstring params = to_wide(parameters);
    const auto rc = reinterpret_cast<INT_PTR>(
        ::ShellExecuteW(nullptr, L"runas", exe.c_str(), params.c_str(), nullptr, SW_SHOWNORMAL));
    if (rc <= 32) {
        return Status::failure(error_text(::GetLastError()));
    }
    return Status::success();
}

namespace {

// run_program's work; with `output`, the child's standard output comes through a pipe and
// is read to its end before the wait.
Status run_child(const std::vector<std::string>& argv, const std::string& stdin_text, int* exit_code,
                 std::string* output) {
    // An empty argv and a program found neither as a path nor on PATH both fail with the system's
    // file-not-found text.
    if (argv.empty()) {
        return Status::failure(error_text(ERROR_FILE_NOT_FOUND));
    }
    std::wstring program;
    if (!resolve_program(argv.front(), program)) {
        return Status::failure(error_text(ERROR_FILE_NOT_FOUND));
    }
    // argv[0] stays in the command line as given, while the process is started from the resolved
    // full path.
    std::wstring command_line = to_wide(windows_command_line(argv));

    // Standard error always goes to NUL, and standard output does too unless output was asked for.
    UniqueHandle out = open_null(GENERIC_WRITE);
    UniqueHandle out_read, out_write;
    if (output) {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        // The whole pipe is made inheritable, then its read end is marked not inheritable, so only
        // the write end can reach the child.
        if (!::CreatePipe(&r, &w, &inherit, 0)) {
            return Status::failure(error_text(::GetLastError()));
        }
        out_read.reset(r);
        out_write.reset(w);
        ::SetHandleInformation(r, HANDLE_FLAG_INHERIT, 0);
    }
    UniqueHandle in_read, in_write;
    // With no input text the child reads from NUL and sees end of input at once.
    if (stdin_text.empty()) {
        in_read = open_null(GENERIC_READ);
    } else {
        SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
        HANDLE r = nullptr, w = nullptr;
        if (!::CreatePipe(&r, &w, &inherit, 0)) {
            return Status::failure(error_text(::GetLastError()));
        }
        in_read.reset(r);
        in_write.reset(w);
        // Our end stays with us: a child that held it would keep its own input open.
        ::SetHandleInformation(w, HANDLE_FLAG_INHERIT, 0);
    }
    // A NUL device that failed to open stops the run here, before any child exists.
    if (!out || !in_read) {
        return Status::failure(error_text(::GetLastError()));
    }

    // Hand the child exactly these handles, never another thread's pipe that happens to
    // be inheritable at the same moment.
    HANDLE inherited[3] = {in_read.get(), out.get(), output ? out_write.get() : out.get()};
    // Two handles when standard output and standard error are both NUL, three when output is
    // wanted: in_read, NUL and out_write.
    const SIZE_T inherited_size = (output ? 3 : 2) * sizeof(HANDLE);
    SIZE_T attr_size = 0;
    ::InitializeProcThreadAttributeList(nullptr, 1, 0, &attr_size);
    // The first call only reports the size needed for one attribute; the list is then built in a
    // buffer of that size.
    std::unique_ptr<char[]> attr_buffer(new char[attr_size]);
    auto attrs = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(attr_buffer.get());
    // If the list cannot be built the child is still started, but without the handle list. It then
    // inherits every inheritable handle of this process.
    bool have_attrs = ::InitializeProcThreadAttributeList(attrs, 1, 0, &attr_size) &&
                      ::UpdateProcThreadAttribute(attrs, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, inherited,
                                                  inherited_size, nullptr, nullptr);

    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof(startup);
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = in_read.get();
    startup.StartupInfo.hStdOutput = output ? out_write.get() : out.get();
    startup.StartupInfo.hStdError = out.get();
    // CREATE_NO_WINDOW keeps a console program such as PowerShell from opening a window.
    DWORD flags = CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT;
    if (have_attrs) {
        startup.lpAttributeList = attrs;
        flags |= EXTENDED_STARTUPINFO_PRESENT;
    }

    PROCESS_INFORMATION info{};
    // Inheritance must be TRUE for the standard handles to reach the child; the handle list, when
    // present, narrows it to the listed ones.
    const BOOL started = ::CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE, flags,
                                          nullptr, nullptr, &startup.StartupInfo, &info);
    // Saved at once, before DeleteProcThreadAttributeList can change the last error.
    const DWORD start_error = ::GetLastError();
    if (have_attrs) {
        ::DeleteProcThreadAttributeList(attrs);
    }
    if (!started) {
        return Status::failure(error_text(start_error));
    }
    // Only the process handle is kept for the wait; the thread handle is closed at once.
    UniqueHandle process(info.hProcess);
    ::CloseHandle(info.hThread);
    // This side's copies of the child's ends are closed here. If out_write stayed open, ReadFile
    // below would never see end of file after the child exits.
    in_read.reset();
    out.reset();
    out_write.reset();

    // Input goes in chunks of at most 1 MiB (1 << 20), so a length beyond DWORD's range is never
    // cast whole. Closing in_write afterwards gives the child end of input.
    if (in_write) {
        std::size_t done = 0;
        while (done < stdin_text.size()) {
            DWORD written = 0;
            const DWORD chunk = static_cast<DWORD>(std::min<std::size_t>(stdin_text.size() - done, 1 << 20));
            if (!::WriteFile(in_write.get(), stdin_text.data() + done, chunk, &written, nullptr)) {
                break; // the child stopped reading; its exit is all that is left to wait for
            }
            done += written;
        }
        in_write.reset();
    }
    // Reads until ReadFile fails or returns 0 bytes, which happens once every writer has closed
    // the pipe, the child included.
    if (output) {
        char buffer[16 * 1024];
        DWORD n = 0;
        while (::ReadFile(out_read.get(), buffer, sizeof buffer, &n, nullptr) && n > 0) {
            output->append(buffer, n);
        }
    }

    ::WaitForSingleObject(process.get(), INFINITE);
    // -1 marks an exit code that could not be read.
    if (exit_code) {
        DWORD code = 0;
        *exit_code = ::GetExitCodeProcess(process.get(), &code) ? static_cast<int>(code) : -1;
    }
    // Success means only that the child started and ended; judging a non-zero exit code is left to
    // the caller.
    return Status::success();
}

} // namespace

Status run_program(const std::vector<std::string>& argv, const std::string& stdin_text, int* exit_code) {
    return run_child(argv, stdin_text, exit_code, nullptr);
}

Status run_program_output(const std::vector<std::string>& argv, std::string& output, int* exit_code) {
    return run_child(argv, {}, exit_code, &output);
}

// No input is given and no exit code is asked for, so only a failure to start PowerShell is
// reported, unlike run_firewall_script.
Status run_powershell(const std::string& script) { return run_program({"powershell", "-Command", script}); }

Status allow_decoy_port(int port) { return run_powershell(allow_rule_script(port)); }

namespace {

// Runs a firewall script; a PowerShell that cannot start or ends with an error code is
// a failure the caller reports.
Status run_firewall_script(const std::string& script) {
    int code = 0;
    const Status started = run_program({"powershell", "-Command", script}, {}, &code);
    if (!started) {
        return Status::failure("PowerShell could not be started: " + started.error);
    }
    if (code != 0) {
        return Status::failure("PowerShell could not change the firewall (exit code " + std::to_string(code) + ")");
    }
    return Status::success();
}

// Rules joined into one script per PowerShell run. For example, 450 items make batches of 200, 200
// and 50, which is three runs.
constexpr std::size_t RESTORE_BATCH = 200;

} // namespace

Status block_source(std::string_view address) {
    const auto script = block_rule_script(address);
    // An address the builder makes no script for is skipped and counted as a success, whereas
    // unblock_source reports it as an error.
    if (!script) {
        return Status::success();
    }
    return run_firewall_script(*script);
}

Status block_source_until(std::string_view address, std::optional<TimePoint> expires, TimePoint now) {
    if (!expires) {
        return block_source(address);
    }
    // A block whose expiry is already past is not made at all, and counts as done.
    if (*expires <= now) {
        return Status::success();
    }
    const auto script = block_rule_script(address, expiry_digits(*expires));
    if (!script) {
        return Status::success();
    }
    return run_firewall_script(*script);
}

Status unblock_source(std::string_view address) {
    const auto script = unblock_rule_script(address);
    if (!script) {
        return Status::failure("\"" + std::string(address) + "\" is not an IP address");
    }
    return run_firewall_script(*script);
}

Status unblock_all_sources() { return run_firewall_script(unblock_all_script()); }

// Expired items and items with no rule script are skipped; the rest are joined by line breaks into
// batches. A failed batch does not stop later ones: the first failure becomes the result and every
// remaining batch still runs.
Status restore_blocks(const std::vector<RestoreItem>& items, TimePoint now) {
    Status result = Status::success();
    std::string script;
    std::size_t in_batch = 0;
    const auto flush_batch = [&]() {
        if (script.empty()) {
            return;
        }
        const Status ran = run_firewall_script(script);
        if (!ran && result.ok) {
            result = ran;
        }
        script.clear();
        in_batch = 0;
    };
    for (const auto& item : items) {
        if (item.expires && *item.expires <= now) {
            continue;
        }
        const auto rule = restore_rule_script(item.address, item.expires ? expiry_digits(*item.expires) : std::string());
        if (!rule) {
            continue;
        }
        if (!script.empty()) {
            script += "\n";
        }
        script += *rule;
        if (++in_batch == RESTORE_BATCH) {
            flush_batch();
        }
    }
    // Runs the last, partial batch; it does nothing when no rule was added since the previous
    // flush.
    flush_batch();
    return result;
}

// Each rule not already present is made, as at start.
Status block_sources(const std::vector<RestoreItem>& items, TimePoint now) { return restore_blocks(items, now); }

// now passes through expiry_digits, the same form block_source_until gives each rule's expiry.
Status sweep_expired_blocks(TimePoint now) { return run_firewall_script(expiry_sweep_script(expiry_digits(now))); }

// OPEN_ALWAYS creates the file when it is missing. The wide sharing lets other handles read, write
// or delete it while the lock is held. A failed open leaves handle unchanged, so the destructor
// closes nothing.
FileLock::FileLock(const std::filesystem::path& path) {
    HANDLE h = ::CreateFileW(path.wstring().c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
        return;
    }
    handle = reinterpret_cast<std::intptr_t>(h);
    // One byte far past the file's contents: Windows locks are mandatory per handle, and
    // the holder may still read and write the file's own bytes through another handle.
    OVERLAPPED region{};
    region.Offset = 0x40000000;
    // LOCKFILE_FAIL_IMMEDIATELY is not set, so the call waits until any other holder lets go, and
    // the constructor can block.
    held = ::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK, 0, 1, 0, &region) != FALSE;
}

// Lists only the display names of matching rules; addresses_of_block_rule_names turns them into
// addresses. With SilentlyContinue, having no matching rules gives empty output rather than an
// error.
Result<FirewallBlocks> list_blocked_sources() {
    std::string output;
    int code = 0;
    const Status started = run_program_output(
        {"powershell", "-Command",
         "Get-NetFirewallRule -DisplayName \"HoneypotVantrelBlock_*\" -ErrorAction SilentlyContinue | "
         "ForEach-Object { $_.DisplayName }"},
        output, &code);
    if (!started) {
        return Result<FirewallBlocks>::failure("PowerShell could not be started: " + started.error);
    }
    if (code != 0) {
        return Result<FirewallBlocks>::failure("PowerShell could not list the firewall's rules (exit code " +
                                               std::to_string(code) + ")");
    }
    FirewallBlocks blocks;
    blocks.addresses = addresses_of_block_rule_names(output);
    return Result<FirewallBlocks>::success(std::move(blocks));
}

Status put_back_blocks(const std::vector<RestoreItem>& items, TimePoint now) {
    return restore_blocks(items, now);
}

std::uint64_t firewall_table_rebuilds() {
    return 0;
}

FileLock::~FileLock() {
    if (handle != -1) {
        ::CloseHandle(reinterpret_cast<HANDLE>(handle)); // releases the lock
    }
}

const FirewallWording& firewall_wording() {
    static const FirewallWording wording{
        "IP manually blacklisted in Windows Firewall by SOC Operator.",
        "IP auto-blocked in Windows Firewall.",
        "Number of external remote IP addresses successfully blacklisted with automated or manual inbound DROP "
        "rules in Windows Defender Firewall."};
    return wording;
}

// The arguments main received are ignored. The command line is read again as UTF-16 and converted
// to UTF-8, so non-ASCII arguments keep their text. Index 0, the program itself, is left out.
std::vector<std::string> command_line_arguments(int, char**) {
    std::vector<std::string> args;
    int count = 0;
    wchar_t** wide = ::CommandLineToArgvW(::GetCommandLineW(), &count);
    if (!wide) {
        return args;
    }
    for (int i = 1; i < count; ++i) {
        args.push_back(to_utf8(wide[i]));
    }
    ::LocalFree(wide);
    return args;
}

void forget_firewall_table() {}

Status relaunch_for_restart() { return relaunch_elevated(std::string()); }

// Not inheritable, so even a child started without the handle list does not get one of these
// sockets.
void keep_from_children(NativeSocket socket) {
    ::SetHandleInformation(reinterpret_cast<HANDLE>(socket), HANDLE_FLAG_INHERIT, 0);
}

// Windows has no per-process limit of open sockets to raise.
std::optional<std::uint64_t> raise_open_file_limit() {
    return std::nullopt;
}

std::optional<std::uint64_t> resident_memory_bytes() {
    PROCESS_MEMORY_COUNTERS counters{};
    counters.cb = sizeof counters;
    // The working set stands in for resident memory; if the call fails there is no value.
    if (!::K32GetProcessMemoryInfo(::GetCurrentProcess(), &counters, sizeof counters)) return std::nullopt;
    return static_cast<std::uint64_t>(counters.WorkingSetSize);
}

bool wait_socket(NativeSocket socket, bool for_write, int timeout_ms) {
    WSAPOLLFD p{};
    p.fd = static_cast<SOCKET>(socket);
    p.events = for_write ? POLLWRNORM : POLLRDNORM;
    // True only when the socket is ready before the timeout; a timeout (0) and an error (-1) both
    // give false.
    return ::WSAPoll(&p, 1, timeout_ms) > 0;
}

// Windows keeps no count that a plain call gives back here; callers fall back to time.
std::optional<std::size_t> socket_unacknowledged_bytes(NativeSocket) { return std::nullopt; }

Status prepare_decoy_listener(NativeSocket socket) {
    keep_from_children(socket);
    // Exclusive use: with SO_REUSEADDR alone Windows lets a second socket bind over a port
    // that a real service holds and take its connections. The two options exclude each
    // other, so the decoys set this one only.
    const BOOL on = TRUE;
    if (::setsockopt(static_cast<SOCKET>(socket), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                     sizeof on) != 0) {
        return Status::failure(error_text(static_cast<DWORD>(::WSAGetLastError())));
    }
    return Status::success();
}

// As with run_powershell, only a failure to start PowerShell is reported, not the script's exit
// code.
Status stop_other_instances() { return run_powershell(stop_instances_script(current_pid())); }

} // namespace vantrel::platform
