#include "platform/platform.h"

#include "core/powershell_scripts.h"
#include "platform/platform_internal.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <optional>
#include <system_error>

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <sys/stat.h>
#include <unistd.h>

extern char** environ;

namespace vantrel::platform {

namespace {

constexpr const char* NFT_TABLE = "honeypot_vantrel";

std::string error_text(int err) { return std::generic_category().message(err); }

// Started child: its pid, or the errno that kept it from starting.
struct Spawned {
    pid_t pid = -1;
    int error = 0;
};

// Writes all of `text` to `fd` without letting a reader that went away raise SIGPIPE in
// this process: the signal is held back on this thread and any pending one is taken.
void write_all_quietly(int fd, const std::string& text) {
    sigset_t pipe_set, old_set;
    sigemptyset(&pipe_set);
    sigaddset(&pipe_set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipe_set, &old_set);
    bool pipe_broken = false;
    std::size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0) {
            if (errno == EINTR) {
                continue;
            }
            pipe_broken = errno == EPIPE;
            break;
        }
        done += static_cast<std::size_t>(n);
    }
    if (pipe_broken) {
        const timespec no_wait{0, 0};
        while (sigtimedwait(&pipe_set, nullptr, &no_wait) < 0 && errno == EINTR) {
        }
    }
    pthread_sigmask(SIG_SETMASK, &old_set, nullptr);
}

// Starts argv[0] found by PATH with an argument vector; standard output and error go
// to /dev/null, standard input is `stdin_text` through a pipe (or /dev/null when
// there is none). The child starts with default signal handling and no blocked signals,
// whatever this process set up for itself.
Spawned spawn(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_text, int stdout_fd = -1) {
    if (argv.empty() || argv.front().empty()) {
        return {-1, ENOENT};
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);

    int in_pipe[2] = {-1, -1};
    if (stdin_text && ::pipe2(in_pipe, O_CLOEXEC) != 0) {
        return {-1, errno};
    }

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    if (stdin_text) {
        posix_spawn_file_actions_adddup2(&actions, in_pipe[0], STDIN_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    if (stdout_fd >= 0) {
        posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
    } else {
        posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    }
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    // Every descriptor of ours is close-on-exec; this also shuts out one that another
    // thread is opening at this very moment, before it could be marked.
    posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigfillset(&defaults);
    sigdelset(&defaults, SIGKILL);
    sigdelset(&defaults, SIGSTOP);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, args[0], &actions, &attr, args.data(), environ);
    posix_spawnattr_destroy(&attr);
    posix_spawn_file_actions_destroy(&actions);

    if (stdin_text) {
        ::close(in_pipe[0]);
        if (rc == 0) {
            write_all_quietly(in_pipe[1], *stdin_text);
        }
        ::close(in_pipe[1]);
    }
    if (rc != 0) {
        return {-1, rc};
    }
    return {pid, 0};
}

int wait_exit_code(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) {
            return -1;
        }
    }
    if (WIFEXITED(status)) {
        return WEXITSTATUS(status);
    }
    if (WIFSIGNALED(status)) {
        return 128 + WTERMSIG(status);
    }
    return -1;
}

// Runs and waits; the errno when it could not start, else 0.
int run_and_wait(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_text,
                 int* exit_code) {
    const Spawned child = spawn(argv, stdin_text);
    if (child.error != 0) {
        return child.error;
    }
    const int code = wait_exit_code(child.pid);
    if (exit_code) {
        *exit_code = code;
    }
    return 0;
}

std::optional<std::string> read_link(const std::string& path) {
    std::error_code ec;
    auto target = std::filesystem::read_symlink(path, ec);
    if (ec) {
        return std::nullopt;
    }
    return target.string();
}

std::string read_small_file(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::string text;
    std::getline(in, text, '\0');
    return text;
}

std::string base_name(std::string_view path) {
    const auto slash = path.rfind('/');
    return std::string(slash == std::string_view::npos ? path : path.substr(slash + 1));
}

// Runs and waits, its standard output kept in `output` (read to its end before the wait,
// so a large listing never stalls the child on a full pipe); the errno when it could not
// start, else 0.
int run_and_read(const std::vector<std::string>& argv, std::string& output, int* exit_code) {
    int out_pipe[2] = {-1, -1};
    if (::pipe2(out_pipe, O_CLOEXEC) != 0) {
        return errno;
    }
    const Spawned child = spawn(argv, std::nullopt, out_pipe[1]);
    ::close(out_pipe[1]);
    if (child.error != 0) {
        ::close(out_pipe[0]);
        return child.error;
    }
    char buffer[64 * 1024];
    for (;;) {
        const ssize_t n = ::read(out_pipe[0], buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) {
            continue;
        }
        if (n <= 0) {
            break;
        }
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out_pipe[0]);
    const int code = wait_exit_code(child.pid);
    if (exit_code) {
        *exit_code = code;
    }
    return 0;
}

// Our table in nftables: created once per process, again after forget_firewall_table.
std::mutex firewall_lock;
bool table_ready = false;
// Times a firewall call of this process found our table gone and set it up again.
std::atomic<std::uint64_t> table_rebuilds{0};

// The scan source's chain, under its own lock: the source sets it while firewall calls
// that hold firewall_lock read it.
std::mutex scan_chain_lock;
std::string scan_chain;

// Our table, its sets and chains, and the scan chain while the sensor is on.
std::string table_setup_script() {
    return firewall_table_script() + detail::scan_chain_script();
}

// Outcome of one nft call. `absent` when nft is not installed: the firewall then counts
// as present and nothing runs.
struct NftOutcome {
    bool absent = false;
    int start_error = 0;
    int exit_code = 0;
};

NftOutcome run_nft(const std::vector<std::string>& argv, const std::optional<std::string>& stdin_text = {}) {
    NftOutcome out;
    const int err = run_and_wait(argv, stdin_text, &out.exit_code);
    if (err == ENOENT) {
        out.absent = true;
    } else {
        out.start_error = err;
    }
    return out;
}

// The table script; when it fails because our table is there from an older copy whose
// sets lack the timeout flag, the table is made anew (restore at start fills it again).
NftOutcome run_table_script(const std::string& extra = {}) {
    NftOutcome out = run_nft({"nft", "-f", "-"}, table_setup_script() + extra);
    if (!out.absent && out.start_error == 0 && out.exit_code != 0) {
        int listed = 1;
        run_and_wait({"nft", "list", "table", "inet", NFT_TABLE}, std::nullopt, &listed);
        if (listed == 0) {
            run_nft({"nft", "delete", "table", "inet", NFT_TABLE});
            out = run_nft({"nft", "-f", "-"}, table_setup_script() + extra);
        }
    }
    return out;
}

bool succeeded(const NftOutcome& out) { return !out.absent && out.start_error == 0 && out.exit_code == 0; }

Status failure_of(const NftOutcome& out, const char* what) {
    if (out.absent) {
        return Status::failure("nft is not installed");
    }
    if (out.start_error != 0) {
        return Status::failure("nft could not be started: " + error_text(out.start_error));
    }
    return Status::failure(std::string("nft refused ") + what + " (exit code " + std::to_string(out.exit_code) + ")");
}

// Sets the table up unless done already; `ran` tells whether it did so now. Holds the
// lock only for this step: adding an element is an nft transaction of its own.
NftOutcome ensure_table(bool& ran) {
    std::lock_guard lock(firewall_lock);
    ran = !table_ready;
    if (table_ready) {
        return {};
    }
    NftOutcome out = run_table_script();
    table_ready = succeeded(out);
    return out;
}

// Adds `element` (an address, optionally followed by "timeout <n>s") to `set`.
Status add_element(const std::string& set, const std::vector<std::string>& element) {
    std::vector<std::string> add{"nft", "add", "element", "inet", NFT_TABLE, set, "{"};
    add.insert(add.end(), element.begin(), element.end());
    add.push_back("}");
    bool ran = false;
    NftOutcome setup = ensure_table(ran);
    if (!succeeded(setup) && ran) {
        return failure_of(setup, "our table");
    }
    NftOutcome added = run_nft(add);
    if (!succeeded(added) && !ran) {
        // The table was there earlier in this process; someone may have flushed the
        // ruleset since. Set it up again once and retry.
        forget_firewall_table();
        setup = ensure_table(ran);
        if (!succeeded(setup)) {
            return failure_of(setup, "our table");
        }
        table_rebuilds.fetch_add(1);
        added = run_nft(add);
    }
    return succeeded(added) ? Status::success() : failure_of(added, "the address");
}

const char* set_of(std::string_view address) { return is_ipv4_literal(address) ? "blocked_v4" : "blocked_v6"; }

// Seconds left until `expires`, at least one (nft takes no zero timeout).
long long seconds_left(TimePoint expires, TimePoint now) {
    const auto left = std::chrono::ceil<std::chrono::seconds>(expires - now).count();
    return left < 1 ? 1 : left;
}

constexpr std::size_t RESTORE_BATCH = 10000;

} // namespace

std::filesystem::path executable_path() {
    // Read once, at start-up (the entry asks first): an installed update sets the running
    // file aside and removes it, and the link then names that removed file instead of the
    // path where the new release now stands.
    static const std::filesystem::path started_from = [] {
        std::error_code ec;
        auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
        return ec ? std::filesystem::path{} : p;
    }();
    return started_from;
}

std::vector<std::string> command_line_arguments(int argc, char** argv) {
    return argc > 1 ? std::vector<std::string>(argv + 1, argv + argc) : std::vector<std::string>{};
}

long long current_pid() { return static_cast<long long>(::getpid()); }

// There is no shell identity to set outside Qt on Linux: the console gives the stored
// identity to Qt as the desktop file name.
void set_app_identity(std::string_view id) { detail::store_app_identity(std::string(id)); }

bool is_admin() { return ::geteuid() == 0; }

std::vector<std::filesystem::path> writable_by_other_accounts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::filesystem::path> found;
    const uid_t self = ::geteuid();
    for (const auto& path : paths) {
        struct stat st {};
        if (::stat(path.c_str(), &st) != 0) {
            continue;
        }
        const bool other_owner = st.st_uid != 0 && st.st_uid != self;
        const bool group_write = (st.st_mode & S_IWGRP) != 0 && st.st_gid != 0;
        const bool world_write = (st.st_mode & S_IWOTH) != 0;
        if (other_owner || group_write || world_write) {
            found.push_back(path);
        }
    }
    return found;
}

Status relaunch_elevated(const std::string& parameters) {
    const auto exe = executable_path();
    if (exe.empty()) {
        return Status::failure(error_text(ENOENT));
    }
    // pkexec clears the environment; the display variables go through env so that the
    // elevated copy can open its window on the same display, and the platform plugin so
    // that a headless copy stays headless (a restart passes no arguments).
    std::vector<std::string> argv{"pkexec", "env"};
    for (const char* name : {"DISPLAY", "XAUTHORITY", "WAYLAND_DISPLAY", "XDG_RUNTIME_DIR"}) {
        if (const char* value = std::getenv(name)) {
            argv.push_back(std::string(name) + "=" + value);
        }
    }
    if (const char* value = std::getenv("QT_QPA_PLATFORM")) {
        if (auto plugin = relaunch_platform_plugin(value)) {
            argv.push_back("QT_QPA_PLATFORM=" + *plugin);
        }
    }
    argv.push_back(exe.string());
    for (auto& part : split_parameters(parameters)) {
        argv.push_back(std::move(part));
    }

    const Spawned child = spawn(argv, std::nullopt);
    if (child.error != 0) {
        return Status::failure(error_text(child.error));
    }
    // pkexec refuses to act for a parent that has already gone, and after consent it
    // becomes the elevated program itself (it execs env, which execs us). So wait until
    // it has either left pkexec behind or ended, never for the elevated program's life.
    const std::string comm_path = "/proc/" + std::to_string(child.pid) + "/comm";
    for (;;) {
        int status = 0;
        const pid_t done = ::waitpid(child.pid, &status, WNOHANG);
        if (done == child.pid) {
            if (WIFEXITED(status) && WEXITSTATUS(status) == 0) {
                return Status::success();
            }
            return Status::failure("the elevated relaunch was declined or failed");
        }
        if (done < 0 && errno != EINTR) {
            return Status::success();
        }
        auto comm = read_small_file(comm_path);
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        if (!comm.empty() && comm != "pkexec") {
            return Status::success();
        }
        const timespec pause{0, 50'000'000};
        ::nanosleep(&pause, nullptr);
    }
}

Status relaunch_for_restart() {
    if (!is_admin()) {
        return relaunch_elevated(std::string());
    }
    // The path this process was started from: after an installed update /proc/self/exe
    // names the set-aside (removed) old file, the new release sits at the original path.
    const auto exe = executable_path();
    if (exe.empty()) {
        return Status::failure(error_text(ENOENT));
    }
    // Everything is opened close-on-exec already; marking the whole table as well covers a
    // descriptor another thread opens right now, so no listening socket survives into the
    // new image and holds a port that the new copy must bind.
    ::close_range(STDERR_FILENO + 1, ~0U, CLOSE_RANGE_CLOEXEC);
    std::fflush(nullptr);
    const std::string path = exe.string();
    char* const argv[] = {const_cast<char*>(path.c_str()), nullptr};
    ::execve(path.c_str(), argv, environ);
    return Status::failure(error_text(errno));
}

void keep_from_children(NativeSocket socket) {
    const int fd = static_cast<int>(socket);
    const int flags = ::fcntl(fd, F_GETFD);
    if (flags >= 0) {
        ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
}

std::optional<std::uint64_t> raise_open_file_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return std::nullopt;
    if (limit.rlim_cur < limit.rlim_max) {
        const rlim_t before = limit.rlim_cur;
        limit.rlim_cur = limit.rlim_max;
        if (::setrlimit(RLIMIT_NOFILE, &limit) != 0)
            limit.rlim_cur = before;
    }
    return static_cast<std::uint64_t>(limit.rlim_cur);
}

std::optional<std::uint64_t> resident_memory_bytes() {
    std::ifstream statm("/proc/self/statm");
    std::uint64_t size = 0, resident = 0;
    if (!(statm >> size >> resident)) return std::nullopt;
    return resident * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

bool wait_socket(NativeSocket socket, bool for_write, int timeout_ms) {
    pollfd p{};
    p.fd = static_cast<int>(socket);
    p.events = for_write ? POLLOUT : POLLIN;
    int r = 0;
    do {
        r = ::poll(&p, 1, timeout_ms);
    } while (r < 0 && errno == EINTR);
    return r > 0;
}

std::optional<std::size_t> socket_unacknowledged_bytes(NativeSocket socket) {
    int n = 0;
    if (::ioctl(static_cast<int>(socket), SIOCOUTQ, &n) != 0 || n < 0) {
        return std::nullopt;
    }
    return static_cast<std::size_t>(n);
}

Status prepare_decoy_listener(NativeSocket socket) {
    keep_from_children(socket);
    const int on = 1;
    if (::setsockopt(static_cast<int>(socket), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
        return Status::failure(error_text(errno));
    }
    return Status::success();
}

Status run_program(const std::vector<std::string>& argv, const std::string& stdin_text, int* exit_code) {
    const int err =
        run_and_wait(argv, stdin_text.empty() ? std::nullopt : std::optional<std::string>(stdin_text), exit_code);
    return err == 0 ? Status::success() : Status::failure(error_text(err));
}

Status run_program_output(const std::vector<std::string>& argv, std::string& output, int* exit_code) {
    const int err = run_and_read(argv, output, exit_code);
    return err == 0 ? Status::success() : Status::failure(error_text(err));
}

Status run_powershell(const std::string& script) { return run_program({"powershell", "-Command", script}); }

Status allow_decoy_port(int port) {
    if (port < 1 || port > 65535) {
        return Status::success();
    }
    // Best effort, as the Windows allow rule is: our chain's policy accepts anyway, so a
    // failure here never keeps a decoy from opening.
    add_element("decoy_ports", {std::to_string(port)});
    return Status::success();
}

Status block_source(std::string_view address) {
    if (!is_ip_literal(address)) {
        return Status::success();
    }
    return add_element(set_of(address), {std::string(address)});
}

Status block_source_until(std::string_view address, std::optional<TimePoint> expires, TimePoint now) {
    if (!expires) {
        return block_source(address);
    }
    if (!is_ip_literal(address)) {
        return Status::success();
    }
    if (*expires <= now) {
        return Status::success(); // already over: nothing to put in place
    }
    return add_element(set_of(address),
                       {std::string(address), "timeout", std::to_string(seconds_left(*expires, now)) + "s"});
}

Status unblock_source(std::string_view address) {
    if (!is_ip_literal(address)) {
        return Status::failure("\"" + std::string(address) + "\" is not an IP address");
    }
    // Deleting an element that is not in the set fails in nft; for us that address is
    // simply not blocked, so only a missing or unstartable nft is a failure.
    const NftOutcome out =
        run_nft({"nft", "delete", "element", "inet", NFT_TABLE, set_of(address), "{", std::string(address), "}"});
    if (out.absent || out.start_error != 0) {
        return failure_of(out, "the removal");
    }
    return Status::success();
}

Status unblock_all_sources() {
    for (const char* set : {"blocked_v4", "blocked_v6"}) {
        const NftOutcome out = run_nft({"nft", "flush", "set", "inet", NFT_TABLE, set});
        if (out.absent || out.start_error != 0) {
            return failure_of(out, "the removal");
        }
    }
    return Status::success();
}

// The "add element" scripts for `items`, one per batch of RESTORE_BATCH addresses. Entries
// that expired by `now` and non-literal addresses are passed over.
static std::vector<std::string> element_scripts(const std::vector<RestoreItem>& items, TimePoint now) {
    std::vector<std::string> scripts;
    std::string v4, v6;
    std::size_t in_batch = 0;
    const auto flush_batch = [&]() {
        std::string script;
        if (!v4.empty()) {
            script += "add element inet honeypot_vantrel blocked_v4 { " + v4 + " }\n";
        }
        if (!v6.empty()) {
            script += "add element inet honeypot_vantrel blocked_v6 { " + v6 + " }\n";
        }
        v4.clear();
        v6.clear();
        in_batch = 0;
        if (!script.empty()) {
            scripts.push_back(std::move(script));
        }
    };
    for (const auto& item : items) {
        if (!is_ip_literal(item.address) || (item.expires && *item.expires <= now)) {
            continue;
        }
        std::string& list = is_ipv4_literal(item.address) ? v4 : v6;
        if (!list.empty()) {
            list += ", ";
        }
        list += item.address;
        if (item.expires) {
            list += " timeout " + std::to_string(seconds_left(*item.expires, now)) + "s";
        }
        if (++in_batch == RESTORE_BATCH) {
            flush_batch();
        }
    }
    if (in_batch > 0) {
        flush_batch();
    }
    return scripts;
}

Status restore_blocks(const std::vector<RestoreItem>& items, TimePoint now) {
    // One nft transaction per batch; the first also sets the table up, so a restore at
    // start after a reboot needs no other call.
    bool first = true;
    Status result = Status::success();
    for (const auto& script : element_scripts(items, now)) {
        NftOutcome out;
        if (first) {
            std::lock_guard lock(firewall_lock);
            out = run_table_script(script);
            table_ready = succeeded(out);
            first = false;
        } else {
            out = run_nft({"nft", "-f", "-"}, script);
        }
        if (!succeeded(out) && result.ok) {
            result = failure_of(out, "the restored addresses");
        }
    }
    return result;
}

Status block_sources(const std::vector<RestoreItem>& items, TimePoint now) {
    // Like add_element for many addresses: the table is only set up when this process has
    // not done so yet (never made anew, which would lift the blocks already in place), and
    // set up once more when the addition fails on a table someone removed.
    Status result = Status::success();
    for (const auto& script : element_scripts(items, now)) {
        bool ran = false;
        NftOutcome setup = ensure_table(ran);
        if (!succeeded(setup) && ran) {
            if (result.ok) {
                result = failure_of(setup, "our table");
            }
            continue;
        }
        NftOutcome added = run_nft({"nft", "-f", "-"}, script);
        if (!succeeded(added) && !ran) {
            forget_firewall_table();
            setup = ensure_table(ran);
            if (!succeeded(setup)) {
                if (result.ok) {
                    result = failure_of(setup, "our table");
                }
                continue;
            }
            table_rebuilds.fetch_add(1);
            added = run_nft({"nft", "-f", "-"}, script);
        }
        if (!succeeded(added) && result.ok) {
            result = failure_of(added, "the addresses");
        }
    }
    return result;
}

Result<FirewallBlocks> list_blocked_sources() {
    std::string output;
    int code = 0;
    const int err = run_and_read({"nft", "-j", "list", "table", "inet", NFT_TABLE}, output, &code);
    if (err == ENOENT) {
        return Result<FirewallBlocks>::failure("nft is not installed");
    }
    if (err != 0) {
        return Result<FirewallBlocks>::failure("nft could not be started: " + error_text(err));
    }
    if (code != 0) {
        // nft has no table of that name (a flushed ruleset, a firewall reload): nothing of
        // ours is in place, and putting it back sets the table up too.
        FirewallBlocks none;
        none.complete = false;
        return Result<FirewallBlocks>::success(std::move(none));
    }
    auto listed = parse_nft_table_listing(output);
    if (!listed) {
        return Result<FirewallBlocks>::failure("nft gave no readable listing of our table");
    }
    // The scan chain is part of our table while the sensor is on; putting back sets it up.
    if (!detail::scan_chain_script().empty() && output.find("\"scan_watch\"") == std::string::npos) {
        listed->complete = false;
    }
    return Result<FirewallBlocks>::success(std::move(*listed));
}

Status put_back_blocks(const std::vector<RestoreItem>& items, TimePoint now) {
    // One transaction: our table as on first use (every step safe to repeat; the blocks
    // still in place stay) and every address given.
    std::string script = table_setup_script();
    for (const auto& part : element_scripts(items, now)) {
        script += part;
    }
    std::lock_guard lock(firewall_lock);
    const NftOutcome out = run_nft({"nft", "-f", "-"}, script);
    table_ready = succeeded(out);
    return table_ready ? Status::success() : failure_of(out, "the blocks put back");
}

void detail::set_scan_chain_script(std::string script) {
    std::lock_guard lock(scan_chain_lock);
    scan_chain = std::move(script);
}

std::string detail::scan_chain_script() {
    std::lock_guard lock(scan_chain_lock);
    return scan_chain;
}

std::uint64_t firewall_table_rebuilds() {
    return table_rebuilds.load();
}

Status sweep_expired_blocks(TimePoint) { return Status::success(); }

FileLock::FileLock(const std::filesystem::path& path) {
    // A link planted under the lock's name is not followed (as root, that would create a
    // file anywhere); the caller then goes on without the lock.
    const int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) {
        return;
    }
    handle = fd;
    while (::flock(fd, LOCK_EX) != 0) {
        if (errno != EINTR) {
            return;
        }
    }
    held = true;
}

FileLock::~FileLock() {
    if (handle >= 0) {
        ::close(static_cast<int>(handle)); // releases the lock
    }
}

const FirewallWording& firewall_wording() {
    static const FirewallWording wording{
        "IP manually blacklisted in the nftables firewall (inet honeypot_vantrel) by SOC Operator.",
        "IP auto-blocked in the nftables firewall (inet honeypot_vantrel).",
        "Number of external remote IP addresses successfully blacklisted with automated or manual inbound DROP "
        "rules in the nftables firewall (inet honeypot_vantrel)."};
    return wording;
}

void forget_firewall_table() {
    std::lock_guard lock(firewall_lock);
    table_ready = false;
}

Status stop_other_instances() {
    const pid_t own = ::getpid();
    // Other copies are those of our own pid namespace. Root sees the processes of every
    // container and sandbox on the machine in /proc; their honeypots are none of ours.
    const auto own_namespace = read_link("/proc/self/ns/pid");
    DIR* proc = ::opendir("/proc");
    if (!proc) {
        return Status::failure(error_text(errno));
    }
    while (const dirent* entry = ::readdir(proc)) {
        char* end = nullptr;
        const long pid = std::strtol(entry->d_name, &end, 10);
        if (pid <= 0 || *end != '\0' || pid == own) {
            continue;
        }
        const std::string dir = std::string("/proc/") + entry->d_name;
        std::string exe_name;
        if (auto target = read_link(dir + "/exe")) {
            constexpr std::string_view deleted = " (deleted)";
            if (target->size() > deleted.size() && target->ends_with(deleted)) {
                target->resize(target->size() - deleted.size());
            }
            exe_name = base_name(*target);
        }
        std::string comm = read_small_file(dir + "/comm");
        while (!comm.empty() && comm.back() == '\n') {
            comm.pop_back();
        }
        const std::string argv0 = base_name(read_small_file(dir + "/cmdline"));
        if (own_namespace && read_link(dir + "/ns/pid") != own_namespace) {
            continue;
        }
        if (is_instance_process(exe_name, comm, argv0)) {
            ::kill(static_cast<pid_t>(pid), SIGKILL);
        }
    }
    ::closedir(proc);
    return Status::success();
}

} // namespace vantrel::platform
