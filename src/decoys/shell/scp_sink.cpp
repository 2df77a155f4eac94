/*
 * Turns an `scp -t` command line into a target path and then runs the receiving side of the
 * classic scp protocol against the virtual file system. feed collects header lines up to each
 * newline and passes them to header. header answers with a zero byte or an error record, and for a
 * "C" record it opens an IncomingFile. feed then sends the next size bytes into that file, reads
 * the sender's status byte and stores the file with put_upload. dirs is a stack that starts at the
 * target: "D" pushes onto it and "E" pops from it. A fatal error sets stopped, after which feed
 * reads nothing more.
 */
#include "decoys/shell/scp_sink.h"

#include <algorithm>
#include <charconv>

namespace vantrel::decoys::shell {

namespace {

// Words split at blanks, each stripped of one pair of enclosing quotes: what scp sends is
// `scp -t -- /tmp/` with the user's path as typed.
std::vector<std::string> words(std::string_view text) {
    // Example: `scp -t -- '/tmp/a b'` gives "scp", "-t", "--", "/tmp/a b"; a quote may also open
    // inside a word, so `a"b c"d` gives "ab cd".
    std::vector<std::string> out;
    std::size_t i = 0;
    while (i < text.size()) {
        while (i < text.size() && (text[i] == ' ' || text[i] == '\t'))
            ++i;
        if (i >= text.size())
            break;
        std::string word;
        while (i < text.size() && text[i] != ' ' && text[i] != '\t') {
            if (text[i] == '\'' || text[i] == '"') {
                const char quote = text[i++];
                while (i < text.size() && text[i] != quote)
                    word += text[i++];
                // Steps over the closing quote; with no closing quote the word runs to the end of
                // the text and the loops' bounds checks stop there.
                ++i;
            } else {
                word += text[i++];
            }
        }
        out.push_back(std::move(word));
    }
    return out;
}

// The whole text must parse, so "12x", "" and values too large for 64 bits all give false; mode
// fields use base 8, so "0644" yields 420.
bool whole_number(std::string_view text, std::uint64_t& value, int base = 10) {
    if (text.empty())
        return false;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value, base);
    return ec == std::errc() && end == text.data() + text.size();
}

} // namespace

std::optional<ScpSinkCommand> scp_sink_command(std::string_view command, std::string_view cwd) {
    const std::vector<std::string> argv = words(command);
    // Both a bare "scp" and a path such as "/usr/bin/scp" are accepted as the program.
    if (argv.empty() || (argv[0] != "scp" && !argv[0].ends_with("/scp")))
        return std::nullopt;
    ScpSinkCommand out;
    bool sink = false;
    std::vector<std::string> operands;
    bool options = true;
    for (std::size_t i = 1; i < argv.size(); ++i) {
        const std::string& a = argv[i];
        if (options && a == "--") {
            options = false;
        } else if (options && a.size() > 1 && a[0] == '-') {
            // Option letters may be bundled, as in "-rt". r, p, v and q are accepted and ignored,
            // and any other letter rejects the whole line. A lone "-" is kept as an operand
            // because of the size check.
            for (const char c : a.substr(1)) {
                if (c == 't')
                    sink = true;
                else if (c == 'd')
                    out.directory = true;
                else if (c != 'r' && c != 'p' && c != 'v' && c != 'q')
                    return std::nullopt;
            }
        } else {
            operands.push_back(a);
        }
    }
    // Source mode (`-f`) and lines with zero or several operands return nullopt, so the shell runs
    // them as ordinary commands.
    if (!sink || operands.size() != 1)
        return std::nullopt;
    out.target = VirtualFs::resolve(cwd, operands[0]);
    return out;
}

ScpSink::ScpSink(VirtualFs& fs, ScpSinkCommand command, std::size_t keep_limit)
    : fs(fs), command(std::move(command)), keep_limit(keep_limit) {
    // Seeding dirs with the target means header can always read dirs.back(), and "E" never pops
    // below it.
    dirs.push_back(this->command.target);
}

std::vector<Upload> ScpSink::take() {
    std::vector<Upload> out;
    out.swap(received);
    return out;
}

// Byte 1 marks a warning after which the transfer goes on; byte 2 marks a fatal error and stops
// feed. Example: error("x: Not a directory") gives "\1scp: x: Not a directory\n".
std::string ScpSink::error(const std::string& text, bool fatal) {
    if (fatal)
        stopped = true;
    return std::string(1, fatal ? '\2' : '\1') + "scp: " + text + "\n";
}

std::string ScpSink::header(const std::string& text) {
    if (text.empty())
        return error("protocol error: empty header", true);
    const char kind = text[0];
    // The peer's warnings get no reply; its fatal errors end the transfer without an answer.
    if (kind == '\1' || kind == '\2') // the peer's own warning or error
        return kind == '\2' ? (stopped = true, std::string()) : std::string();
    // Time records are acknowledged but not applied to anything.
    if (kind == 'T')
        return std::string(1, '\0');
    if (kind == 'E') {
        if (dirs.size() > 1)
            dirs.pop_back();
        return std::string(1, '\0');
    }
    if (kind != 'C' && kind != 'D')
        return error("protocol error: expected control record", true);
    // "C0644 1234 name" / "D0755 0 name"
    const std::size_t space = text.find(' ');
    // Example "C0644 1234 a b": space is 5 and second is 10, the mode is "0644", the size is
    // "1234", and the name "a b" keeps its inner blank. A missing first blank leaves second at
    // npos and is rejected.
    const std::size_t second = space == std::string::npos ? space : text.find(' ', space + 1);
    std::uint64_t mode = 0, size = 0;
    if (second == std::string::npos || !whole_number(std::string_view(text).substr(1, space - 1), mode, 8) ||
        !whole_number(std::string_view(text).substr(space + 1, second - space - 1), size))
        return error("protocol error: bad mode or size", true);
    const std::string name = text.substr(second + 1);
    if (name.empty() || name == "." || name == ".." || name.find('/') != std::string::npos)
        return error("error: unexpected filename: " + name, true);
    const std::string& here = dirs.back();
    // The target itself names the file when it is not a directory (one file sent); with -d
    // or a "D" record it must be one.
    const bool into = fs.is_directory(here);
    // This error is not fatal, so the sender may go on with its next record.
    if (!into && (command.directory || dirs.size() > 1 || kind == 'D'))
        return error(here + ": Not a directory");
    const std::string path = into ? VirtualFs::resolve(here, name) : here;
    if (kind == 'D') {
        if (!fs.is_directory(path)) {
            if (std::string failed = fs.make_directory(path, false); !failed.empty())
                return error(path + ": " + failed);
        }
        (void)fs.change_mode(path, static_cast<unsigned>(mode) & 07777);
        dirs.push_back(path);
        return std::string(1, '\0');
    }
    // The parent must already exist, and an existing directory is never overwritten by a file.
    if (!fs.is_directory(parent_of(path)))
        return error(path + ": No such file or directory");
    if (fs.is_directory(path))
        return error(path + ": Is a directory");
    file.emplace(path, "scp", keep_limit, static_cast<unsigned>(mode) & 07777);
    left = size;
    // A file of zero bytes has no data phase, so the next byte is its status.
    awaiting_status = size == 0;
    return std::string(1, '\0');
}

// Each pass handles one of three phases: file data, the status byte after that data, or header
// text collected up to a newline.
std::string ScpSink::feed(std::string_view bytes) {
    std::string answer;
    while (!bytes.empty() && !stopped) {
        if (file && !awaiting_status) {
            // Example: with left at 1234 and 1000 bytes offered, 1000 are added and 234 stay
            // expected from the next feed.
            const std::size_t n = static_cast<std::size_t>(std::min<std::uint64_t>(left, bytes.size()));
            file->add(bytes.substr(0, n));
            bytes.remove_prefix(n);
            left -= n;
            awaiting_status = left == 0;
            continue;
        }
        if (file && awaiting_status) {
            // The sender's status byte after the data: zero when it read the file whole.
            const char status = bytes[0];
            bytes.remove_prefix(1);
            Upload upload = file->done();
            file.reset();
            awaiting_status = false;
            // A non-zero status drops the file without storing it, recording it or replying.
            if (status != '\0')
                continue;
            // Content is stored only when the whole file was kept; otherwise only its size and
            // mode reach the file system.
            const std::string failed = fs.put_upload(upload.path, upload.whole() ? upload.content : std::string(),
                                                     static_cast<std::size_t>(upload.size), upload.mode);
            received.push_back(std::move(upload));
            // The upload is recorded even when storing it failed; the sender then gets a warning
            // instead of the zero byte.
            answer += failed.empty() ? std::string(1, '\0') : error(received.back().path + ": " + failed);
            continue;
        }
        const std::size_t end = bytes.find('\n');
        const std::size_t take = end == std::string_view::npos ? bytes.size() : end;
        line.append(bytes.substr(0, take));
        bytes.remove_prefix(end == std::string_view::npos ? take : take + 1);
        // The limit is checked before looking for the newline, so an endless line without one is
        // also cut off.
        if (line.size() > 4096)
            return answer + error("protocol error: header too long", true);
        // A header split across calls waits in line for the rest.
        if (end == std::string_view::npos)
            break;
        std::string text = std::move(line);
        line.clear();
        answer += header(text);
    }
    return answer;
}

} // namespace vantrel::decoys::shell
