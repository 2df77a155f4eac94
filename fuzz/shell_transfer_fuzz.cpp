// A peer's upload bytes through the SFTP server and the scp sink: any bytes, in any pieces,
// must be answered or refused without a crash, and what is kept of a file never passes the
// keep limit.
#include "decoys/shell/scp_sink.h"
#include "decoys/shell/sftp_server.h"
#include "decoys/shell/vfs.h"

#include <cstdint>
#include <string>
#include <string_view>

namespace {

void check(bool ok) {
    if (!ok)
        __builtin_trap();
}

constexpr std::size_t KEEP_LIMIT = 4096;

template <typename Receiver> void feed_in_pieces(Receiver& receiver, std::string_view input, std::uint8_t cut) {
    // The first byte sets the piece size, so one input also tries the reads a slow peer gives.
    const std::size_t piece = 1 + cut % 97;
    for (std::size_t at = 0; at < input.size() && !receiver.over(); at += piece)
        (void)receiver.feed(input.substr(at, piece));
}

void check_kept(const std::vector<vantrel::decoys::shell::Upload>& uploads) {
    for (const auto& u : uploads)
        check(u.content.size() <= KEEP_LIMIT && u.content.size() <= u.size);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel::decoys::shell;
    if (size < 2)
        return 0;
    const std::string_view input(reinterpret_cast<const char*>(data) + 2, size - 2);
    VirtualFs fs;
    fs.put_directory("/tmp", 01777);
    fs.put_directory("/root", 0700);
    fs.put_file("/etc/passwd", "root:x:0:0::/root:/bin/bash\n");
    if (data[0] % 2 == 0) {
        SftpServer server{fs, "/root", "root", KEEP_LIMIT};
        feed_in_pieces(server, input, data[1]);
        check_kept(server.take(true));
    } else {
        auto command = scp_sink_command(data[0] % 4 == 1 ? "scp -r -p -t /tmp" : "scp -t /tmp/f", "/root");
        check(command.has_value());
        ScpSink sink(fs, *command, KEEP_LIMIT);
        feed_in_pieces(sink, input, data[1]);
        check_kept(sink.take());
    }
    return 0;
}
