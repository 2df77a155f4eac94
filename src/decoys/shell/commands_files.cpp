// The file commands: where the session is, what its files hold, and changes to them.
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

Output cmd_pwd(Invocation& call) {
    return {call.state.cwd + "\n", {}, 0};
}

Output cmd_cd(Invocation& call) {
    ShellState& s = call.state;
    // With no argument the target is the session's home.
    std::string target = call.args.size() > 1 ? call.args[1] : s.home;
    // "-" reads OLDPWD from the session variables. Only a successful cd or export sets it, so the
    // first `cd -` of a session fails.
    if (target == "-") {
        const auto it = s.variables.find("OLDPWD");
        if (it == s.variables.end())
            return {{}, "-bash: cd: OLDPWD not set\n", 1};
        target = it->second;
    }
    // The argument count is checked after "-" is resolved but before any lookup, so `cd a b` fails
    // even when a exists.
    if (call.args.size() > 2)
        return {{}, "-bash: cd: too many arguments\n", 1};
    const std::string path = s.path(target);
    const VirtualFs::Node* node = s.fs.find(path);
    if (node == nullptr)
        return {{}, "-bash: cd: " + target + ": No such file or directory\n", 1};
    if (!node->directory)
        return {{}, "-bash: cd: " + target + ": Not a directory\n", 1};
    // OLDPWD and cwd change only after both checks pass, so a failed cd leaves both as they were.
    s.variables["OLDPWD"] = s.cwd;
    s.cwd = path;
    return {};
}

Output cmd_ls(Invocation& call) {
    ShellState& s = call.state;
    const Arguments a = split(call.args);
    // Output that is piped or redirected gets one name per line, as if -1 were given.
    const bool all = a.has('a'), long_form = a.has('l'), one = a.has('1') || !call.to_terminal;
    std::vector<std::string> operands = a.operands;
    // With no operands the current directory is listed.
    if (operands.empty())
        operands.emplace_back(".");
    Output o;
    // In long form the owner, link count and timestamp are fixed. Directories always show size
    // 4096 and files show their size_shown.
    auto entry = [&](const std::string& name, const VirtualFs::Node& node) {
        if (!long_form)
            return name;
        const std::size_t size = node.directory ? 4096 : node.size_shown;
        char sizes[32];
        // %5zu right-aligns sizes in five columns: 12 becomes "   12". Larger sizes widen the
        // field.
        std::snprintf(sizes, sizeof sizes, "%5zu", size);
        return mode_text(node) + " " + (node.directory ? "2" : "1") + " root root " + sizes + " Jan  8 10:02 " + name;
    };
    auto show = [&](std::vector<std::string> names) {
        if (names.empty())
            return;
        if (long_form) {
            // The total is a fixed 4 per entry, not derived from sizes: three entries give "total
            // 12".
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
            // A file operand is shown under the name as typed, not its resolved path.
            show({entry(operand, *node)});
            continue;
        }
        // A heading is printed only when there are several operands, and only for directories.
        if (operands.size() > 1)
            o.out += operand + ":\n";
        std::vector<std::string> names;
        if (all) {
            // With -a, both "." and ".." are built from the listed directory's own node.
            names.push_back(entry(".", *node));
            names.push_back(entry("..", *node));
        }
        for (const auto& name : s.fs.list(path)) {
            if (!all && name[0] == '.')
                continue;
            // Root needs no extra separator, so entry "etc" under "/" becomes "/etc" rather than
            // "//etc".
            const std::string child = path == "/" ? "/" + name : path + "/" + name;
            // The result of find is dereferenced directly, so this relies on every name returned
            // by list being findable.
            names.push_back(entry(name, *s.fs.find(child)));
        }
        show(std::move(names));
    }
    return o;
}

Output cmd_cat(Invocation& call) {
    const Arguments a = split(call.args);
    // Status is 1 whenever reading reported any error, even if other operands printed text.
    Read r = read_operands(call, a.operands, "cat");
    Output o;
    for (auto& [name, text] : r.texts)
        o.out += text;
    o.err = std::move(r.err);
    o.status = o.err.empty() ? 0 : 1;
    return o;
}

namespace {

// An octal mode, or a symbolic one such as +x, u+rwx, a-w, applied to `mode`.
bool apply_mode(std::string_view mode_text, unsigned& mode) {
    // An all-octal mode is parsed from its first six digits and masked to 07777, so "4755" gives
    // 04755 and "777" gives 0777. An empty mode falls through to the symbolic path and fails
    // there.
    if (!mode_text.empty() && mode_text.find_first_not_of("01234567") == std::string_view::npos) {
        mode = static_cast<unsigned>(std::stoul(std::string(mode_text.substr(0, 6)), nullptr, 8)) & 07777;
        return true;
    }
    // Symbolic modes are comma-separated clauses. The loop runs while start is at most size, so
    // "u+x," ends with an empty clause, which finds no operator and rejects the whole mode.
    for (std::size_t start = 0; start <= mode_text.size();) {
        const std::size_t end = std::min(mode_text.find(',', start), mode_text.size());
        const std::string_view clause = mode_text.substr(start, end - start);
        std::size_t i = 0;
        unsigned who = 0;
        // u, g and o select 0700, 070 and 07; a selects 0777. With no letters the clause applies
        // to all three.
        for (; i < clause.size() && std::string_view("ugoa").find(clause[i]) != std::string_view::npos; ++i)
            who |= clause[i] == 'u' ? 0700 : clause[i] == 'g' ? 070 : clause[i] == 'o' ? 07 : 0777;
        if (who == 0)
            who = 0777;
        if (i >= clause.size() || std::string_view("+-=").find(clause[i]) == std::string_view::npos)
            return false;
        const char op = clause[i++];
        unsigned bits = 0;
        // s, t and X are accepted but add no bits; any other letter rejects the mode.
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
        // Only the selected classes keep their bits. Example: "g+w" gives 0222 & 070 = 020,
        // turning 0644 into 0664. "o=" first clears the other bits, turning 0755 into 0750.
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

} // namespace

Output cmd_chmod(Invocation& call) {
    std::vector<std::string> words(call.args.begin() + 1, call.args.end());
    // -R, -f and -v are dropped wherever they appear; the first remaining word is the mode.
    std::erase_if(words, [](const std::string& w) { return w == "-R" || w == "-f" || w == "-v"; });
    if (words.empty())
        return {{}, "chmod: missing operand\nTry 'chmod --help' for more information.\n", 1};
    if (words.size() == 1)
        return {{}, "chmod: missing operand after '" + words[0] + "'\nTry 'chmod --help' for more information.\n", 1};
    Output o;
    for (std::size_t i = 1; i < words.size(); ++i) {
        const std::string path = call.state.path(words[i]);
        const VirtualFs::Node* node = call.state.fs.find(path);
        // A missing file starts from mode 0, so an invalid mode is reported before any
        // missing-file error. Validity does not depend on the starting mode, so a bad mode fails
        // on the first file, before anything changes.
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
    // -f suppresses the missing-operand error and "No such file or directory" only; other removal
    // errors are still reported.
    const bool force = a.has('f'), recursive = a.has('r') || a.has('R');
    if (a.operands.empty() && !force)
        return {{}, "rm: missing operand\nTry 'rm --help' for more information.\n", 1};
    Output o;
    for (const auto& operand : a.operands) {
        // remove returns its error as text, with an empty string meaning success.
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
    // Existing paths are left untouched. Only absent ones are written with empty content.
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

namespace {

// Only the first two operands are used and any more are ignored. Directory sources are refused
// because recursive copies are not handled.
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
    // When the target is a directory, the source's base name is appended: `cp /tmp/a /root` writes
    // "/root/a".
    if (s.fs.is_directory(to))
        to = to == "/" ? "/" + base_name(from) : to + "/" + base_name(from);
    // Content and mode are copied into locals first, so they remain usable after write changes the
    // tree.
    const std::string content = node->content;
    const unsigned mode = node->mode;
    if (const std::string error = s.fs.write(to, content, false); !error.empty())
        return {{}, std::string(tool) + ": cannot create regular file '" + a.operands[1] + "': " + error + "\n", 1};
    (void)s.fs.change_mode(to, mode);
    // The source is removed only after a successful write. Moving a file onto its own path keeps
    // it.
    if (move && to != from)
        (void)s.fs.remove(from, false);
    return {};
}

} // namespace

Output cmd_cp(Invocation& call) {
    return copy_or_move(call, "cp", false);
}

Output cmd_mv(Invocation& call) {
    return copy_or_move(call, "mv", true);
}

Output cmd_grep(Invocation& call) {
    std::string flags;
    std::vector<std::string> operands;
    // Dash words count as flags only before the first operand, so in `grep x -v` the "-v" is a
    // file name. Flags are concatenated, making "-iv" and "-i -v" equivalent.
    for (std::size_t i = 1; i < call.args.size(); ++i) {
        const std::string& arg = call.args[i];
        if (arg.size() > 1 && arg[0] == '-' && operands.empty())
            flags += arg.substr(1);
        else
            operands.push_back(arg);
    }
    if (operands.empty())
        return {{}, "Usage: grep [OPTION]... PATTERNS [FILE]...\nTry 'grep --help' for more information.\n", 2};
    // Only i, v and c change the result; other flag letters are ignored. Matching is a plain
    // substring search, not a regular expression.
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
            // With hit == invert skipped, a plain search drops non-matching lines and -v drops
            // matching ones.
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
    // Status is 2 on any read error, even with matches; otherwise 0 if any line matched, else 1.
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
        // Lines are counted as newline characters, so a final line without one is not counted:
        // "a\nb" gives 1 line, 2 words and 3 bytes.
        const std::size_t lines = static_cast<std::size_t>(std::count(text.begin(), text.end(), '\n'));
        std::size_t words = 0;
        bool in_word = false;
        for (const char c : text) {
            const bool space = c == ' ' || c == '\n' || c == '\t' || c == '\r' || c == '\v' || c == '\f';
            // A word is counted at each non-space character that follows a space or starts the
            // text.
            words += !space && !in_word;
            in_word = !space;
        }
        std::string row;
        auto field = [&](std::size_t v, bool wide) {
            char text_of[32];
            std::snprintf(text_of, sizeof text_of, wide ? "%7zu" : "%zu", v);
            row += (row.empty() ? "" : " ") + std::string(text_of);
        };
        // Fields are padded to seven columns when all three are shown or when more than one flag
        // was given, such as -lw; 3 becomes "      3". A single flag prints the bare number.
        const bool wide = !only || (a.flags.size() > 1);
        if (!only || a.has('l'))
            field(lines, wide);
        if (!only || a.has('w'))
            field(words, wide);
        if (!only || a.has('c'))
            field(text.size(), wide);
        // A name is appended only when the text has one, so an unnamed text shows just the counts.
        o.out += row + (name.empty() ? "" : " " + name) + "\n";
    }
    o.status = o.err.empty() ? 0 : 1;
    return o;
}

namespace {

// head and tail: -n N, -N, -n +N for tail.
Output head_or_tail(Invocation& call, bool head) {
    std::size_t count = 10;
    bool from_start = false;
    std::vector<std::string> operands;
    for (std::size_t i = 1; i < call.args.size(); ++i) {
        std::string arg = call.args[i];
        // Three count forms are accepted: "-n 5", "-n5" and "-5". Any other word, including "-v",
        // is taken as an operand.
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
        // A leading '+' selects counting from the start for tail. head parses it but ignores it.
        if (!arg.empty() && arg[0] == '+') {
            from_start = true;
            arg = arg.substr(1);
        }
        // Counts longer than nine digits are rejected, so stoul never overflows. Each later count
        // replaces the earlier one.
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

} // namespace

Output cmd_head(Invocation& call) {
    return head_or_tail(call, true);
}

Output cmd_tail(Invocation& call) {
    return head_or_tail(call, false);
}

} // namespace vantrel::decoys::shell
