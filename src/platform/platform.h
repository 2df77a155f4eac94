#pragma once

#include "core/eastern_time.h"
#include "core/result.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The operating-system seam. One implementation file per OS (platform_win.cpp,
// platform_linux.cpp); nothing above this module tests for the OS.
namespace vantrel::platform {

std::filesystem::path executable_path();
long long current_pid();

// The program's arguments without the program path, in UTF-8, read once. Windows: the
// UTF-16 command line (GetCommandLineW, CommandLineToArgvW), so non-ASCII arguments
// survive whatever the ANSI code page is; `argv` is not used there. Linux: argv itself.
std::vector<std::string> command_line_arguments(int argc, char** argv);

// Application identity for the shell / desktop; failures ignored.
void set_app_identity(std::string_view id);

// Windows: IsUserAnAdmin() != 0. Linux: effective uid 0.
bool is_admin();

// Windows: ShellExecuteW(nullptr, "runas", exe, parameters, nullptr, SW_SHOWNORMAL).
// Linux: pkexec env <display vars> <exe> <parameters split at blanks>.
// Result is informational only; callers exit 0 whatever it says.
Status relaunch_elevated(const std::string& parameters);

// Starts "powershell -Command <script>" found by PATH, no window, output discarded,
// waits without a limit, ignores the exit code. Failure only when it cannot start.
Status run_powershell(const std::string& script);

// The restart's relaunch, without arguments. Linux, already root: this process becomes a
// fresh copy of its own executable (execve: same pid, same environment, every descriptor
// closed on the way) and the call returns only when that fails; pkexec is neither needed
// nor found on every server. Not root, and on Windows: relaunch_elevated("").
Status relaunch_for_restart();

// A socket handle as the OS gives it (a descriptor on Linux, a SOCKET on Windows).
using NativeSocket = std::uintptr_t;

// Keeps a socket out of every child process and relaunched copy: close-on-exec on Linux,
// not inheritable on Windows.
void keep_from_children(NativeSocket socket);

// Raises this process's soft limit of open files to its hard limit, so a flood of
// connections meets the decoys' own caps before the system's default of 1,024. Gives the
// soft limit now in force; nullopt where the OS has no such limit (Windows).
std::optional<std::uint64_t> raise_open_file_limit();

// Resident memory of this process in bytes; nullopt when the OS does not say.
std::optional<std::uint64_t> resident_memory_bytes();

// Waits at most `timeout_ms` for a connected socket to be readable (data, or its peer
// closed or reset it) or, with `for_write`, writable. True when it is ready.
bool wait_socket(NativeSocket socket, bool for_write, int timeout_ms);

// Bytes written to a connected TCP socket that its peer's system has not yet acknowledged
// (Linux: SIOCOUTQ). nullopt where the OS does not tell.
std::optional<std::size_t> socket_unacknowledged_bytes(NativeSocket socket);

// Readies a decoy's new listening socket before its bind and keeps it from children.
// Linux: SO_REUSEADDR. Windows: SO_EXCLUSIVEADDRUSE instead, so that a decoy can never take
// over a port that a real service holds. Failure carries the system's error text.
Status prepare_decoy_listener(NativeSocket socket);

// Runs a program found by PATH with an argument vector (never a shell), output
// discarded, optional text on its standard input; waits for it. Failure only when it
// cannot start. `exit_code` receives the child's exit status when given.
Status run_program(const std::vector<std::string>& argv, const std::string& stdin_text = {}, int* exit_code = nullptr);

// Firewall. Windows: the allow/block PowerShell scripts. Linux: our own nftables table
// "inet honeypot_vantrel". block_source runs nothing for a non-literal address and
// reports success (there is nothing to block). A block fails when the firewall tool is
// missing, cannot be started or refuses the rule; the error text says which.
Status allow_decoy_port(int port);
Status block_source(std::string_view address);

// A block that the firewall lifts by itself at `expires` (none: permanent, as
// block_source). Linux: the set element gets its own timeout. Windows: the rule's
// display name carries the expiry, and sweep_expired_blocks removes it once passed.
Status block_source_until(std::string_view address, std::optional<TimePoint> expires, TimePoint now);

// Lifts the block of one address (both its permanent and its expiring form); an address
// that is not blocked is no failure. unblock_all_sources lifts every block of ours.
Status unblock_source(std::string_view address);
Status unblock_all_sources();

// Puts many blocks in place at once: on Linux one nft transaction per batch of
// addresses (the table set up in the first), not a process per address; on Windows a
// script per batch that makes each rule not already present. Entries that expired by
// `now` and non-literal addresses are passed over.
struct RestoreItem {
    std::string address;
    std::optional<TimePoint> expires;
};
Status restore_blocks(const std::vector<RestoreItem>& items, TimePoint now);

// Many blocks of a running program at once, as block_source_until would make them one by
// one: on Linux one nft transaction per batch (our table set up only when this process has
// not yet done so), on Windows as restore_blocks. A failure covers the whole call.
Status block_sources(const std::vector<RestoreItem>& items, TimePoint now);

// The addresses our firewall blocks now, to compare with the block list. Linux: the
// elements of our table's sets (nft -j list table inet honeypot_vantrel); `complete` is
// false when the table, one of its sets or its drop rules are missing. Windows: our block
// rules by display name. Failure when the firewall tool is missing or gives no listing.
struct FirewallBlocks {
    std::vector<std::string> addresses;
    bool complete = true;
};
Result<FirewallBlocks> list_blocked_sources();

// Blocks the firewall lost, put back in one call: on Linux one nft transaction that sets
// our table up as on first use (never deleting it) and adds every address; on Windows as
// restore_blocks. Expired entries and non-literal addresses are passed over.
Status put_back_blocks(const std::vector<RestoreItem>& items, TimePoint now);

// How many times a firewall call of this process found our table gone and set it up again
// (Linux; 0 on Windows). A rise tells the caller that every other block went with it.
std::uint64_t firewall_table_rebuilds();

// The listing `nft -j list table inet honeypot_vantrel` prints, read for the addresses of
// our sets (plain elements and those with a timeout); nullopt when it is not such JSON.
std::optional<FirewallBlocks> parse_nft_table_listing(std::string_view json);

// The lines of our Windows block rules' display names ("HoneypotVantrelBlock_<address>",
// optionally "_until_<expiry>"), read for their addresses; other lines are passed over.
std::vector<std::string> addresses_of_block_rule_names(std::string_view lines);

// Runs like run_program; the child's standard output is given back in `output`.
Status run_program_output(const std::vector<std::string>& argv, std::string& output, int* exit_code = nullptr);

// Windows: removes our block rules whose expiry has passed. Linux: nothing to do (the
// kernel drops timed-out set elements itself).
Status sweep_expired_blocks(TimePoint now);

// An exclusive lock on `path` (created when missing) between processes, held for the
// object's life; waits for another holder. locked() is false when the file could not be
// opened or locked; the caller then goes on without it.
class FileLock {
public:
    explicit FileLock(const std::filesystem::path& path);
    ~FileLock();
    FileLock(const FileLock&) = delete;
    FileLock& operator=(const FileLock&) = delete;
    bool locked() const { return held; }

private:
    std::intptr_t handle = -1;
    bool held = false;
};
// How alerts and the console name the firewall that block_source works with. Windows:
// Windows Firewall / Windows Defender Firewall. Linux: our nftables table.
struct FirewallWording {
    std::string_view manual_block; // whole recommendation of a manual block
    std::string_view auto_block;   // recommendation of an automatic block, before " Decoy port N."
    std::string_view blocks_card;  // second tooltip line of the console's blocks card
};
const FirewallWording& firewall_wording();

// Stops every other process of the stop script's names, sparing our own pid; waits.
Status stop_other_instances();

// The identity last given to set_app_identity (empty before). On Linux the console
// hands it to Qt as the desktop file name; the platform layer itself has no Qt.
std::string app_identity();

// The Qt platform plugin an elevated copy may be handed (QT_QPA_PLATFORM or the value of
// -platform): "offscreen", "minimal", "xcb" or "wayland" by name, their options (":...")
// dropped. Any other plugin (vnc, a plugin of the user's own) is never handed on: the
// elevated copy would run it with administrator rights. nullopt: hand nothing over.
std::optional<std::string> relaunch_platform_plugin(std::string_view value);

// Linux: those of `paths` that an account other than root and the one running this process
// can write (owned by another account, or writable by a group other than root's or by
// everyone); following links. A copy running as root warns about them at start: whoever
// can write its directory or executable can run code as root. Windows: none.
std::vector<std::filesystem::path> writable_by_other_accounts(const std::vector<std::filesystem::path>& paths);

// The relaunch's parameter text as separate arguments: split at single blanks, empty
// parts dropped ("a  b" gives "a", "b"), so an argument holding a blank becomes two.
std::vector<std::string> split_parameters(std::string_view parameters);

// Linux: the next firewall call sets our nftables table up again, as on first use in
// the process (after the ruleset was flushed from outside, and between tests).
// Windows: nothing to do.
void forget_firewall_table();

// The text `nft -f -` reads to create our table, its sets and its input chain. One
// transaction, safe to repeat: the chain is flushed before its rules are added.
std::string firewall_table_script();

// True when a process with this executable base name, short command name (the kernel
// cuts it to 15 bytes) and argv[0] base name is one that stop_other_instances stops.
// `exe_name` empty means the executable could not be read.
bool is_instance_process(std::string_view exe_name, std::string_view comm, std::string_view argv0_name);

// The first packet of a connection attempt (a TCP SYN, or a UDP datagram where the
// source sees those) as the scan source saw it.
struct ScanPacket {
    std::string src_ip;
    int port = 0;
    bool udp = false;
};

// The NFLOG group the scan source's rule logs to.
inline constexpr int SCAN_NFLOG_GROUP = 3517;

// Sees connection attempts to TCP ports where no decoy listens. Linux: a chain "scan_watch"
// in our nftables table logs the first packet (SYN, connection state new) of every IPv4 TCP
// connection to a port not in `decoy_ports` to NFLOG group SCAN_NFLOG_GROUP, read through
// libnetfilter_log on a thread of the source's own, which hands each packet to the sink.
// Every firewall call that sets our table up again (a block that found it gone, blocks put
// back, a restore) makes the chain with it while the source lives; the chain goes with the
// source. Windows: the firewall's own log of dropped packets (netsh advfirewall logging,
// to APP_DIR/firewall_drops.log, the operator's settings put back when the source goes),
// followed as it grows; the decoy ports' allow rules keep their packets out of it. Linux
// builds without libnetfilter_log: not available.
class ScanSource {
public:
    using Sink = std::function<void(ScanPacket)>;
    virtual ~ScanSource() = default;
};

// nullptr, with the reason in `error`, when the source is not available or cannot be set up.
std::unique_ptr<ScanSource> start_scan_source(const std::vector<int>& decoy_ports, ScanSource::Sink sink,
                                              std::string& error);

// The nft script that sets up the scan chain, and the one that removes it.
std::string scan_watch_script(const std::vector<int>& decoy_ports, int group);
std::string scan_unwatch_script();

// The source address and TCP destination port of an IPv4 packet as NFLOG hands it (from the
// IP header on); nullopt for anything else or a packet cut short.
std::optional<ScanPacket> scan_packet_of(std::string_view ip_packet);

// The Windows firewall's log ("pfirewall.log": a W3C-like text, "#Fields: date time action
// protocol src-ip dst-ip src-port dst-port size tcpflags ..." and one line per packet), read
// line by line. The columns follow the last "#Fields:" line (the standard ones until one is
// seen). A line gives a packet when it is a DROP of a TCP SYN (tcpflags holding S without A)
// or of a UDP datagram, toward one of `local_addresses` (any, when none are given).
class FirewallLogParser {
public:
    std::optional<ScanPacket> line(std::string_view text, const std::vector<std::string>& local_addresses);

private:
    // Column of each field we read; -1 when the header lacks it.
    int action = 2, protocol = 3, src_ip = 4, dst_ip = 5, dst_port = 7, tcpflags = 9;
};

// A file read as it grows: each call gives the complete lines written since the last, a
// line still being written waits for its end. A file that shrank or was replaced (the
// firewall starts a new log when the old one reaches its size limit) is read again from its
// start. The first call starts at the end of what is there, so old lines are no new news.
class GrowingFile {
public:
    explicit GrowingFile(std::filesystem::path path) : path(std::move(path)) {}
    std::vector<std::string> new_lines();

private:
    std::filesystem::path path;
    std::optional<std::uintmax_t> offset;
    std::string partial;
};

// One profile's logging settings as `netsh advfirewall show allprofiles logging` prints
// them: "domain", "private" or "public", whether dropped packets are logged, the file name.
struct FirewallLogging {
    std::string profile;
    bool dropped = false;
    std::string file_name;
};
// The profiles of that listing; empty when it holds none (netsh missing or another text).
std::vector<FirewallLogging> parse_firewall_logging(std::string_view listing);
// The netsh calls that log every profile's dropped packets to `file`, and those that put
// `previous` back.
std::vector<std::vector<std::string>> firewall_logging_enable_calls(const std::string& file);
std::vector<std::vector<std::string>> firewall_logging_restore_calls(const std::vector<FirewallLogging>& previous);

} // namespace vantrel::platform
