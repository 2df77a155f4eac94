#include "decoys/shell/commands.h"

#include "decoys/shell/command_line.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <cstdio>
#include <ctime>
#include <set>

namespace vantrel::decoys::shell {

namespace {

std::string clock_text(std::time_t t, const char* format) {
    const std::tm parts = utc_time(t);
    char text[64];
    const std::size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

// Splits `-abc` style options from operands; `--` ends the options.
struct Arguments {
    std::string flags; // every single-letter option given
    std::vector<std::string> operands;
    bool has(char c) const { return flags.find(c) != std::string::npos; }
};

Arguments split(const std::vector<std::string>& args) {
    Arguments a;
    bool options = true;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (options && arg == "--") {
            options = false;
        } else if (options && arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            a.flags += arg.substr(1);
        } else if (options && arg.starts_with("--")) {
            continue; // long options change nothing we show
        } else {
            a.operands.push_back(arg);
        }
    }
    return a;
}

std::string mode_text(const VirtualFs::Node& node) {
    std::string text = node.directory ? "d" : "-";
    const char* letters = "rwxrwxrwx";
    for (int bit = 8; bit >= 0; --bit)
        text += (node.mode >> bit) & 1 ? letters[8 - bit] : '-';
    if (node.mode & 01000)
        text[9] = (node.mode & 1) ? 't' : 'T';
    return text;
}

std::vector<std::string> lines_of(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t end = std::min(text.find('\n', i), text.size());
        lines.emplace_back(text.substr(i, end - i));
        i = end + 1;
    }
    return lines;
}

// The text of each operand (or the input when there is none), as cat reads them.
struct Read {
    std::vector<std::pair<std::string, std::string>> texts; // name, bytes
    std::string err;
};

Read read_operands(Invocation& call, const std::vector<std::string>& operands, const std::string& tool) {
    Read r;
    if (operands.empty()) {
        r.texts.emplace_back("", std::string(call.input));
        return r;
    }
    for (const auto& name : operands) {
        if (name == "-") {
            r.texts.emplace_back(name, std::string(call.input));
            continue;
        }
        const VirtualFs::Node* node = call.state.fs.find(call.state.path(name));
        if (node == nullptr)
            r.err += tool + ": " + name + ": No such file or directory\n";
        else if (node->directory)
            r.err += tool + ": " + name + ": Is a directory\n";
        else
            r.texts.emplace_back(name, node->content);
    }
    return r;
}

Output cmd_true(Invocation&) {
    return {};
}

Output cmd_false(Invocation&) {
    return {{}, {}, 1};
}

Output cmd_exit(Invocation& call) {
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
    if (a.has('s') || a.flags.empty())
        parts.emplace_back("Linux");
    if (a.has('n'))
        parts.push_back(call.state.host);
    if (a.has('r'))
        parts.emplace_back(m.kernel_release);
    if (a.has('v'))
        parts.emplace_back(m.kernel_version);
    if (a.has('m') || a.has('p') || a.has('i'))
        parts.emplace_back(m.machine);
    if (a.has('o'))
        parts.emplace_back("GNU/Linux");
    std::string out;
    for (const auto& p : parts)
        out += (out.empty() ? "" : " ") + p;
    return {out + "\n", {}, 0};
}

std::string uid_text(const ShellState& s) {
    return s.user == "root" ? "0" : "1000";
}

Output cmd_id(Invocation& call) {
    const std::string& u = call.state.user;
    const std::string id = uid_text(call.state);
    if (u == "root")
        return {"uid=0(root) gid=0(root) groups=0(root)\n", {}, 0};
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

Output cmd_pwd(Invocation& call) {
    return {call.state.cwd + "\n", {}, 0};
}

Output cmd_cd(Invocation& call) {
    ShellState& s = call.state;
    std::string target = call.args.size() > 1 ? call.args[1] : s.home;
    if (target == "-") {
        const auto it = s.variables.find("OLDPWD");
        if (it == s.variables.end())
            return {{}, "-bash: cd: OLDPWD not set\n", 1};
        target = it->second;
    }
    if (call.args.size() > 2)
        return {{}, "-bash: cd: too many arguments\n", 1};
    const std::string path = s.path(target);
    const VirtualFs::Node* node = s.fs.find(path);
    if (node == nullptr)
        return {{}, "-bash: cd: " + target + ": No such file or directory\n", 1};
    if (!node->directory)
        return {{}, "-bash: cd: " + target + ": Not a directory\n", 1};
    s.variables["OLDPWD"] = s.cwd;
    s.cwd = path;
    return {};
}

Output cmd_ls(Invocation& call) {
    ShellState& s = call.state;
    const Arguments a = split(call.args);
    const bool all = a.has('a'), long_form = a.has('l'), one = a.has('1') || !call.to_terminal;
    std::vector<std::string> operands = a.operands;
    if (operands.empty())
        operands.emplace_back(".");
    Output o;
    auto entry = [&](const std::string& name, const VirtualFs::Node& node) {
        if (!long_form)
            return name;
        const std::size_t size = node.directory ? 4096 : node.size_shown;
        char sizes[32];
        std::snprintf(sizes, sizeof sizes, "%5zu", size);
        return mode_text(node) + " " + (node.directory ? "2" : "1") + " root root " + sizes + " Jan  8 10:02 " + name;
    };
    auto show = [&](std::vector<std::string> names) {
        if (names.empty())
            return;
        if (long_form) {
            o.out += "total " + std::to_string(4 * names.size()) + "\n";
            for (const auto& n : names)
                o.out += n + "\n";
        } else if (one) {
            for (const auto& n : names)
                o.out += n + "\n";
        } else {
            std::string line;
            for (const auto& n : names)
                line += (line.empty() ? "" : "  ") + n;
            o.out += line + "\n";
        }
    };
    for (const auto& operand : operands) {
        const std::string path = s.path(operand);
        const VirtualFs::Node* node = s.fs.find(path);
        if (node == nullptr) {
            o.err += "ls: cannot access '" + operand + "': No such file or directory\n";
            o.status = 2;
            continue;
        }
        if (!node->directory) {
            show({entry(operand, *node)});
            continue;
        }
        if (operands.size() > 1)
            o.out += operand + ":\n";
        std::vector<std::string> names;
        if (all) {
            names.push_back(entry(".", *node));
            names.push_back(entry("..", *node));
        }
        for (const auto& name : s.fs.list(path)) {
            if (!all && name[0] == '.')
                continue;
            const std::string child = path == "/" ? "/" + name : path + "/" + name;
            names.push_back(entry(name, *s.fs.find(child)));
        }
        show(std::move(names));
    }
    return o;
}

Output cmd_cat(Invocation& call) {
    const Arguments a = split(call.args);
    Read r = read_operands(call, a.operands, "cat");
    Output o;
    for (auto& [name, text] : r.texts)
        o.out += text;
    o.err = std::move(r.err);
    o.status = o.err.empty() ? 0 : 1;
    return o;
}

// echo's backslash escapes (-e): \\ \a \b \c \e \f \n \r \t \v \0nnn \xHH.
std::string unescape(std::string_view s, bool& stop) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (s[i] != '\\' || i + 1 >= s.size()) {
            out += s[i];
            continue;
        }
        const char c = s[++i];
        auto digits = [&](int base, std::size_t most) {
            int value = 0;
            std::size_t n = 0;
            while (n < most && i + 1 < s.size()) {
                const char d = s[i + 1];
                int v = -1;
                if (d >= '0' && d <= '9')
                    v = d - '0';
                else if (base == 16 && d >= 'a' && d <= 'f')
                    v = d - 'a' + 10;
                else if (base == 16 && d >= 'A' && d <= 'F')
                    v = d - 'A' + 10;
                if (v < 0 || v >= base)
                    break;
                value = value * base + v;
                ++i;
                ++n;
            }
            return std::make_pair(value, n);
        };
        switch (c) {
        case '\\':
            out += '\\';
            break;
        case 'a':
            out += '\a';
            break;
        case 'b':
            out += '\b';
            break;
        case 'c':
            stop = true;
            return out;
        case 'e':
            out += '\x1b';
            break;
        case 'f':
            out += '\f';
            break;
        case 'n':
            out += '\n';
            break;
        case 'r':
            out += '\r';
            break;
        case 't':
            out += '\t';
            break;
        case 'v':
            out += '\v';
            break;
        case '0':
            out += static_cast<char>(digits(8, 3).first & 0xff);
            break;
        case 'x': {
            const auto [value, n] = digits(16, 2);
            if (n == 0)
                out += "\\x";
            else
                out += static_cast<char>(value);
            break;
        }
        default:
            out += '\\';
            out += c;
        }
    }
    return out;
}

Output cmd_echo(Invocation& call) {
    bool newline = true, escapes = false;
    std::size_t i = 1;
    for (; i < call.args.size(); ++i) {
        const std::string& arg = call.args[i];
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
    for (int round = 0; round < 256 && !stop; ++round) {
        bool used = false;
        std::string literal;
        auto flush = [&] {
            out += unescape(literal, stop);
            literal.clear();
        };
        for (std::size_t i = 0; i < format.size() && !stop; ++i) {
            if (format[i] == '\\' && i + 1 < format.size() && format[i + 1] >= '1' && format[i + 1] <= '7') {
                literal += "\\0"; // \NNN is octal in a format, as \0NNN is for echo
                continue;
            }
            if (format[i] != '%' || i + 1 >= format.size()) {
                literal += format[i];
                continue;
            }
            flush();
            // Flags and width are read and left out: bots print bytes, not tables.
            std::size_t j = i + 1;
            while (j < format.size() && std::string_view("-+ #0123456789.").find(format[j]) != std::string_view::npos)
                ++j;
            if (j >= format.size())
                break;
            const char conversion = format[j];
            i = j;
            if (conversion == '%') {
                out += '%';
                continue;
            }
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
                    value = arg.empty() ? 0 : std::stoll(arg, nullptr, 0);
                } catch (...) {
                    return {out, "-bash: printf: " + arg + ": invalid number\n", 1};
                }
                char number[32];
                std::snprintf(number, sizeof number, conversion == 'x' ? "%llx" : conversion == 'o' ? "%llo" : "%lld",
                              value);
                out += number;
                break;
            }
            default:
                return {out, std::string("-bash: printf: `") + conversion + "': invalid format character\n", 1};
            }
        }
        flush();
        if (!used || next >= call.args.size())
            break;
    }
    return {out, {}, 0};
}

Output cmd_export(Invocation& call) {
    ShellState& s = call.state;
    Output o;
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
    const bool everything =
        a.has('e') || a.has('A') || std::any_of(a.operands.begin(), a.operands.end(), [](const std::string& o) {
            return o.find_first_of("ax") != std::string::npos;
        });
    return {std::string(everything ? call.state.machine->ps_all : call.state.machine->ps), {}, 0};
}

Output cmd_free(Invocation& call) {
    const Arguments a = split(call.args);
    const ShellMachine& m = *call.state.machine;
    return {std::string(a.has('h') ? m.free_human : a.has('m') ? m.free_mega : m.free), {}, 0};
}

std::string uptime_line(const ShellState& s) {
    return " " + clock_text(s.now(), "%H:%M:%S") + " up 41 days,  3:12,  1 user,  load average: 0.00, 0.02, 0.00\n";
}

Output cmd_uptime(Invocation& call) {
    return {uptime_line(call.state), {}, 0};
}

Output cmd_w(Invocation& call) {
    const ShellState& s = call.state;
    char row[160];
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
        std::snprintf(number, sizeof number, "%5zu  ", ++n);
        o.out += number + line + "\n";
    }
    return o;
}

// An octal mode, or a symbolic one such as +x, u+rwx, a-w, applied to `mode`.
bool apply_mode(std::string_view mode_text, unsigned& mode) {
    if (!mode_text.empty() && mode_text.find_first_not_of("01234567") == std::string_view::npos) {
        mode = static_cast<unsigned>(std::stoul(std::string(mode_text.substr(0, 6)), nullptr, 8)) & 07777;
        return true;
    }
    for (std::size_t start = 0; start <= mode_text.size();) {
        const std::size_t end = std::min(mode_text.find(',', start), mode_text.size());
        const std::string_view clause = mode_text.substr(start, end - start);
        std::size_t i = 0;
        unsigned who = 0;
        for (; i < clause.size() && std::string_view("ugoa").find(clause[i]) != std::string_view::npos; ++i)
            who |= clause[i] == 'u' ? 0700 : clause[i] == 'g' ? 070 : clause[i] == 'o' ? 07 : 0777;
        if (who == 0)
            who = 0777;
        if (i >= clause.size() || std::string_view("+-=").find(clause[i]) == std::string_view::npos)
            return false;
        const char op = clause[i++];
        unsigned bits = 0;
        for (; i < clause.size(); ++i) {
            if (clause[i] == 'r')
                bits |= 0444;
            else if (clause[i] == 'w')
                bits |= 0222;
            else if (clause[i] == 'x')
                bits |= 0111;
            else if (clause[i] != 's' && clause[i] != 't' && clause[i] != 'X')
                return false;
        }
        bits &= who;
        if (op == '+')
            mode |= bits;
        else if (op == '-')
            mode &= ~bits;
        else
            mode = (mode & ~who) | bits;
        start = end + 1;
    }
    return true;
}

Output cmd_chmod(Invocation& call) {
    std::vector<std::string> words(call.args.begin() + 1, call.args.end());
    std::erase_if(words, [](const std::string& w) { return w == "-R" || w == "-f" || w == "-v"; });
    if (words.empty())
        return {{}, "chmod: missing operand\nTry 'chmod --help' for more information.\n", 1};
    if (words.size() == 1)
        return {{}, "chmod: missing operand after '" + words[0] + "'\nTry 'chmod --help' for more information.\n", 1};
    Output o;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string path = call.state.path(words[i]);
        const VirtualFs::Node* node = call.state.fs.find(path);
        unsigned mode = node ? node->mode : 0;
        if (!apply_mode(words[0], mode))
            return {{}, "chmod: invalid mode: '" + words[0] + "'\nTry 'chmod --help' for more information.\n", 1};
        if (node == nullptr) {
            o.err += "chmod: cannot access '" + words[i] + "': No such file or directory\n";
            o.status = 1;
            continue;
        }
        (void)call.state.fs.change_mode(path, mode);
    }
    return o;
}

Output cmd_rm(Invocation& call) {
    const Arguments a = split(call.args);
    const bool force = a.has('f'), recursive = a.has('r') || a.has('R');
    if (a.operands.empty() && !force)
        return {{}, "rm: missing operand\nTry 'rm --help' for more information.\n", 1};
    Output o;
    for (const auto& operand : a.operands) {
        const std::string error = call.state.fs.remove(call.state.path(operand), recursive);
        if (error.empty() || (force && error == "No such file or directory"))
            continue;
        o.err += "rm: cannot remove '" + operand + "': " + error + "\n";
        o.status = 1;
    }
    return o;
}

Output cmd_mkdir(Invocation& call) {
    const Arguments a = split(call.args);
    if (a.operands.empty())
        return {{}, "mkdir: missing operand\nTry 'mkdir --help' for more information.\n", 1};
    Output o;
    for (const auto& operand : a.operands) {
        const std::string error = call.state.fs.make_directory(call.state.path(operand), a.has('p'));
        if (error.empty())
            continue;
        o.err += "mkdir: cannot create directory \u2018" + operand + "\u2019: " + error + "\n";
        o.status = 1;
    }
    return o;
}

Output cmd_touch(Invocation& call) {
    const Arguments a = split(call.args);
    Output o;
    for (const auto& operand : a.operands) {
        const std::string path = call.state.path(operand);
        if (call.state.fs.find(path) != nullptr)
            continue;
        if (const std::string error = call.state.fs.write(path, {}, true); !error.empty()) {
            o.err += "touch: cannot touch '" + operand + "': " + error + "\n";
            o.status = 1;
        }
    }
    return o;
}

Output copy_or_move(Invocation& call, const char* tool, bool move) {
    const Arguments a = split(call.args);
    if (a.operands.size() < 2)
        return {{}, std::string(tool) + ": missing file operand\n", 1};
    ShellState& s = call.state;
    const std::string from = s.path(a.operands[0]);
    const VirtualFs::Node* node = s.fs.find(from);
    if (node == nullptr)
        return {{}, std::string(tool) + ": cannot stat '" + a.operands[0] + "': No such file or directory\n", 1};
    if (node->directory)
        return {{}, std::string(tool) + ": -r not specified; omitting directory '" + a.operands[0] + "'\n", 1};
    std::string to = s.path(a.operands[1]);
    if (s.fs.is_directory(to))
        to = to == "/" ? "/" + base_name(from) : to + "/" + base_name(from);
    const std::string content = node->content;
    const unsigned mode = node->mode;
    if (const std::string error = s.fs.write(to, content, false); !error.empty())
        return {{}, std::string(tool) + ": cannot create regular file '" + a.operands[1] + "': " + error + "\n", 1};
    (void)s.fs.change_mode(to, mode);
    if (move && to != from)
        (void)s.fs.remove(from, false);
    return {};
}

Output cmd_cp(Invocation& call) {
    return copy_or_move(call, "cp", false);
}

Output cmd_mv(Invocation& call) {
    return copy_or_move(call, "mv", true);
}

Output cmd_grep(Invocation& call) {
    std::string flags;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < call.args.size(); ++i) {
        const std::string& arg = call.args[i];
        if (arg.size() > 1 && arg[0] == '-' && operands.empty())
            flags += arg.substr(1);
        else
            operands.push_back(arg);
    }
    if (operands.empty())
        return {{}, "Usage: grep [OPTION]... PATTERNS [FILE]...\nTry 'grep --help' for more information.\n", 2};
    const bool ignore_case = flags.find('i') != std::string::npos, invert = flags.find('v') != std::string::npos,
               count = flags.find('c') != std::string::npos;
    auto lower = [](std::string t) {
        std::transform(t.begin(), t.end(), t.begin(),
                       [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
        return t;
    };
    const std::string pattern = ignore_case ? lower(operands[0]) : operands[0];
    operands.erase(operands.begin());
    Read r = read_operands(call, operands, "grep");
    Output o;
    o.err = std::move(r.err);
    std::size_t matched_total = 0;
    for (const auto& [name, text] : r.texts) {
        std::size_t matched = 0;
        for (const auto& line : lines_of(text)) {
            const bool hit = (ignore_case ? lower(line) : line).find(pattern) != std::string::npos;
            if (hit == invert)
                continue;
            ++matched;
            if (!count)
                o.out += (r.texts.size() > 1 ? name + ":" : std::string()) + line + "\n";
        }
        if (count)
            o.out += (r.texts.size() > 1 ? name + ":" : std::string()) + std::to_string(matched) + "\n";
        matched_total += matched;
    }
    o.status = !o.err.empty() ? 2 : matched_total > 0 ? 0 : 1;
    return o;
}

Output cmd_wc(Invocation& call) {
    const Arguments a = split(call.args);
    Read r = read_operands(call, a.operands, "wc");
    Output o;
    o.err = std::move(r.err);
    const bool only = a.has('l') || a.has('w') || a.has('c');
    for (const auto& [name, text] : r.texts) {
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        std::size_t words = 0;
        bool in_word = false;
        for (const char c : text) {
            const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
            words += !space && !in_word;
            in_word = !space;
        }
        std::string row;
        auto field = [&](std::size_t v, bool wide) {
            char text_of[32];
            std::snprintf(text_of, sizeof text_of, wide ? "%7zu" : "%zu", v);
            row += (row.empty() ? "" : " ") + std::string(text_of);
        };
        const bool wide = !only || (a.flags.size() > 1);
        if (!only || a.has('l'))
            field(lines, wide);
        if (!only || a.has('w'))
            field(words, wide);
        if (!only || a.has('c'))
            field(text.size(), wide);
        o.out += row + (name.empty() ? "" : " " + name) + "\n";
    }
    o.status = o.err.empty() ? 0 : 1;
    return o;
}

// head and tail: -n N, -N, -n +N for tail.
Output head_or_tail(Invocation& call, bool head) {
    std::size_t count = 10;
    bool from_start = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < call.args.size(); ++i) {
        std::string arg = call.args[i];
        if (arg == "-n" && i + 1 < call.args.size())
            arg = call.args[++i];
        else if (arg.starts_with("-n"))
            arg = arg.substr(2);
        else if (arg.size() > 1 && arg[0] == '-' && std::isdigit(static_cast<unsigned char>(arg[1])))
            arg = arg.substr(1);
        else {
            operands.push_back(arg);
            continue;
        }
        if (!arg.empty() && arg[0] == '+') {
            from_start = true;
            arg = arg.substr(1);
        }
        if (arg.empty() || arg.find_first_not_of("0123456789") != std::string::npos || arg.size() > 9)
            return {
                {}, std::string(head ? "head" : "tail") + ": invalid number of lines: \u2018" + arg + "\u2019\n", 1};
        count = std::stoul(arg);
    }
    Read r = read_operands(call, operands, head ? "head" : "tail");
    Output o;
    o.err = std::move(r.err);
    for (const auto& [name, text] : r.texts) {
        const auto lines = lines_of(text);
        std::size_t first = 0, last = lines.size();
        if (head)
            last = std::min(count, lines.size());
        else if (from_start)
            first = std::min(count > 0 ? count - 1 : 0, lines.size());
        else
            first = lines.size() > count ? lines.size() - count : 0;
        for (std::size_t i = first; i < last; ++i)
            o.out += lines[i] + "\n";
    }
    o.status = o.err.empty() ? 0 : 1;
    return o;
}

Output cmd_head(Invocation& call) {
    return head_or_tail(call, true);
}

Output cmd_tail(Invocation& call) {
    return head_or_tail(call, false);
}

// host[:port] of a URL, and whether the host is an address (no name to look up).
struct UrlParts {
    std::string host;
    std::string port;
    bool literal = false;
};

UrlParts url_parts(std::string_view url, std::string_view default_port) {
    UrlParts p;
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        if (url.substr(0, scheme) == "https")
            default_port = "443";
        else if (url.substr(0, scheme) == "ftp")
            default_port = "21";
        url = url.substr(scheme + 3);
    }
    url = url.substr(0, std::min(url.find_first_of("/?#"), url.size()));
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos)
        url = url.substr(at + 1);
    const std::size_t colon = url.rfind(':');
    p.host = std::string(url.substr(0, colon));
    p.port = colon == std::string_view::npos ? std::string(default_port) : std::string(url.substr(colon + 1));
    p.literal = !p.host.empty() && p.host.find_first_not_of("0123456789.") == std::string::npos;
    return p;
}

// Options of wget and curl that take a value: the value is not a URL.
bool takes_value(std::string_view tool, std::string_view option) {
    static const std::set<std::string_view> WGET{"-O", "-o", "-a", "-P", "-U", "-t", "-T", "-e", "-i", "-w", "-Y"};
    static const std::set<std::string_view> CURL{"-o", "-O_", "-A", "-H", "-d", "-X", "-u", "-e", "-m", "-x", "-b",
                                                 "-c", "-T",  "-F", "-w", "-K", "-E", "-r", "-y", "-Y", "-z"};
    return tool == "wget" ? WGET.contains(option) : CURL.contains(option);
}

std::vector<std::string> url_operands(const std::vector<std::string>& args, std::string_view tool) {
    std::vector<std::string> urls;
    for (std::size_t i = 1; i < args.size(); ++i) {
        const std::string& arg = args[i];
        if (arg.size() > 1 && arg[0] == '-') {
            if (arg.size() == 2 && takes_value(tool, arg))
                ++i;
            continue;
        }
        urls.push_back(arg);
    }
    return urls;
}

Output cmd_wget(Invocation& call) {
    ShellState& s = call.state;
    const auto urls = url_operands(call.args, "wget");
    bool quiet = false;
    for (const auto& arg : call.args)
        quiet = quiet || arg == "-q" || arg == "--quiet" ||
                (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('q') != std::string::npos && arg != "-O");
    if (urls.empty())
        return {{}, "wget: missing URL\nUsage: wget [OPTION]... [URL]...\n\nTry `wget --help' for more options.\n", 1};
    Output o;
    o.status = 4;
    for (std::string url : urls) {
        if (url.find("://") == std::string::npos)
            url = "http://" + url;
        s.add_download(url);
        const UrlParts p = url_parts(url, "80");
        if (quiet)
            continue;
        o.err += "--" + clock_text(s.now(), "%Y-%m-%d %H:%M:%S") + "--  " + url + "\n";
        if (p.literal)
            o.err += "Connecting to " + p.host + ":" + p.port + "... failed: Connection refused.\n";
        else
            o.err += "Resolving " + p.host + " (" + p.host +
                     ")... failed: Name or service not known.\n"
                     "wget: unable to resolve host address \u2018" +
                     p.host + "\u2019\n";
    }
    return o;
}

Output cmd_curl(Invocation& call) {
    ShellState& s = call.state;
    const auto urls = url_operands(call.args, "curl");
    bool silent = false, show_errors = false;
    for (const auto& arg : call.args) {
        if (arg.size() > 1 && arg[0] == '-' && arg[1] != '-') {
            silent = silent || arg.find('s') != std::string::npos;
            show_errors = show_errors || arg.find('S') != std::string::npos;
        }
    }
    if (urls.empty())
        return {{}, "curl: try 'curl --help' or 'curl --manual' for more information\n", 2};
    Output o;
    for (const auto& url : urls) {
        s.add_download(url.find("://") == std::string::npos ? "http://" + url : url);
        const UrlParts p = url_parts(url, "80");
        std::string text;
        if (p.literal) {
            o.status = 7;
            for (const char c : s.machine->curl_refused)
                text += c;
            std::string filled;
            for (std::size_t i = 0; i < text.size(); ++i) {
                if (text[i] == '%' && i + 1 < text.size() && (text[i + 1] == 'a' || text[i + 1] == 'p')) {
                    filled += text[i + 1] == 'a' ? p.host : p.port;
                    ++i;
                } else {
                    filled += text[i];
                }
            }
            text = filled;
        } else {
            o.status = 6;
            text = "curl: (6) Could not resolve host: " + p.host + "\n";
        }
        if (!silent || show_errors)
            o.err += text;
    }
    return o;
}

// busybox tftp: tftp [-g|-p] [-l LOCAL] [-r REMOTE] HOST [PORT].
Output cmd_tftp(Invocation& call) {
    std::string remote, local, host;
    for (std::size_t i = 1; i < call.args.size(); ++i) {
        const std::string& arg = call.args[i];
        if ((arg == "-r" || arg == "-l") && i + 1 < call.args.size())
            (arg == "-r" ? remote : local) = call.args[++i];
        else if (arg == "-c" && i + 2 < call.args.size()) // tftp HOST -c get FILE
            remote = call.args[i += 2];
        else if (arg[0] != '-' && host.empty())
            host = arg;
    }
    if (host.empty())
        return {{}, "BusyBox v1.35.0 multi-call binary.\n\nUsage: tftp [OPTIONS] HOST [PORT]\n", 1};
    if (remote.empty())
        remote = local;
    call.state.add_download("tftp://" + host + "/" + remote);
    return {{}, "tftp: timeout\n", 1};
}

// busybox ftpget: ftpget [-u USER] [-p PASS] [-P PORT] HOST LOCAL_FILE REMOTE_FILE.
Output cmd_ftpget(Invocation& call) {
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < call.args.size(); ++i) {
        const std::string& arg = call.args[i];
        if ((arg == "-u" || arg == "-p" || arg == "-P") && i + 1 < call.args.size())
            ++i;
        else if (arg[0] != '-')
            operands.push_back(arg);
    }
    if (operands.size() < 2)
        return {{}, "BusyBox v1.35.0 multi-call binary.\n\nUsage: ftpget [OPTIONS] HOST [LOCAL_FILE] REMOTE_FILE\n", 1};
    const std::string& remote = operands.size() > 2 ? operands[2] : operands[1];
    call.state.add_download("ftp://" + operands[0] + "/" + remote);
    return {{}, "ftpget: can't connect to remote host (" + operands[0] + "): Connection refused\n", 1};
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
    if (call.args.size() >= 3 && call.args[1] == "-c")
        return {run_command_line(call.state, call.args[2], call.depth + 1), {}, call.state.status};
    if (call.args.size() >= 2 && call.args[1][0] != '-') {
        const std::string& script = call.args[1];
        if (call.state.fs.find(call.state.path(script)) == nullptr) {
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
        if (find_command(call.args[i]) == nullptr)
            continue;
        o.out += "/usr/bin/" + call.args[i] + "\n";
        o.status = 0;
    }
    return o;
}

Output cmd_clear(Invocation&) {
    return {"\x1b[H\x1b[2J\x1b[3J", {}, 0};
}

// busybox: the usual applet probe (`/bin/busybox ABCDE` gives "ABCDE: applet not found"),
// and the applets this table has.
Output cmd_busybox(Invocation& call);

struct Row {
    std::string_view name;
    CommandFn run;
    bool applet; // busybox has it too
};

constexpr Row TABLE[] = {
    {":", cmd_true, false},
    {"bash", cmd_sh, false},
    {"busybox", cmd_busybox, false},
    {"cat", cmd_cat, true},
    {"cd", cmd_cd, true},
    {"chmod", cmd_chmod, true},
    {"clear", cmd_clear, true},
    {"cp", cmd_cp, true},
    {"curl", cmd_curl, false},
    {"echo", cmd_echo, true},
    {"enable", cmd_enable, false},
    {"exit", cmd_exit, false},
    {"export", cmd_export, false},
    {"false", cmd_false, true},
    {"free", cmd_free, true},
    {"ftpget", cmd_ftpget, true},
    {"grep", cmd_grep, true},
    {"head", cmd_head, true},
    {"history", cmd_history, false},
    {"hostname", cmd_hostname, true},
    {"id", cmd_id, true},
    {"kill", cmd_true, true},
    {"logout", cmd_exit, false},
    {"ls", cmd_ls, true},
    {"mkdir", cmd_mkdir, true},
    {"mv", cmd_mv, true},
    {"nproc", cmd_nproc, true},
    {"printf", cmd_printf, true},
    {"ps", cmd_ps, true},
    {"pwd", cmd_pwd, true},
    {"rm", cmd_rm, true},
    {"sh", cmd_sh, true},
    {"sleep", cmd_true, true},
    {"tail", cmd_tail, true},
    {"tftp", cmd_tftp, true},
    {"touch", cmd_touch, true},
    {"true", cmd_true, true},
    {"uname", cmd_uname, true},
    {"uptime", cmd_uptime, true},
    {"w", cmd_w, true},
    {"wc", cmd_wc, true},
    {"wget", cmd_wget, true},
    {"which", cmd_which, true},
    {"whoami", cmd_whoami, true},
};

const Row* find_row(std::string_view name) {
    for (const Row& row : TABLE) {
        if (row.name == name)
            return &row;
    }
    return nullptr;
}

Output cmd_busybox(Invocation& call) {
    if (call.args.size() < 2)
        return {std::string(call.state.machine->busybox), {}, 0};
    const Row* row = find_row(call.args[1]);
    if (row == nullptr || !row->applet)
        return {{}, call.args[1] + ": applet not found\n", 127};
    call.args.erase(call.args.begin());
    return row->run(call);
}

} // namespace

CommandFn find_command(std::string_view name) {
    const Row* row = find_row(name);
    return row ? row->run : nullptr;
}

} // namespace vantrel::decoys::shell
