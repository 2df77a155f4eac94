#pragma once

#include "decoys/shell/upload.h"
#include "decoys/shell/vfs.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

// The receiving side of the classic scp protocol (`scp -t <target>`, what `scp -O` asks the
// server to run): each "C<mode> <size> <name>" header, "D"/"E" directories and "T" times
// are acknowledged with a zero byte as OpenSSH's scp does, and the files land in the
// session's file system. Bytes in, answer bytes out; no sockets.
namespace vantrel::decoys::shell {

// The target of an `scp -t` command line, resolved from `cwd`; nullopt for anything else
// (the shell runs it as a command then).
struct ScpSinkCommand {
    std::string target;
    bool directory = false; // -d: the target must be a directory
};
std::optional<ScpSinkCommand> scp_sink_command(std::string_view command, std::string_view cwd);

class ScpSink {
public:
    ScpSink(VirtualFs& fs, ScpSinkCommand command, std::size_t keep_limit);

    // The first answer: ready.
    std::string start() const { return std::string(1, '\0'); }
    // The peer's bytes; the answer to send back.
    std::string feed(std::string_view bytes);
    // The files received whole since the last call.
    std::vector<Upload> take();
    // A fatal error was sent: the transfer is over.
    bool over() const { return stopped; }

private:
    std::string header(const std::string& text);
    std::string error(const std::string& text, bool fatal = false);

    VirtualFs& fs;
    ScpSinkCommand command;
    std::size_t keep_limit;
    std::vector<std::string> dirs; // where files go now: the target, then each "D" entered
    std::string line;
    std::optional<IncomingFile> file;
    std::uint64_t left = 0;
    bool awaiting_status = false; // the zero byte after a file's data
    bool stopped = false;
    std::vector<Upload> received;
};

} // namespace vantrel::decoys::shell
