// The download tools bots reach for: wget, curl, busybox tftp and ftpget. Each address
// is recorded; nothing is fetched here, and each fails as behind a firewall.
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

namespace {

// host[:port] of a URL, and whether the host is an address (no name to look up).
struct UrlParts {
    std::string host;
    std::string port;
    // True only for a non-empty host made of digits and dots. The download commands use it to
    // choose between a refused connection and a failed name lookup.
    bool literal = false;
};

UrlParts url_parts(std::string_view url, std::string_view default_port) {
    UrlParts p;
    if (const std::size_t scheme = url.find("://"); scheme != std::string_view::npos) {
        // Only https and ftp change the port; any other scheme keeps the caller's default.
        if (url.substr(0, scheme) == "https")
            default_port = "443";
        else if (url.substr(0, scheme) == "ftp")
            default_port = "21";
        url = url.substr(scheme + 3);
    }
    // find_first_of gives npos when none of the characters occur; taking the min with size keeps
    // the whole string then.
    url = url.substr(0, std::min(url.find_first_of("/?#"), url.size()));
    if (const std::size_t at = url.rfind('@'); at != std::string_view::npos)
        url = url.substr(at + 1);
    // With no colon, substr(0, npos) keeps the whole remainder as the host and the default port is
    // used.
    const std::size_t colon = url.rfind(':');
    p.host = std::string(url.substr(0, colon));
    p.port = colon == std::string_view::npos ? std::string(default_port) : std::string(url.substr(colon + 1));
    p.literal = !p.host.empty() && p.host.find_first_not_of("0123456789.") == std::string::npos;
    return p;
}

} // namespace

namespace {

// Options of wget and curl that take a value: the value is not a URL.
bool takes_value(std::string_view tool, std::string_view option) {
    // The sets are static, so they are built once. The caller only checks words of exactly two
    // characters, so a joined form like "-Ofile" counts as one word and does not swallow the next
    // one.
    static const std::set<std::string_view> WGET{"-O", "-o", "-a", "-P", "-U", "-t", "-T", "-e", "-i", "-w", "-Y"};
    static const std::set<std::string_view> CURL{"-o", "-O_", "-A", "-H", "-d", "-X", "-u", "-e", "-m", "-x", "-b",
                                                 "-c", "-T",  "-F", "-w", "-K", "-E", "-r", "-y", "-Y", "-z"};
    return tool == "wget" ? WGET.contains(option) : CURL.contains(option);
}

} // namespace

namespace {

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

} // namespace

Output cmd_wget(Invocation& call) {
    ShellState& s = call.state;
    const auto urls = url_operands(call.args, "wget");
    bool quiet = false;
    // Quiet is set by -q, --quiet, or any short option cluster containing q, such as "-qO".
    for (const auto& arg : call.args)
        quiet = quiet || arg == "-q" || arg == "--quiet" ||
                (arg.size() > 1 && arg[0] == '-' && arg[1] != '-' && arg.find('q') != std::string::npos && arg != "-O");
    if (urls.empty())
        return {{}, "wget: missing URL\nUsage: wget [OPTION]... [URL]...\n\nTry `wget --help' for more options.\n", 1};
    Output o;
    // Status 4 is returned for every run with a URL, quiet or not, because nothing is ever
    // fetched.
    o.status = 4;
    for (std::string url : urls) {
        if (url.find("://") == std::string::npos)
            url = "http://" + url;
        s.add_download(url);
        const UrlParts p = url_parts(url, "80");
        if (quiet)
            continue;
        // Each URL prints a timestamped header from the session clock. A literal address is then
        // refused and a name fails to resolve, so no URL ever appears to connect.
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
        // Only short clusters are inspected, so "-sS" or "-fsSL" set both flags; long options such
        // as --silent are ignored here.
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
            // The refusal text comes from the machine profile. "%a" becomes the host and "%p" the
            // port, and any other '%' is copied as is. Example: "%a port %p" with host h and port
            // 8080 becomes "h port 8080".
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
            // Statuses 6 and 7 are reassigned for each URL, so the last URL decides the final
            // status.
            o.status = 6;
            text = "curl: (6) Could not resolve host: " + p.host + "\n";
        }
        // -s hides the error text unless -S is also present.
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
    // If only -l was given, the local name stands in for the remote one in the record.
    if (remote.empty())
        remote = local;
    call.state.add_download("tftp://" + host + "/" + remote);
    return {{}, "tftp: timeout\n", 1};
}

// busybox ftpget: ftpget [-u USER] [-p PASS] [-P PORT] HOST LOCAL_FILE REMOTE_FILE.
Output cmd_ftpget(Invocation& call) {
    std::vector<std::string> operands;
    // -u, -p and -P consume their value. The remaining non-option words are taken in order as
    // HOST, LOCAL_FILE and REMOTE_FILE.
    for (std::size_t i = 1; i < call.args.size(); ++i) {
        const std::string& arg = call.args[i];
        if ((arg == "-u" || arg == "-p" || arg == "-P") && i + 1 < call.args.size())
            ++i;
        else if (arg[0] != '-')
            operands.push_back(arg);
    }
    if (operands.size() < 2)
        return {{}, "BusyBox v1.35.0 multi-call binary.\n\nUsage: ftpget [OPTIONS] HOST [LOCAL_FILE] REMOTE_FILE\n", 1};
    // With exactly two operands the second is taken as the remote file, following the usage where
    // LOCAL_FILE is optional.
    const std::string& remote = operands.size() > 2 ? operands[2] : operands[1];
    call.state.add_download("ftp://" + operands[0] + "/" + remote);
    return {{}, "ftpget: can't connect to remote host (" + operands[0] + "): Connection refused\n", 1};
}

} // namespace vantrel::decoys::shell
