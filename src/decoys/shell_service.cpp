/*
 * Runs the emulated shell behind a login. ShellService holds what all connections share: the
 * settings, the quarantine, the optional download fetcher and the session caps. Each ShellTerminal
 * drives one ShellSession and records every byte it sends into an Asciicast. Download addresses
 * the session notes go to the fetcher as they appear, and scp or sftp transfers feed uploads into
 * the quarantine and the uploads list. finish() runs once at the end to gather the last uploads,
 * note the commands and write the recording, and the terminal's destructor gives its cap place
 * back.
 */
#include "decoys/shell_service.h"

#include "core/app_files.h"
#include "core/file_io.h"

#include <atomic>
#include <ctime>
#include <iostream>

namespace vantrel::decoys {

namespace {

// Numbers each recording in this process, so two sessions from the same address and port in the
// same second still get different file names.
std::atomic<unsigned> recordings{0};

// With a tty, each LF becomes CR LF, as a terminal expects; for example "a\nb" goes out as
// "a\r\nb". Without a tty the text passes unchanged.
std::string terminal_text(std::string_view text, bool tty) {
    if (!tty)
        return std::string(text);
    std::string out;
    for (const char c : text) {
        if (c == '\n')
            out += '\r';
        out += c;
    }
    return out;
}

} // namespace

// `settings` is moved into `config`, which is declared before `kept`, `fetches` and `caps`, so
// those initializers must read `config` and never the moved-from parameter.
ShellService::ShellService(shell::ShellSettings settings, const shell::ShellMachine& machine, std::string host,
                           std::filesystem::path app_dir)
    : machine(machine), host(std::move(host)), config(std::move(settings)),
      kept(app_dir, QuarantineLimits{config.quarantine_file_bytes, config.quarantine_total_bytes}),
      fetches(config.fetch.enabled ? std::make_unique<DownloadFetcher>(config.fetch, kept) : nullptr),
      caps(Cap{config.sessions_per_source, config.sessions_total}), app_dir(std::move(app_dir)) {}

// For example, with a quarantine file limit of 10 MiB the read limit becomes at least 11 MiB, and
// the overall time grows by the shell's session length.
ConversationLimits ShellService::limits_for_shell(const ConversationLimits& standard) const {
    ConversationLimits limits = standard;
    limits.overall = standard.overall + std::chrono::duration_cast<std::chrono::milliseconds>(config.limits.session);
    limits.idle = std::max(standard.idle, std::chrono::milliseconds(SHELL_IDLE_LIMIT));
    // Room for an upload as big as the quarantine keeps, besides the typing.
    limits.read_bytes =
        std::max(standard.read_bytes, SHELL_READ_LIMIT + static_cast<std::size_t>(config.quarantine_file_bytes));
    return limits;
}

std::string ShellService::save(const shell::Asciicast& cast, const std::string& source, int port) {
    const std::filesystem::path dir = app_dir / SESSIONS_DIR;
    // When the folder cannot be made, the session goes unrecorded but the connection is not
    // affected; the caller then leaves `session_log` out.
    if (Status made = file_io::make_real_directory(dir, 0700); !made) {
        std::cerr << path_utf8(dir) << ": " << made.error << "; the shell session is not recorded\n";
        return {};
    }
    (void)file_io::withdraw_other_access(dir);
    const std::time_t now = std::time(nullptr);
    // The stamp is in UTC and comes first, so names sort by time whatever the host's time zone.
    const std::tm parts = shell::utc_time(now);
    char stamp[32];
    std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &parts);
    std::string address;
    for (const char c : source) // an IPv6 address's colons are no part of a Windows file name
        address += c == ':' ? '_' : c;
    // For example, 2001:db8::1 on port 22 as the process's third recording gives
    // <stamp>_2001_db8__1_22_2.cast, because fetch_add returns the count before the increment.
    const std::string name = std::string(stamp) + "_" + address + "_" + std::to_string(port) + "_" +
                             std::to_string(recordings.fetch_add(1)) + ".cast";
    if (Status written = file_io::write_new_file(dir / name, cast.text(), file_io::OWNER_ONLY_MODE); !written) {
        std::cerr << path_utf8(dir / name) << ": " << written.error << "; the shell session is not recorded\n";
        return {};
    }
    return std::string(SESSIONS_DIR) + "/" + name;
}

// `user_name` is declared before `session`, so it copies `user` before `session` moves it.
// `set_peer` reads `this->source` because the parameter has already been moved from.
ShellTerminal::ShellTerminal(ShellService& service, std::string user, std::string source, bool tty, unsigned width,
                             unsigned height, std::string term)
    : service(service), source(std::move(source)), user_name(user), tty(tty),
      session(service.machine, service.host, std::move(user), service.settings().limits),
      cast(width, height, std::time(nullptr), term) {
    session.set_peer(this->source);
}

ShellTerminal::~ShellTerminal() {
    service.give_back(source);
}

// Seconds since the terminal was made, which serve as the recording's time offsets.
double ShellTerminal::elapsed() const {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
}

// Every byte for the peer passes through here, so the recording shows exactly what the terminal
// showed, line-end translation included.
std::string ShellTerminal::send(std::string text) {
    text = terminal_text(text, tty);
    cast.output(elapsed(), text);
    return text;
}

// Without a tty nothing goes out before the first command, just as bash reading a pipe prints no
// banner or prompt.
std::string ShellTerminal::start() {
    if (!tty)
        return {};
    return send(session.greeting() + "\n" + session.prompt());
}

// keys() checks this before each byte, so input stops at the first byte after the time limit, even
// in the middle of a line.
bool ShellTerminal::ended() const {
    return session.exited() || std::chrono::steady_clock::now() - started >= service.settings().limits.session;
}

std::string ShellTerminal::exec(std::string_view command) {
    std::string out = session.run(command);
    start_fetches();
    return send(std::move(out));
}

// `downloads_seen` persists across calls, so each noted address is considered once. Addresses that
// cannot be fetched (no fetcher, an unfetchable scheme, or SESSION_LIMIT reached) are skipped for
// good. The first fetch creates the batch, and all later fetches share it.
void ShellTerminal::start_fetches() {
    const auto& urls = session.downloads();
    DownloadFetcher* fetcher = service.fetcher();
    for (; downloads_seen < urls.size(); ++downloads_seen) {
        if (fetcher == nullptr || !fetchable_scheme(urls[downloads_seen]) ||
            fetches_started >= DownloadFetcher::SESSION_LIMIT)
            continue;
        if (!batch)
            batch = std::make_shared<DownloadFetcher::Batch>();
        ++fetches_started;
        fetcher->fetch(batch, urls[downloads_seen]);
    }
}

std::string ShellTerminal::keys(std::string_view bytes) {
    std::string out;
    for (const char ch : bytes) {
        if (ended())
            break;
        // `after_cr` carries across calls, so a CR LF split between two reads still counts as a
        // single Enter.
        const bool was_cr = after_cr;
        after_cr = false;
        // With a tty, CR ends a line and LF ends one only when no CR came just before it. So
        // "ls\r\n", "ls\r\0" and "ls\n" each run ls once. Without a tty, only LF ends a line.
        const bool enter = tty ? ch == '\r' || (ch == '\n' && !was_cr) : ch == '\n';
        if (enter) {
            after_cr = ch == '\r';
            // A moved-from string is in an unspecified state, so clearing it guarantees an empty
            // line for the next command.
            std::string typed = std::move(line);
            line.clear();
            std::string text = tty ? "\n" : "";
            text += session.run(typed);
            start_fetches();
            // No prompt follows `exit`, so the command's output is the last thing sent.
            if (tty && !session.exited())
                text += session.prompt();
            out += send(std::move(text));
        } else if (ch == '\n' || ch == '\0' || (!tty && ch == '\r')) {
            // the LF or NUL after a terminal's CR
        } else if (ch == '\x03') { // ^C drops the line
            line.clear();
            if (tty)
                out += send("^C\n" + session.prompt());
        } else if (ch == '\x04' && line.empty()) { // ^D on an empty line: bash's logout
            out += send(session.run("exit"));
        } else if (ch == '\b' || ch == '\x7f') {
            // Erases on screen with backspace, space, backspace; on an empty line nothing happens,
            // so the prompt cannot be erased.
            if (!line.empty()) {
                line.pop_back();
                if (tty)
                    out += send("\b \b");
            }
        } else if (static_cast<unsigned char>(ch) >= 0x20 || ch == '\t') {
            // Other control bytes are dropped, and characters past COMMAND_LINE_LIMIT are neither
            // kept nor echoed.
            if (line.size() < shell::COMMAND_LINE_LIMIT) {
                line += ch;
                if (tty)
                    out += send(std::string(1, ch));
            }
        }
    }
    return out;
}

// The sink writes into the session's virtual files, resolving its target from the working
// directory and capping each file at the quarantine's per-file size. The command is noted among
// the session's commands.
std::optional<std::string> ShellTerminal::start_scp(std::string_view command) {
    auto sink = shell::scp_sink_command(command, session.path("."));
    if (!sink)
        return std::nullopt;
    session.note(std::string(command));
    scp.emplace(session.files(), std::move(*sink), static_cast<std::size_t>(service.settings().quarantine_file_bytes));
    return scp->start();
}

// Nothing is sent at the start, because the first answer waits until the peer speaks.
std::string ShellTerminal::start_sftp() {
    sftp.emplace(session.files(), session.home(), user_name,
                 static_cast<std::size_t>(service.settings().quarantine_file_bytes));
    return {};
}

std::string ShellTerminal::transfer(std::string_view bytes) {
    std::string answer;
    if (scp)
        answer = scp->feed(bytes);
    else if (sftp)
        answer = sftp->feed(bytes);
    // Uploads this chunk completed are taken at once, so they reach the quarantine while the
    // transfer is still running.
    collect(false);
    return answer;
}

// `all` reaches only the sftp server's take(); finish() passes true and transfer() passes false.
void ShellTerminal::collect(bool all) {
    std::vector<shell::Upload> files;
    if (scp)
        files = scp->take();
    else if (sftp)
        files = sftp->take(all);
    for (auto& file : files)
        received(std::move(file));
}

void ShellTerminal::received(shell::Upload upload) {
    nlohmann::ordered_json entry = nlohmann::ordered_json::object();
    entry["name"] = readable_text(shell::base_name(upload.path), 255);
    entry["path"] = readable_text(upload.path, 1024);
    entry["via"] = upload.via;
    entry["size"] = upload.size;
    entry["sha256"] = upload.sha256;
    // A file is quarantined only when it has a hash, came whole, and the quarantine accepted it;
    // otherwise it is listed with `quarantined` false.
    entry["quarantined"] = !upload.sha256.empty() && upload.whole() &&
                           service.quarantine().keep(upload.sha256, upload.content, upload.size);
    // Past DOWNLOAD_LIMIT entries, a file may still be quarantined but is no longer listed.
    if (uploads.size() < shell::DOWNLOAD_LIMIT)
        uploads.push_back(std::move(entry));
}

void ShellTerminal::finish(ConversationRecord& record, int port) {
    if (finished)
        return;
    // The order matters: uploads are gathered before `uploads` is moved into the record, and the
    // pending line runs before the commands are read, so it appears among them.
    finished = true;
    collect(true);
    // Binaries the peer wrote byte by byte (echo -e '\x7f\x45...' > f) are uploads too.
    for (const std::string& path : session.files().written_files()) {
        const shell::VirtualFs::Node* node = session.files().find(path);
        if (node == nullptr || !shell::looks_binary(node->content))
            continue;
        // Fed through IncomingFile so it becomes an Upload the same way a transferred file does,
        // with `via` set to "shell".
        shell::IncomingFile file(path, "shell", node->content.size(), node->mode);
        file.add(node->content);
        received(file.done());
    }
    // What the peer had typed without ending the line is still a command it gave.
    if (!line.empty() && !session.exited()) {
        (void)session.run(line);
        start_fetches();
    }
    nlohmann::ordered_json commands = nlohmann::ordered_json::array();
    for (const auto& c : session.commands()) {
        commands.push_back(c);
        record.transcript.add("$ " + c);
    }
    nlohmann::ordered_json downloads = nlohmann::ordered_json::array();
    for (const auto& url : session.downloads())
        downloads.push_back(url);
    record.extra["commands"] = std::move(commands);
    record.extra["downloads"] = std::move(downloads);
    record.extra["uploads"] = std::move(uploads);
    const std::string path = service.save(cast, source, port);
    if (!path.empty())
        record.extra["session_log"] = path;
    // The event waits for the session's fetches: their entries join `uploads`.
    if (batch) {
        // The lambda holds its own copy of the batch pointer, which keeps the batch alive after
        // the terminal is gone, until it delivers the event.
        record.deliver = [batch = batch](EventRecord event, std::function<void(EventRecord)> sink) {
            batch->deliver(std::move(event), std::move(sink));
        };
    }
}

} // namespace vantrel::decoys
