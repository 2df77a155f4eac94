/*
 * Runs the emulated shell. A session first fills a fresh in-memory file system and its variables;
 * each typed line is then trimmed, cut to length, recorded and handed to run_command_line. That
 * function parses the line, walks its `&&`/`||` chain and each pipeline, expands words through a
 * variable lookup and a `$(...)` substitution that calls run_command_line again up to a depth
 * bound, applies redirections, and gives each simple command to run_simple, which looks it up in
 * the command table. ShellState is the one shared state: status, variables, cwd, files and the
 * ended flag are read and changed at every step, including inside substitutions.
 */
#include "decoys/shell/shell.h"

#include "decoys/shell/command_line.h"
#include "decoys/shell/commands.h"

#include <algorithm>

namespace vantrel::decoys::shell {

namespace {

// How deep `$(...)` may nest inside one line.
constexpr int SUBSTITUTION_DEPTH = 3;

// Only these directories map a path-named program back to the command table, so `/bin/ls` runs ls
// while an executable file under /tmp is found but does nothing.
bool in_bin_directory(const std::string& directory) {
    return directory == "/bin" || directory == "/usr/bin" || directory == "/sbin" || directory == "/usr/sbin" ||
           directory == "/usr/local/bin" || directory == "/usr/local/sbin";
}

// Cuts bytes in place with no regard to UTF-8 or line boundaries; text already within the limit is
// left as it is.
void cap(std::string& text, std::size_t limit) {
    if (text.size() > limit)
        text.resize(limit);
}

// Leading spaces and tabs go, trailing ones along with CR and LF, so "  ls -l\r\n" becomes "ls
// -l"; whitespace inside the line is left for the parser.
std::string trimmed(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return std::string(s);
}

// Builds the tree every session starts with; put_directory and put_file create missing parents,
// and the machine's texts fill /etc and /proc.
void fill_file_system(ShellState& s) {
    const ShellMachine& m = *s.machine;
    VirtualFs& fs = s.fs;
    for (const char* dir :
         {"/bin",       "/boot", "/dev",     "/dev/shm", "/etc",     "/home",      "/lib",           "/lib64",
          "/media",     "/mnt",  "/opt",     "/proc",    "/root",    "/run",       "/sbin",          "/srv",
          "/sys",       "/tmp",  "/usr",     "/usr/bin", "/usr/lib", "/usr/local", "/usr/local/bin", "/usr/sbin",
          "/usr/share", "/var",  "/var/log", "/var/run", "/var/tmp", "/var/www"})
        fs.put_directory(dir);
    // put_directory keeps the mode of a directory that already exists, and the loop above already
    // made /tmp, so change_mode is what actually sets the sticky, world-writable mode.
    fs.put_directory("/tmp", 01777);
    (void)fs.change_mode("/tmp", 01777);
    (void)fs.change_mode("/var/tmp", 01777);
    (void)fs.change_mode("/root", 0700);
    fs.put_file("/etc/passwd", std::string(m.passwd));
    fs.put_file("/etc/group", std::string(m.group));
    fs.put_file("/etc/os-release", std::string(m.os_release));
    fs.put_file("/etc/issue", std::string(m.issue));
    fs.put_file("/etc/hostname", s.host + "\n");
    fs.put_file("/etc/hosts", "127.0.0.1\tlocalhost\n127.0.1.1\t" + s.host +
                                  "\n\n::1     localhost ip6-localhost ip6-loopback\nff02::1 ip6-allnodes\n"
                                  "ff02::2 ip6-allrouters\n");
    fs.put_file("/etc/shells", "# /etc/shells: valid login shells\n/bin/sh\n/bin/bash\n/usr/bin/bash\n/bin/dash\n"
                               "/usr/bin/dash\n");
    fs.put_file("/etc/resolv.conf", "nameserver 1.1.1.1\nnameserver 8.8.8.8\n");
    // The shadow file exists with a restricted mode but holds nothing.
    fs.put_file("/etc/shadow", "", 0640);
    fs.put_file("/proc/cpuinfo", std::string(m.cpuinfo), 0444);
    fs.put_file("/proc/meminfo", std::string(m.meminfo), 0444);
    fs.put_file("/proc/version", std::string(m.proc_version), 0444);
    fs.put_file("/proc/mounts", "/dev/vda1 / ext4 rw,relatime,errors=remount-ro 0 0\n", 0444);
    // Each program holds only the ELF magic bytes and is marked executable, so run_simple's mode
    // check passes and in_bin_directory maps it to the command table.
    for (const char* program : {"/bin/bash", "/bin/busybox", "/bin/cat", "/bin/chmod", "/bin/dash", "/bin/echo",
                                "/bin/ls", "/bin/mkdir", "/bin/ps", "/bin/rm", "/bin/sh", "/bin/uname", "/usr/bin/curl",
                                "/usr/bin/wget", "/usr/bin/id", "/usr/bin/free", "/usr/bin/nproc"})
        fs.put_file(program,
                    "\x7f"
                    "ELF",
                    0755);
    // For a non-root user, /home/<user> is not in the list above; it is created here as the parent
    // of these files, so its mode can be set only after these lines.
    fs.put_file(s.home + "/.bashrc", "# ~/.bashrc: executed by bash(1) for non-login shells.\n");
    fs.put_file(s.home + "/.profile", "# ~/.profile: executed by Bourne-compatible login shells.\n");
    (void)fs.change_mode(s.home, s.user == "root" ? 0700 : 0755);
}

// For example, name "foo" and text "command not found" give "-bash: foo: command not found\n".
std::string message(const std::string& name, std::string_view text) {
    return "-bash: " + name + ": " + std::string(text) + "\n";
}

// Runs one simple command whose words are expanded: the table's command, a file that
// exists (never run), or bash's refusal.
Output run_simple(ShellState& s, std::vector<std::string> args, std::string_view input, bool to_terminal, int depth) {
    // Leading NAME=value words set variables (for the rest of the session, simpler than
    // bash's one-command environment and the same for what bots do).
    std::size_t first = 0;
    std::string name, value;
    // Assignments are taken only while they lead: `A=1 ls B=2` sets A and passes "B=2" to ls as an
    // argument.
    while (first < args.size() && split_assignment(args[first], name, value)) {
        s.variables[name] = value;
        ++first;
    }
    // Dropping the assignments puts the command name at args[0]; a line of nothing but assignments
    // gives an empty Output.
    args.erase(args.begin(), args.begin() + static_cast<std::ptrdiff_t>(first));
    if (args.empty())
        return {};
    const std::string& word = args[0];
    // An empty first word, such as a quoted "" or an expansion kept by quotes, gets bash's answer
    // with status 127.
    if (word.empty())
        return {{}, message("", "command not found"), 127};
    CommandFn command = nullptr;
    // A word without a slash is looked up only in the command table, not along PATH. A word with a
    // slash is resolved against cwd and checked in this order: existence (127), directory (126),
    // any execute bit (126).
    if (word.find('/') == std::string::npos) {
        command = find_command(word);
        if (command == nullptr)
            return {{}, message(word, "command not found"), 127};
    } else {
        const std::string path = s.path(word);
        const VirtualFs::Node* node = s.fs.find(path);
        if (node == nullptr)
            return {{}, message(word, "No such file or directory"), 127};
        if (node->directory)
            return {{}, message(word, "Is a directory"), 126};
        if ((node->mode & 0111) == 0)
            return {{}, message(word, "Permission denied"), 126};
        // For example, "/usr/bin/../bin/ls" resolves to "/bin/ls", whose parent "/bin" is listed,
        // so the table's ls runs.
        if (in_bin_directory(parent_of(path)))
            command = find_command(base_name(path));
        if (command == nullptr)
            return {}; // a program of the session's own: nothing is ever run
    }
    // The command receives its name at index 0, the piped input, whether its output goes straight
    // to the terminal, and depth, so substitutions it starts stay bounded.
    Invocation call{s, std::move(args), input, to_terminal, depth};
    return command(call);
}

} // namespace

// A nonzero fixed_time overrides the clock, so 0 cannot serve as a fixed time; it means reading
// the real clock.
std::time_t ShellState::now() const {
    return fixed_time != 0 ? fixed_time : std::time(nullptr);
}

// URLs past DOWNLOAD_LIMIT are dropped without notice; repeated URLs are each kept.
void ShellState::add_download(std::string url) {
    if (urls.size() < DOWNLOAD_LIMIT)
        urls.push_back(std::move(url));
}

// Divides the seconds into whole days and a second of the day, rounding the days down so times
// before the epoch work: t = -1 gives days -1 and rest 86399, i.e. 23:59:59 on 1969-12-31.
std::tm utc_time(std::time_t t) {
    // Days from the civil calendar's epoch, as in H. Hinnant's date algorithms.
    long long seconds = static_cast<long long>(t);
    long long days = seconds / 86400;
    long long rest = seconds % 86400;
    if (rest < 0) {
        rest += 86400;
        --days;
    }
    std::tm parts{};
    parts.tm_hour = static_cast<int>(rest / 3600);
    parts.tm_min = static_cast<int>(rest / 60 % 60);
    parts.tm_sec = static_cast<int>(rest % 60);
    // days % 7 can be as low as -6 in C++, so adding 11 keeps the sum positive; days 0 gives 4
    // (Thursday, with Sunday as 0), days -1 gives 3.
    parts.tm_wday = static_cast<int>(((days % 7) + 11) % 7); // 1970-01-01 was a Thursday
    // Shifts the count so day 0 is 0000-03-01; starting the year in March puts the leap day at its
    // end.
    const long long z = days + 719468;
    // era is the 400-year cycle of 146097 days, rounded down for negative z; doe is the day within
    // it, 0 to 146096.
    const long long era = (z >= 0 ? z : z - 146096) / 146097;
    const long long doe = z - era * 146097;
    // Year of the era, 0 to 399, after removing the leap days; doy is then the day since March 1,
    // 0 to 365.
    const long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    const long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    // mp counts months from March, 0 to 11. For t = 0: z 719468, era 4, doe 135080, yoe 369, doy
    // 306, mp 10, day 1, month 1.
    const long long mp = (5 * doy + 2) / 153;
    const long long day = doy - (153 * mp + 2) / 5 + 1;
    const long long month = mp < 10 ? mp + 3 : mp - 9;
    // January and February belong to the next civil year: yoe 369 + 1600 + 1 gives 1970.
    const long long year = yoe + era * 400 + (month <= 2);
    parts.tm_year = static_cast<int>(year - 1900);
    parts.tm_mon = static_cast<int>(month - 1);
    parts.tm_mday = static_cast<int>(day);
    return parts;
}

// Only "%h" is replaced; a lone '%' or "%%" is copied unchanged, so "Welcome to %h" with host
// "srv" gives "Welcome to srv".
std::string with_host(std::string_view text, std::string_view host) {
    std::string out;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '%' && i + 1 < text.size() && text[i + 1] == 'h') {
            out += host;
            ++i;
        } else {
            out += text[i];
        }
    }
    return out;
}

ShellSession::ShellSession(const ShellMachine& machine, std::string host, std::string user, ShellLimits limits) {
    state.machine = &machine;
    state.host = std::move(host);
    state.user = std::move(user);
    state.limits = limits;
    // home must be set before fill_file_system, which creates the home directory's files and sets
    // its mode from the user.
    state.home = state.user == "root" ? "/root" : "/home/" + state.user;
    state.cwd = state.home;
    fill_file_system(state);
    state.variables = {
        {"HOME", state.home},
        {"USER", state.user},
        {"LOGNAME", state.user},
        {"SHELL", "/bin/bash"},
        {"PATH", state.user == "root" ? "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
                                      : "/usr/local/bin:/usr/bin:/bin:/usr/local/games:/usr/games"},
        {"TERM", "xterm"},
        {"LANG", "C.UTF-8"},
    };
}

std::string ShellSession::greeting() const {
    return with_host(state.machine->motd, state.host);
}

// For example, home /home/bob and cwd /home/bob/src show "~/src"; testing home + "/" keeps
// /home/bobby from being shortened.
std::string ShellSession::prompt() const {
    std::string where = state.cwd;
    if (where == state.home)
        where = "~";
    else if (where.starts_with(state.home + "/"))
        where = "~" + where.substr(state.home.size());
    return state.user + "@" + state.host + ":" + where + (state.user == "root" ? "# " : "$ ");
}

std::string ShellSession::run(std::string_view line) {
    // Once the session has ended, every further line gives nothing and is not recorded.
    if (state.ended)
        return {};
    // The line is cut to COMMAND_LINE_LIMIT before trimming; a line that trims to nothing is
    // neither recorded nor counted.
    const std::string text = trimmed(line.substr(0, std::min(line.size(), COMMAND_LINE_LIMIT)));
    if (text.empty())
        return {};
    state.typed.push_back(text);
    std::string out = run_command_line(state, text, 0);
    cap(out, state.limits.output_bytes);
    // The line that reaches the cap still runs and gives its output; only lines after it are
    // refused.
    if (state.typed.size() >= state.limits.commands)
        state.ended = true;
    return out;
}

std::string run_command_line(ShellState& s, std::string_view line, int depth) {
    const ParsedLine parsed = parse_command_line(line);
    // A syntax error sets status 2, as bash does, and runs no part of the line.
    if (!parsed.syntax_error.empty()) {
        s.status = 2;
        return "-bash: syntax error near unexpected token `" + parsed.syntax_error + "'\n";
    }
    const std::size_t limit = s.limits.output_bytes;
    Expansion expansion;
    // Special parameters: `$?` is the last status, `$$` a fixed process number, PWD follows cwd
    // rather than the variable map, `$0` is "-bash"; unset names expand to "".
    expansion.variable = [&s](std::string_view name) -> std::string {
        if (name == "?")
            return std::to_string(s.status);
        if (name == "$")
            return "1187";
        if (name == "PWD")
            return s.cwd;
        if (name == "0")
            return "-bash";
        const auto it = s.variables.find(std::string(name));
        return it == s.variables.end() ? std::string() : it->second;
    };
    // At SUBSTITUTION_DEPTH a `$(...)` expands to "" without running. Below it, the inner line
    // runs on the same state, so its status and assignments stay.
    expansion.substitute = [&s, depth](std::string_view command) -> std::string {
        if (depth >= SUBSTITUTION_DEPTH)
            return {};
        return run_command_line(s, command, depth + 1);
    };

    std::string terminal;
    for (const ChainItem& item : parsed.items) {
        // Stops before the next chain item once `exit` ran or the collected output already reached
        // the cap.
        if (s.ended || terminal.size() >= limit)
            break;
        // A skipped item leaves status untouched, so in `false && a || b` the failure skips a and
        // still makes b run.
        if ((item.link == Link::on_success && s.status != 0) || (item.link == Link::on_failure && s.status == 0))
            continue;
        std::string piped;
        const auto& commands = item.pipeline.commands;
        for (std::size_t i = 0; i < commands.size(); ++i) {
            const SimpleCommand& command = commands[i];
            std::vector<std::string> args;
            for (const auto& word : command.words) {
                std::string expanded = expand_word(word, expansion, limit);
                // An unquoted expansion that came out empty is no word at all, as in bash.
                if (expanded.empty() && word.find_first_of("'\"") == std::string::npos &&
                    word.find('$') != std::string::npos)
                    continue;
                args.push_back(std::move(expanded));
            }
            // The previous command's output becomes this one's input; piped is cleared so a
            // command skipped for a bad redirect leaves the next one with empty input.
            std::string input = std::move(piped);
            piped.clear();
            bool to_file = false;
            std::string redirect_error;
            for (const Redirect& r : command.redirects) {
                // `< file` replaces the piped input; the target is expanded again only to name it
                // in the error.
                if (r.fd == 0 && !r.to_stdout) {
                    const std::string path = s.path(expand_word(r.target, expansion, 4096));
                    const VirtualFs::Node* node = s.fs.find(path);
                    if (node == nullptr || node->directory)
                        redirect_error = message(expand_word(r.target, expansion, 4096),
                                                 node ? "Is a directory" : "No such file or directory");
                    else
                        input = node->content;
                } else if (r.fd == 1 && !r.to_stdout) {
                    // A `> file` makes the command see to_terminal as false, as a program writing
                    // to a file would.
                    to_file = true;
                }
            }
            // A failed input redirect skips the command with status 1; the rest of the pipeline
            // still runs.
            if (!redirect_error.empty()) {
                terminal += redirect_error;
                s.status = 1;
                continue;
            }
            const bool last = i + 1 == commands.size();
            // Only the last command of a pipeline without stdout redirected is told it writes to
            // the terminal.
            Output result = run_simple(s, std::move(args), input, last && !to_file, depth);
            cap(result.out, limit);
            cap(result.err, limit);
            // Where each stream goes, taken in the redirections' order: `> f 2>&1` sends both
            // to f, `2>&1 > f` only the output, `2>/dev/null` drops the errors.
            struct Target {
                std::string path; // empty: the terminal (or the next command of the pipe)
                bool append = false;
            };
            Target out_to, err_to;
            for (const Redirect& r : command.redirects) {
                if (r.fd != 1 && r.fd != 2)
                    continue;
                // A `2>&1` copies the stdout target as it stands at that point, so later changes
                // to stdout do not follow it.
                Target& t = r.fd == 2 ? err_to : out_to;
                if (r.to_stdout)
                    t = out_to;
                else
                    t = Target{expand_word(r.target, expansion, 4096), r.append};
            }
            // Moves a stream into its file and empties it; with both, stderr is appended after
            // stdout in that one write. A write error is added to stderr and sets status 1.
            auto deliver = [&](const Target& t, std::string& stream, bool both) {
                if (t.path.empty())
                    return;
                std::string bytes = std::move(stream);
                stream.clear();
                if (both) {
                    bytes += result.err;
                    result.err.clear();
                }
                const std::string error = s.fs.write(s.path(t.path), bytes, t.append);
                if (!error.empty()) {
                    result.err += message(t.path, error);
                    result.status = 1;
                }
            };
            // When both streams name the same path, as after `> f 2>&1`, one write holds both, so
            // the stderr write cannot truncate what the stdout write put there.
            const bool together = !out_to.path.empty() && out_to.path == err_to.path;
            deliver(out_to, result.out, together);
            if (!together)
                deliver(err_to, result.err, false);
            // Error text reaches the terminal from every command of a pipe, not just the last; the
            // status kept is that of the last command run.
            terminal += result.err;
            s.status = result.status;
            if (last)
                terminal += result.out;
            else
                piped = std::move(result.out);
            if (s.ended)
                break;
        }
    }
    // The chain's items each add text, so the whole is capped again.
    cap(terminal, limit);
    return terminal;
}

} // namespace vantrel::decoys::shell
