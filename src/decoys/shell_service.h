#pragma once

#include "decoys/conversation.h"
#include "decoys/download_fetcher.h"
#include "decoys/quarantine.h"
#include "decoys/shell/asciicast.h"
#include "decoys/shell/scp_sink.h"
#include "decoys/shell/sftp_server.h"
#include "decoys/shell/shell.h"
#include "decoys/shell/shell_settings.h"
#include "decoys/source_caps.h"

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The shell behind the Telnet and SSH logins that `shell_logins` lets in: who gets in, how
// many shells run at once, a terminal over the emulated shell, and where each session's
// recording goes. Any thread; a terminal belongs to one connection.
namespace vantrel::decoys {

// How long a shell may sit without a keystroke before its connection ends.
inline constexpr std::chrono::seconds SHELL_IDLE_LIMIT{60};
// Bytes a shell connection may read in all (commands are bounded apart).
inline constexpr std::size_t SHELL_READ_LIMIT = 1024 * 1024;
// The recordings' folder in the application directory.
inline constexpr const char* SESSIONS_DIR = "sessions";

class ShellService {
public:
    ShellService(shell::ShellSettings settings, const shell::ShellMachine& machine, std::string host,
                 std::filesystem::path app_dir);

    const shell::ShellSettings& settings() const { return config; }
    // The login rule; `attempt` counts from 1 within the connection.
    bool accepts(std::string_view user, std::string_view password, int attempt) const {
        return config.logins.accepts(user, password, attempt);
    }
    // A place for one more shell from `source`; false when a cap is reached (the login is
    // then refused as any other).
    bool take(const std::string& source) { return caps.try_take(source); }
    void give_back(const std::string& source) { caps.give_back(source); }
    std::size_t open_shells() const { return caps.held(); }

    // Writes a recording owner-only under sessions/; its path relative to the application
    // directory, or "" when it could not be written (one line on stderr).
    std::string save(const shell::Asciicast& cast, const std::string& source, int port);

    // The limits of a connection once a shell runs in it, from `standard`.
    ConversationLimits limits_for_shell(const ConversationLimits& standard) const;

    ShellService(const ShellService&) = delete;
    ShellService& operator=(const ShellService&) = delete;

    // Where what attackers bring is kept.
    Quarantine& quarantine() { return kept; }
    // The fetcher of `fetch_downloads`; nullptr when it is off (nothing is ever fetched).
    DownloadFetcher* fetcher() { return fetches.get(); }
    // Ends the fetches under way and sends the events that waited on them (shutdown).
    void stop_fetching() {
        if (fetches)
            fetches->stop();
    }

    const shell::ShellMachine& machine;
    const std::string host;

private:
    shell::ShellSettings config;
    Quarantine kept;
    std::unique_ptr<DownloadFetcher> fetches; // after `kept`, which it writes to
    SourceCaps caps;
    std::filesystem::path app_dir;
};

// One shell on a connection: keystrokes in, the terminal's bytes out, recorded as it goes.
// `tty`: a terminal (Telnet, SSH with a pty): typed characters are echoed, CR ends a line,
// line ends go out as CR LF and a prompt follows each command. Without, lines end at LF and
// nothing but the commands' output is sent, as bash reading from a pipe.
// Holds the place `service.take(source)` gave; gives it back when destroyed.
class ShellTerminal {
public:
    ShellTerminal(ShellService& service, std::string user, std::string source, bool tty, unsigned width,
                  unsigned height, std::string term);
    ~ShellTerminal();
    ShellTerminal(const ShellTerminal&) = delete;
    ShellTerminal& operator=(const ShellTerminal&) = delete;

    // The message of the day and the first prompt (nothing without a tty).
    std::string start();
    // Bytes from the peer.
    std::string keys(std::string_view bytes);
    // One command, as `ssh host 'command'` sends it: its output only.
    std::string exec(std::string_view command);
    // `exit`, the command cap, or the session's time is up.
    bool ended() const;
    // Each command line as typed so far.
    const std::vector<std::string>& commands() const { return session.commands(); }
    // The exit status the session ends with: its last command's.
    int status() const { return session.status(); }

    // A file transfer instead of a shell: `scp -t <target>` as an exec command (nullopt for
    // any other command), or the "sftp" subsystem. Their first answer to the peer.
    std::optional<std::string> start_scp(std::string_view command);
    std::string start_sftp();
    // The peer's bytes during a transfer; the answer.
    std::string transfer(std::string_view bytes);
    bool transferring() const { return scp || sftp; }
    // The transfer hit a fatal error: the channel closes.
    bool transfer_over() const { return (scp && scp->over()) || (sftp && sftp->over()); }

    // Writes the recording and notes the session in `record`: `commands`, `downloads`,
    // `uploads`, `session_log`, and each command in the transcript. Once; later calls do nothing.
    void finish(ConversationRecord& record, int port);

private:
    std::string send(std::string text); // to the peer and the recording
    // A file the peer brought: into the quarantine, and noted for `uploads`.
    void received(shell::Upload upload);
    void collect(bool all);
    // Hands the download addresses the last command gave to the fetcher, when there is one.
    void start_fetches();
    double elapsed() const;

    ShellService& service;
    std::string source;
    std::string user_name;
    bool tty;
    shell::ShellSession session;
    shell::Asciicast cast;
    std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    std::string line;
    std::optional<shell::ScpSink> scp;
    std::optional<shell::SftpServer> sftp;
    nlohmann::ordered_json uploads = nlohmann::ordered_json::array();
    std::shared_ptr<DownloadFetcher::Batch> batch;
    std::size_t downloads_seen = 0;
    std::size_t fetches_started = 0;
    bool after_cr = true; // the login's line ended with a CR whose LF or NUL may follow
    bool finished = false;
};

} // namespace vantrel::decoys
