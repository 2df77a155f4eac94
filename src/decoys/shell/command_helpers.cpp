/*
 * Small stateless helpers the shell's commands share: UTC time text, option splitting, ls-style
 * mode strings, line splitting, cat-style reading of operands, and echo -e escape decoding.
 * read_operands reads through the Invocation, using its input and its shell state's file system
 * and path resolution.
 */
#include "decoys/shell/command_helpers.h"

#include "decoys/shell/shell.h"

#include <algorithm>

namespace vantrel::decoys::shell::tools {

std::string clock_text(std::time_t t, const char* format) {
    const std::tm parts = utc_time(t);
    char text[64];
    // strftime returns 0 when the result would not fit in 64 bytes, and the text is then empty.
    const std::size_t n = std::strftime(text, sizeof text, format, &parts);
    return std::string(text, n);
}

Arguments split(const std::vector<std::string>& args) {
    Arguments a;
    bool options = true;
    // Starts at 1 because args[0] is the command name. "ls -la -- -x" gives flags "la" and
    // operands {"-x"}; a lone "-" counts as an operand.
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
        // A last line without a line end is still taken, and a final newline adds no empty line:
        // "a\nb\n" gives {"a","b"}, while "\n\n" gives two empty lines.
        const std::size_t end = std::min(text.find('\n', i), text.size());
        lines.emplace_back(text.substr(i, end - i));
        i = end + 1;
    }
    return lines;
}

Read read_operands(Invocation& call, const std::vector<std::string>& operands, const std::string& tool) {
    Read r;
    // With no operands the piped input is read once under an empty name; each "-" operand reads it
    // again.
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
        // A missing file or a directory adds an error line and is skipped, and the other operands
        // are still read.
        if (node == nullptr)
            r.err += tool + ": " + name + ": No such file or directory\n";
        else if (node->directory)
            r.err += tool + ": " + name + ": Is a directory\n";
        else
            r.texts.emplace_back(name, node->content);
    }
    return r;
}

// echo's backslash escapes (-e): \\ \a \b \c \e \f \n \r \t \v \0nnn \xHH.
std::string unescape(std::string_view s, bool& stop) {
    std::string out;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // A lone backslash at the very end is kept as it is.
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
                // A digit outside the base ends the number, so \0 takes at most three octal digits
                // and \x at most two hex ones: both \x41 and \0101 give 'A'.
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
            // \x with no hex digit after it stays literal, while \0 with no digits gives a NUL
            // byte.
            if (n == 0)
                out += "\\x";
            else
                out += static_cast<char>(value);
            break;
        }
        default:
            // An unknown escape such as \q keeps both characters.
            out += '\\';
            out += c;
        }
    }
    return out;
}

} // namespace vantrel::decoys::shell::tools
