// What the machine says of itself and the session (uname, id, ps, w, ...), the text
// commands (echo, printf) and the shell's own (exit, export, sh, which).
#include "decoys/shell/command_set.h"

#include "decoys/shell/command_helpers.h"
#include "decoys/shell/command_line.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>

namespace vantrel::decoys::shell {

using namespace tools;

Output cmd_true(Invocation&) {
    return {};
}

Output cmd_false(Invocation&) {
    return {{}, {}, 1};
}

Output cmd_exit(Invocation& call) {
    // Setting ended marks the session as over; the "logout" text is ordinary output with status 0.
    call.state.ended = true;
    return {"logout\n", {}, 0};
}

Output cmd_uname(Invocation& call) {
    const ShellMachine& m = *call.state.machine;
    const Arguments a = split(call.args);
    if (a.has('a'))
        return {"Linux " + call.state.host + " " + std::string(m.kernel_release) + " " + std::string(m.kernel_version) +
                    " " + std::string(m.machine) + " GNU/Linux\n",
                {},
                0};
    std::vector<std::string> parts;
    // With no flags at all, only "Linux" is printed, as uname does.
    if (a.has('s') || a.flags.empty())
        parts.emplace_back("Linux");
    if (a.has('n'))
        parts.push_back(call.state.host);
    if (a.has('r'))
        parts.emplace_back(m.kernel_release);
    if (a.has('v'))
        parts.emplace_back(m.kernel_version);
    // -m, -p and -i all print the same machine field.
    if (a.has('m') || a.has('p') || a.has('i'))
        parts.emplace_back(m.machine);
    if (a.has('o'))
        parts.emplace_back("GNU/Linux");
    std::string out;
    // Parts are joined in a fixed order, not the order typed: `uname -r -s` prints "Linux" before
    // the release.
    for (const auto& p : parts)
        out += (out.empty() ? "" : " ") + p;
    return {out + "\n", {}, 0};
}

namespace {

std::string uid_text(const ShellState& s) {
    // Only the user named root gets uid 0; every other name gets 1000.
    return s.user == "root" ? "0" : "1000";
}

} // namespace

Output cmd_id(Invocation& call) {
    const std::string& u = call.state.user;
    const std::string id = uid_text(call.state);
    if (u == "root")
        return {"uid=0(root) gid=0(root) groups=0(root)\n", {}, 0};
    // Non-root users are also shown in groups 27(sudo) and 100(users).
    return {"uid=" + id + "(" + u + ") gid=" + id + "(" + u + ") groups=" + id + "(" + u + "),27(sudo),100(users)\n",
            {},
            0};
}

Output cmd_whoami(Invocation& call) {
    return {call.state.user + "\n", {}, 0};
}

Output cmd_hostname(Invocation& call) {
    return {call.state.host + "\n", {}, 0};
}

Output cmd_echo(Invocation& call) {
    bool newline = true, escapes = false;
    std::size_t i = 1;
    for (; i < call.args.size(); ++i) {
        const std::string& arg = call.args[i];
        // Option words are only those made solely of n, e and E after the dash. "-" or "-x" ends
        // option parsing and is printed as text.
        if (arg.size() < 2 || arg[0] != '-' || arg.find_first_not_of("neE", 1) != std::string::npos)
            break;
        for (const char c : arg.substr(1)) {
            if (c == 'n')
                newline = false;
            else
                escapes = c == 'e';
        }
    }
    std::string out;
    bool stop = false;
    for (std::size_t first = i; i < call.args.size() && !stop; ++i) {
        if (i > first)
            out += ' ';
        // unescape may set stop, which ends the output at that point, skipping later arguments and
        // the trailing newline.
        out += escapes ? unescape(call.args[i], stop) : call.args[i];
    }
    if (newline && !stop)
        out += '\n';
    return {out, {}, 0};
}

// printf FORMAT [ARG...]: the escapes echo -e knows (and \NNN octal), %s %b %c %d %i %u %x %o
// and %%; the format is used again while arguments are left, as bash does.
Output cmd_printf(Invocation& call) {
    if (call.args.size() < 2)
        return {{}, "printf: usage: printf [-v var] format [arguments]\n", 2};
    const std::string& format = call.args[1];
    std::size_t next = 2;
    std::string out;
    bool stop = false;
    // The format is reapplied while it keeps consuming arguments, capped at 256 rounds. `printf
    // '%s\n' a b c` runs three rounds.
    for (int round = 0; round < 256 && !stop; ++round) {
        bool used = false;
        std::string literal;
        auto flush = [&] {
            out += unescape(literal, stop);
            literal.clear();
        };
        for (std::size_t i = 0; i < format.size() && !stop; ++i) {
            // A backslash before a digit 1 to 7 gets a 0 inserted, so the shared unescape reads
            // \101 as the octal escape \0101.
            if (format[i] == '\\' && i + 1 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '7') {
                literal += "\\0"; // \NNN is octal in a format, as \0NNN is for echo
                continue;
            }
            // A '%' as the last character of the format is kept as literal text.
            if (format[i] != '%' || i + 1 >= format.size()) {
                literal += format[i];
                continue;
            }
            // Pending literal text is unescaped and appended before each conversion, which keeps
            // the output in order.
            flush();
            // Flags and width are read and left out: bots print bytes, not tables.
            std::size_t j = i + 1;
            while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos)
                ++j;
            // A format that ends inside flags or width, such as "%5", ends this round's scan.
            if (j >= format.size())
                break;
            const char conversion = format[j];
            i = j;
            if (conversion == '%') {
                out += '%';
                continue;
            }
            // Missing arguments read as empty strings: %s prints nothing and %d prints 0.
            const std::string arg = next < call.args.size() ? call.args[next++] : std::string();
            used = true;
            switch (conversion) {
            case 's':
                out += arg;
                break;
            case 'b':
                out += unescape(arg, stop);
                break;
            case 'c':
                out += arg.substr(0, 1);
                break;
            case 'd':
            case 'i':
            case 'u':
            case 'x':
            case 'o': {
                long long value = 0;
                try {
                    // Base 0 accepts hex and octal prefixes: "0x10" gives 16 and "010" gives 8.
                    // Non-numbers return the output so far with status 1.
                    value = arg.empty() ? 0 : std::stoll(arg, nullptr, 0);
                } catch (...) {
                    return {out, "-bash: printf: " + arg + ": invalid number\n", 1};
                }
                char number[32];
                // d, i and u share signed decimal output; x and o print the value's bits in hex or
                // octal.
                std::snprintf(number, sizeof number,
                              conversion == 'x'   ? "%llx"
                              : conversion == 'o' ? "%llo"
                                                  : "%lld",
                              value);
                out += number;
                break;
            }
            default:
                return {out, std::string("-bash: printf: `") + conversion + "': invalid format character\n", 1};
            }
        }
        flush();
        // Printing stops after a round that used no argument, so formats without conversions print
        // once. It also stops once every argument is consumed.
        if (!used || next >= call.args.size())
            break;
    }
    return {out, {}, 0};
}

Output cmd_export(Invocation& call) {
    ShellState& s = call.state;
    Output o;
    // With no argument, or only -p, every variable is listed in declare -x form, in the map's
    // iteration order.
    if (call.args.size() == 1 || (call.args.size() == 2 && call.args[1] == "-p")) {
        for (const auto& [name, value] : s.variables)
            o.out += "declare -x " + name + "=\"" + value + "\"\n";
        return o;
    }
    for (std::size_t i = 1; i < call.args.size(); ++i) {
        std::string name, value;
        if (split_assignment(call.args[i], name, value))
            s.variables[name] = value;
        else if (call.args[i][0] == '-' || call.args[i].find_first_of(" !@#%^&*()") != std::string::npos) {
            o.err += "-bash: export: `" + call.args[i] + "': not a valid identifier\n";
            o.status = 1;
        }
    }
    return o;
}

Output cmd_ps(Invocation& call) {
    const Arguments a = split(call.args);
    // -e, -A, or a BSD-style operand containing a or x (such as "aux") selects the full process
    // list.
    const bool everything =
        a.has('e') || a.has('A') || std::any_of(a.operands.begin(), a.operands.end(), [](const std::string& o) {
            return o.find_first_of("ax") != std::string::npos;
        });
    return {std::string(everything ? call.state.machine->ps_all : call.state.machine->ps), {}, 0};
}

Output cmd_free(Invocation& call) {
    const Arguments a = split(call.args);
    const ShellMachine& m = *call.state.machine;
    // -h takes precedence over -m when both are given.
    return {std::string(a.has('h') ? m.free_human : a.has('m') ? m.free_mega : m.free), {}, 0};
}

namespace {

std::string uptime_line(const ShellState& s) {
    // Only the time of day comes from the session clock; the uptime, user count and load figures
    // are fixed.
    return " " + clock_text(s.now(), "%H:%M:%S") + " up 41 days,  3:12,  1 user,  load average: 0.00, 0.02, 0.00\n";
}

} // namespace

Output cmd_uptime(Invocation& call) {
    return {uptime_line(call.state), {}, 0};
}

Output cmd_w(Invocation& call) {
    const ShellState& s = call.state;
    char row[160];
    // %-8.8s and %-16.16s both pad and truncate the user and peer, keeping the columns aligned
    // under the header.
    std::snprintf(row, sizeof row, "%-8.8s pts/0    %-16.16s %s    0.00s  0.02s  0.00s w\n", s.user.c_str(),
                  s.peer.c_str(), clock_text(s.now(), "%H:%M").c_str());
    return {uptime_line(s) + "USER     TTY      FROM             LOGIN@   IDLE   JCPU   PCPU WHAT\n" + row, {}, 0};
}

Output cmd_nproc(Invocation& call) {
    return {std::to_string(call.state.machine->processors) + "\n", {}, 0};
}

Output cmd_history(Invocation& call) {
    Output o;
    std::size_t n = 0;
    for (const auto& line : call.state.typed) {
        char number[16];
        // Numbering starts at 1, right-aligned in five columns followed by two spaces: "    1
        // ls".
        std::snprintf(number, sizeof number, "%5zu  ", ++n);
        o.out += number + line + "\n";
    }
    return o;
}

Output cmd_enable(Invocation&) {
    static const char* BUILTINS[] = {
        ".",      ":",     "[",     "alias",  "bg",     "bind",   "break", "builtin", "cd",    "command", "echo",
        "enable", "eval",  "exec",  "exit",   "export", "false",  "fg",    "hash",    "help",  "history", "jobs",
        "kill",   "let",   "local", "logout", "printf", "pwd",    "read",  "return",  "set",   "shift",   "source",
        "test",   "times", "trap",  "true",   "type",   "ulimit", "umask", "unalias", "unset", "wait"};
    Output o;
    for (const char* name : BUILTINS)
        o.out += std::string("enable ") + name + "\n";
    return o;
}

// sh and bash: `sh -c 'cmd'` runs the command; a script is read, never run.
Output cmd_sh(Invocation& call) {
    // `-c` runs the string through the command-line runner one level deeper. The printed text is
    // whatever the runner returns, and the status is the session's status after it ran.
    if (call.args.size() >= 3 && call.args[1] == "-c")
        return {run_command_line(call.state, call.args[2], call.depth + 1), {}, call.state.status};
    // A script path is only checked for existence. An existing script, or any option other than
    // -c, returns empty success.
    if (call.args.size() >= 2 && call.args[1][0] != '-') {
        const std::string& script = call.args[1];
        if (call.state.fs.find(call.state.path(script)) == nullptr) {
            // The error wording depends on the base name of args[0], so "/bin/bash" gets the bash
            // message.
            if (base_name(call.args[0]) == "bash")
                return {{}, "bash: " + script + ": No such file or directory\n", 127};
            return {{}, "sh: 0: cannot open " + script + ": No such file\n", 2};
        }
    }
    return {};
}

Output cmd_which(Invocation& call) {
    Output o;
    o.status = 1;
    for (std::size_t i = 1; i < call.args.size(); ++i) {
        // which prints a /usr/bin path for any name in the command table, builtins such as cd
        // included. Status is 0 if at least one name was found.
        if (find_command(call.args[i]) == nullptr)
            continue;
        o.out += "/usr/bin/" + call.args[i] + "\n";
        o.status = 0;
    }
    return o;
}

Output cmd_clear(Invocation&) {
    // ANSI sequences that move the cursor home, clear the screen and clear the scrollback.
    return {"\x1b[H\x1b[2J\x1b[3J", {}, 0};
}

} // namespace vantrel::decoys::shell
