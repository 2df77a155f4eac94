#pragma once

#include "decoys/shell/machine.h"
#include "decoys/shell/vfs.h"

#include <chrono>
#include <cstddef>
#include <ctime>
#include <map>
#include <string>
#include <string_view>
#include <vector>

// The emulated shell behind a login that the decoy lets in: bash's prompt and answers over
// a file system in memory, the common commands as a table of data, nothing ever run on the
// host. Output uses "\n" line ends; a terminal's transport turns them into CR LF.
namespace vantrel::decoys::shell {

struct ShellLimits {
    std::size_t commands = 100;           // command lines per session; the session ends after the last
    std::size_t output_bytes = 64 * 1024; // output of one command line, the rest dropped
    std::chrono::seconds session{300};    // a whole session, login to end (kept by its transport)
};

// Download addresses kept per session; bots rarely give more than a handful.
inline constexpr std::size_t DOWNLOAD_LIMIT = 64;
// How long one command line may be; longer lines are cut.
inline constexpr std::size_t COMMAND_LINE_LIMIT = 4096;

// What a session knows and the commands change.
struct ShellState {
    const ShellMachine* machine = nullptr;
    std::string host;
    std::string user;
    std::string peer = "127.0.0.1";
    ShellLimits limits;
    VirtualFs fs;
    std::string cwd;
    std::string home;
    std::map<std::string, std::string> variables;
    std::vector<std::string> typed;
    std::vector<std::string> urls;
    std::time_t fixed_time = 0;
    int status = 0;
    bool ended = false;

    std::time_t now() const;
    std::string path(std::string_view name) const { return VirtualFs::resolve(cwd, name); }
    void add_download(std::string url);
};

class ShellSession {
public:
    ShellSession(const ShellMachine& machine, std::string host, std::string user, ShellLimits limits = {});

    // The machine's message of the day, shown before the first prompt.
    std::string greeting() const;
    // "root@host:~# " for root, "user@host:~$ " for the others.
    std::string prompt() const;
    // Runs one command line as typed (without its line end) and gives what it prints.
    std::string run(std::string_view line);
    // `exit` or `logout` ran, or the command cap was reached: the transport ends the session.
    bool exited() const { return state.ended; }
    // The last command's exit status, as `$?` gives it.
    int status() const { return state.status; }

    // Each command line as typed, in order; the URLs given to wget, curl, tftp and ftpget.
    const std::vector<std::string>& commands() const { return state.typed; }
    const std::vector<std::string>& downloads() const { return state.urls; }

    // The session's files, for what arrives beside the shell (scp, sftp).
    VirtualFs& files() { return state.fs; }
    const VirtualFs& files() const { return state.fs; }
    // `name` taken from the working directory; the home directory.
    std::string path(std::string_view name) const { return state.path(name); }
    const std::string& home() const { return state.home; }
    // A command that ran outside the shell (an scp the client asked for), kept with the typed ones.
    void note(std::string command) { state.typed.push_back(std::move(command)); }

    // The peer's address, for `w`.
    void set_peer(std::string address) { state.peer = std::move(address); }
    // A fixed time for `uptime`, `w` and wget's log (tests); 0 reads the clock.
    void set_time(std::time_t fixed) { state.fixed_time = fixed; }

private:
    ShellState state;
};

// Runs a parsed-and-expanded command line in `state`: what the terminal shows. `depth`
// bounds nested `$(...)`.
std::string run_command_line(ShellState& state, std::string_view line, int depth = 0);

// The UTC calendar fields of `t` (strftime takes them), the same on every platform and thread.
std::tm utc_time(std::time_t t);

// Replaces "%h" with `host`.
std::string with_host(std::string_view text, std::string_view host);

} // namespace vantrel::decoys::shell
