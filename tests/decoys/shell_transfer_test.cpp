// What attackers bring into a shell session, apart from any socket: SHA-256 in pieces, the
// scp sink and SFTP conversations over a session's file system, the quarantine folder, and
// the session's `uploads` (including binaries written with echo -e).
#include "core/sha256.h"
#include "decoys/download_fetcher.h"
#include "decoys/quarantine.h"
#include "decoys/shell/machine.h"
#include "decoys/shell/scp_sink.h"
#include "decoys/shell/sftp_server.h"
#include "decoys/shell/shell.h"
#include "decoys/shell/shell_settings.h"
#include "decoys/shell/upload.h"
#include "decoys/shell_service.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

namespace vantrel::decoys::shell {
namespace {

// Checks each digest twice: once in a single call, and once fed in uneven pieces, so any buffering
// slip between calls to add shows as a mismatch. The cases cover empty input, short input, a
// 56-byte input that leaves no room in its block for the 9 bytes of padding and length, and a long
// input.
TEST(Sha256, KnownDigestsWhateverTheChunks) {
    const std::string million(1'000'000, 'a');
    struct Case {
        std::string text;
        const char* digest;
    } cases[] = {
        {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
        {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
         "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
        {million, "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(sha256_hex_of(c.text), c.digest);
        // Uneven pieces cross the 64-byte blocks at every offset.
        Sha256 pieces;
        std::size_t at = 0;
        // Piece sizes run 1, 2, ..., 131 and then start over at 1. Since 131 is not a multiple of
        // 64, the piece boundaries drift across block edges. The last piece may reach past the
        // end, which substr clamps. For the empty case the loop never runs, so hex() alone must
        // give the empty-input digest.
        for (std::size_t n = 1; at < c.text.size(); n = n % 131 + 1) {
            pieces.add(std::string_view(c.text).substr(at, n));
            at += n;
        }
        EXPECT_EQ(pieces.hex(), c.digest) << c.text.size();
    }
}

// Text may carry tab, CR, form feed, escape sequences and well-formed multi-byte UTF-8, and empty
// input counts as text. A NUL, any other control byte, or a malformed UTF-8 sequence makes the
// bytes binary.
TEST(Uploads, BinaryOrText) {
    struct Case {
        std::string bytes;
        bool binary;
    } cases[] = {
        {"#!/bin/sh\ncd /tmp\twget x\r\n", false},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\n", false},
        {"\x1b[31mred\x1b[0m\f", false},
        {"", false},
        {std::string("\x7f"
                     "ELF\x02\x01\x01",
                     7),
         true},
        {std::string("a\0b", 3), true},
        {"\x01\x02", true},
        {"caf\xe9", true},      // Latin-1, not UTF-8
        {"\xc0\xaf", true},     // overlong
        {"\xe2\x82", true},     // cut short
        {"\xed\xa0\x80", true}, // a surrogate
    };
    // On failure the bytes are printed as a JSON string, so control bytes show up escaped.
    for (const auto& c : cases)
        EXPECT_EQ(looks_binary(c.bytes), c.binary) << nlohmann::json(c.bytes.c_str()).dump();
}

TEST(Uploads, PastTheLimitOnlyTheHashAndSizeStay) {
    // The limit of 10 applies only to kept content. After 13 bytes the content is dropped, but
    // size counts all 13 and the hash covers every byte added, so whole() is false.
    IncomingFile file("/tmp/big", "scp", 10);
    file.add("0123456789");
    file.add("abc");
    const Upload u = file.done();
    EXPECT_EQ(u.size, 13u);
    EXPECT_EQ(u.content, "");
    EXPECT_FALSE(u.whole());
    EXPECT_EQ(u.sha256, sha256_hex_of("0123456789abc"));
}

// Each command is parsed against the home "/root": a relative target such as "." or a quoted name
// is joined to it, a trailing slash is dropped, and -d sets directory. Source mode (-f), more than
// one target, an unknown option, or a command that is not scp gives no sink.
TEST(ScpSink, CommandLines) {
    struct Case {
        const char* command;
        const char* target; // nullptr: not a sink
        bool directory;
    } cases[] = {
        {"scp -t /tmp/", "/tmp", false},
        {"scp -t -- /tmp/x.bin", "/tmp/x.bin", false},
        {"scp -v -d -t -- 'dir with blank'", "/root/dir with blank", true},
        {"/usr/bin/scp -r -p -t .", "/root", false},
        {"scp -f /etc/passwd", nullptr, false},
        {"scp -t a b", nullptr, false},
        {"scp -t -x /tmp", nullptr, false},
        {"uname -a", nullptr, false},
        {"", nullptr, false},
    };
    for (const auto& c : cases) {
        const auto got = scp_sink_command(c.command, "/root");
        ASSERT_EQ(got.has_value(), c.target != nullptr) << c.command;
        if (got) {
            EXPECT_EQ(got->target, c.target) << c.command;
            EXPECT_EQ(got->directory, c.directory) << c.command;
        }
    }
}

// Persona file system shared by the scp and SFTP tests. /tmp is sticky and world-writable to
// upload into, /root is the private home, and /proc is read-only for permission refusals.
// /etc/passwd is an existing plain file, used both as a non-directory target and as a file to read
// back.
struct Fs {
    Fs() {
        fs.put_directory("/tmp", 01777);
        fs.put_directory("/root", 0700);
        fs.put_directory("/proc", 0555);
        fs.put_file("/etc/passwd", "root:x:0:0::/root:/bin/bash\n");
    }
    VirtualFs fs;
};

TEST(ScpSink, FilesDirectoriesAndTimesAsOpenSshSendsThem) {
    Fs f;
    ScpSink sink(f.fs, *scp_sink_command("scp -r -p -t /tmp", "/root"), 1024);
    // Limit is 1024 bytes per file. start() answers with a single zero byte, which the client
    // waits for before it sends any record.
    EXPECT_EQ(sink.start(), std::string(1, '\0'));
    const std::string stream = std::string("T1700000000 0 1700000000 0\n") + "C0755 6 bot.sh\n" + "echo 1" + '\0' +
                               "D0700 0 kit\n" + "C0644 0 empty\n" + '\0' + "C0600 3 x.bin\n" +
                               "\x7f"
                               "EL" +
                               '\0' + "E\n" + "C0644 2 after\n" + "ok" + '\0';
    // Byte by byte: a record split at any point is still one record.
    std::string answers;
    for (const char c : stream)
        answers += sink.feed(std::string_view(&c, 1));
    // The eleven answers are: T, header of bot.sh, its data, D, header of empty, its data, header
    // of x.bin, its data, E, header of after, its data.
    EXPECT_EQ(answers, std::string(11, '\0')); // each record, and each file once received
    EXPECT_FALSE(sink.over());
    // take() returns files in the order they completed and drains them, which is why the final
    // call is empty. The file "empty" has zero bytes yet is still listed. The E record leaves kit,
    // so "after" lands directly in /tmp.
    const auto files = sink.take();
    ASSERT_EQ(files.size(), 4u);
    EXPECT_EQ(files[0].path, "/tmp/bot.sh");
    EXPECT_EQ(files[0].sha256, sha256_hex_of("echo 1"));
    EXPECT_EQ(files[0].via, "scp");
    EXPECT_EQ(files[1].path, "/tmp/kit/empty");
    EXPECT_EQ(files[2].path, "/tmp/kit/x.bin");
    EXPECT_EQ(files[3].path, "/tmp/after");
    ASSERT_NE(f.fs.find("/tmp/bot.sh"), nullptr);
    EXPECT_EQ(f.fs.find("/tmp/bot.sh")->content, "echo 1");
    // Modes come from the octal field of each C and D record.
    EXPECT_EQ(f.fs.find("/tmp/bot.sh")->mode, 0755u);
    EXPECT_EQ(f.fs.find("/tmp/kit")->mode, 0700u);
    EXPECT_TRUE(sink.take().empty());
}

TEST(ScpSink, ATargetThatIsNotADirectoryNamesTheFile) {
    Fs f;
    // The target is not an existing directory, so the one incoming file is stored under the
    // target's name and the name in its C record is ignored. The two zero bytes answer the header
    // and the data.
    ScpSink sink(f.fs, *scp_sink_command("scp -t /tmp/renamed", "/root"), 1024);
    EXPECT_EQ(sink.feed(std::string("C0644 2 original\nhi") + '\0'), std::string(2, '\0'));
    ASSERT_NE(f.fs.find("/tmp/renamed"), nullptr);
    EXPECT_EQ(f.fs.find("/tmp/original"), nullptr);
}

// A refusal starting with byte 1 lets the sink go on. One starting with byte 2 is fatal and sets
// over(). Names with path parts or "..", a malformed mode, an unknown record type, and a header
// past the length cap with no newline are all fatal. No case leaves a file to take.
TEST(ScpSink, RefusalsAsScpWordsThem) {
    struct Case {
        const char* target;
        std::string stream;
        std::string answer;
        bool over;
    } cases[] = {
        {"/nowhere/x", "C0644 1 a\n", "\1scp: /nowhere/x: No such file or directory\n", false},
        {"/tmp", "C0644 1 ../../etc/cron\n", "\2scp: error: unexpected filename: ../../etc/cron\n", true},
        {"/tmp", "C0644 1 ..\n", "\2scp: error: unexpected filename: ..\n", true},
        {"/tmp", "C06x4 1 a\n", "\2scp: protocol error: bad mode or size\n", true},
        {"/tmp", "Zbogus\n", "\2scp: protocol error: expected control record\n", true},
        {"/etc/passwd", "D0755 0 d\n", "\1scp: /etc/passwd: Not a directory\n", false},
        {"/tmp", std::string(5000, 'C'), "\2scp: protocol error: header too long\n", true},
    };
    for (const auto& c : cases) {
        Fs f;
        ScpSink sink(f.fs, *scp_sink_command(std::string("scp -t ") + c.target, "/root"), 1024);
        EXPECT_EQ(sink.feed(c.stream), c.answer) << c.stream.substr(0, 40);
        EXPECT_EQ(sink.over(), c.over) << c.stream.substr(0, 40);
        EXPECT_TRUE(sink.take().empty());
    }
}

TEST(ScpSink, AFileBeyondTheLimitIsHashedAndShownBySize) {
    Fs f;
    // The limit of 4 is below the 10 announced bytes, so the file is hashed and sized but its
    // bytes are not kept. The virtual file still reports size_shown 10, so listings match what was
    // sent.
    ScpSink sink(f.fs, *scp_sink_command("scp -t /tmp", "/root"), 4);
    EXPECT_EQ(sink.feed(std::string("C0644 10 big\n0123456789") + '\0'), std::string(2, '\0'));
    const auto files = sink.take();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].size, 10u);
    EXPECT_EQ(files[0].sha256, sha256_hex_of("0123456789"));
    EXPECT_FALSE(files[0].whole());
    ASSERT_NE(f.fs.find("/tmp/big"), nullptr);
    EXPECT_EQ(f.fs.find("/tmp/big")->size_shown, 10u);
}

// An SFTP client's packets.
struct Packet {
    std::string body;
    Packet& u8(std::uint8_t v) {
        body += static_cast<char>(v);
        return *this;
    }
    // Integers go big-endian, most significant byte first, as SFTP encodes them. u64 is written as
    // the high word, then the low word.
    Packet& u32(std::uint32_t v) {
        for (int s = 24; s >= 0; s -= 8)
            body += static_cast<char>((v >> s) & 0xff);
        return *this;
    }
    Packet& u64(std::uint64_t v) { return u32(static_cast<std::uint32_t>(v >> 32)).u32(static_cast<std::uint32_t>(v)); }
    // A string is a u32 length followed by the raw bytes, with no terminator.
    Packet& str(std::string_view s) {
        u32(static_cast<std::uint32_t>(s.size()));
        body.append(s);
        return *this;
    }
    // Prepends the length of body. The type byte is the first byte of body, so that length counts
    // it.
    std::string wire() const {
        Packet p;
        p.u32(static_cast<std::uint32_t>(body.size()));
        return p.body + body;
    }
};

// A reply with its length and type stripped. For most replies offset 0 is the request id (for
// VERSION it is the version number), and offset 4 is the first field after it.
struct Reply {
    std::uint8_t type = 0;
    std::string body;
    // Reads big-endian. body.at throws std::out_of_range if the field runs past the reply, rather
    // than reading beyond it.
    std::uint32_t u32(std::size_t at) const {
        std::uint32_t v = 0;
        for (std::size_t i = 0; i < 4; ++i)
            v = v << 8 | static_cast<unsigned char>(body.at(at + i));
        return v;
    }
    // For example, str(4) on a HANDLE reply reads the length at bytes 4 to 7 and returns that many
    // bytes starting at 8.
    std::string str(std::size_t at) const { return body.substr(at + 4, u32(at)); }
};

// Splits server output into replies. Each is a 4-byte length n followed by n bytes, the first of
// which is the type, so the body is n - 1 bytes and the next reply starts 4 + n bytes on. Leftover
// bytes too short for a header fail the test.
std::vector<Reply> replies(std::string_view bytes) {
    std::vector<Reply> out;
    while (bytes.size() >= 5) {
        Reply length{0, std::string(bytes.substr(0, 4))};
        const std::uint32_t n = length.u32(0);
        out.push_back(Reply{static_cast<std::uint8_t>(bytes[4]), std::string(bytes.substr(5, n - 1))});
        bytes.remove_prefix(4 + n);
    }
    EXPECT_TRUE(bytes.empty());
    return out;
}

// SFTP version 3 request types. VERSION (2) appears as a literal in the first test.
enum : std::uint8_t {
    INIT = 1,
    OPEN = 3,
    CLOSE = 4,
    READ = 5,
    WRITE = 6,
    FSETSTAT = 10,
    OPENDIR = 11,
    READDIR = 12,
    MKDIR = 14,
    REALPATH = 16,
    STAT = 17,
    EXTENDED = 200
};
// Reply types the tests check.
enum : std::uint8_t { STATUS = 101, HANDLE = 102, DATA = 103, NAME = 104, ATTRS = 105 };

class Sftp : public ::testing::Test {
protected:
    // Frames one packet and parses everything the server answers to that single feed.
    std::vector<Reply> send(const Packet& p) { return replies(server.feed(p.wire())); }
    // The handle of an OPEN for writing `path` (WRITE|CREAT|TRUNC, mode 0644).
    std::string open_for_writing(std::uint32_t id, const std::string& path) {
        // After the open flags come attribute flags 4, meaning only the permissions field follows.
        const auto r = send(Packet().u8(OPEN).u32(id).str(path).u32(0x1a).u32(4).u32(0644));
        EXPECT_EQ(r.size(), 1u);
        // Any other answer gives an empty handle, so callers can stop with
        // ASSERT_FALSE(handle.empty()).
        if (r.size() != 1 || r[0].type != HANDLE)
            return {};
        return r[0].str(4);
    }
    std::uint32_t status(const std::vector<Reply>& r) {
        EXPECT_EQ(r.size(), 1u);
        // 999 matches none of the status codes used here, so a missing or non-STATUS reply never
        // passes for an expected code.
        return r.size() == 1 && r[0].type == STATUS ? r[0].u32(4) : 999;
    }

    // f is declared before server, so the file system is constructed by the time server's
    // initializer takes a reference to it. Swapping the two would hand server an unconstructed
    // member.
    Fs f;
    // Home "/root" resolves relative paths, the user is "root", and 1024 bytes are kept per file.
    SftpServer server{f.fs, "/root", "root", 1024};
};

TEST_F(Sftp, APutAsOpenSshSendsIt) {
    // The same order a client upload follows: INIT, REALPATH of ".", STAT of the target directory,
    // OPEN, the WRITEs, FSETSTAT, then CLOSE.
    auto r = send(Packet().u8(INIT).u32(3));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, 2); // VERSION
    EXPECT_EQ(r[0].u32(0), 3u);

    r = send(Packet().u8(REALPATH).u32(1).str("."));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, NAME);
    // NAME holds a count at offset 4, then the first filename at offset 8.
    EXPECT_EQ(r[0].u32(4), 1u);
    EXPECT_EQ(r[0].str(8), "/root");

    r = send(Packet().u8(STAT).u32(2).str("/tmp/"));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, ATTRS);
    // With the size, uid/gid and permissions flags set, ATTRS holds flags at 4, size at 8, uid at
    // 16, gid at 20 and permissions at 24. A directory's file-type bits are 040000.
    EXPECT_EQ(r[0].u32(24) & 0170000, 040000u); // a directory's permissions

    const std::string handle = open_for_writing(3, "/tmp/x.bin");
    ASSERT_FALSE(handle.empty());
    // Two writes in one read, as a pipelining client sends them.
    std::string both = Packet()
                           .u8(WRITE)
                           .u32(4)
                           .str(handle)
                           .u64(0)
                           .str("\x7f"
                                "ELF")
                           .wire() +
                       Packet().u8(WRITE).u32(5).str(handle).u64(4).str("rest").wire();
    // One feed carrying two packets must give two replies, in order.
    r = replies(server.feed(both));
    ASSERT_EQ(r.size(), 2u);
    // Status 0 (OK) for the first write. The second reply is matched by its request id, 5.
    EXPECT_EQ(r[0].u32(4), 0u);
    EXPECT_EQ(r[1].u32(0), 5u);
    // Attribute flags 4 carry only permissions, which changes the file's mode to 0755.
    EXPECT_EQ(status(send(Packet().u8(FSETSTAT).u32(6).str(handle).u32(4).u32(0755))), 0u);
    EXPECT_TRUE(server.take().empty()); // not closed yet
    // CLOSE is what completes the upload and makes it available to take().
    EXPECT_EQ(status(send(Packet().u8(CLOSE).u32(7).str(handle))), 0u);

    const auto files = server.take();
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].path, "/tmp/x.bin");
    EXPECT_EQ(files[0].via, "sftp");
    // Eight bytes: four from the first write at offset 0 and four from "rest" at offset 4.
    EXPECT_EQ(files[0].size, 8u);
    EXPECT_EQ(files[0].sha256, sha256_hex_of("\x7f"
                                             "ELFrest"));
    ASSERT_NE(f.fs.find("/tmp/x.bin"), nullptr);
    EXPECT_EQ(f.fs.find("/tmp/x.bin")->content, "\x7f"
                                                "ELFrest");
    EXPECT_EQ(f.fs.find("/tmp/x.bin")->mode, 0755u);

    // It is listed with the rest of /tmp, then the listing ends.
    r = send(Packet().u8(OPENDIR).u32(8).str("/tmp"));
    ASSERT_EQ(r.size(), 1u);
    ASSERT_EQ(r[0].type, HANDLE);
    const std::string dir = r[0].str(4);
    // The first READDIR returns /tmp's one entry. The next returns status 1 (EOF) to end the
    // listing.
    r = send(Packet().u8(READDIR).u32(9).str(dir));
    ASSERT_EQ(r.size(), 1u);
    EXPECT_EQ(r[0].type, NAME);
    EXPECT_EQ(r[0].u32(4), 1u);
    EXPECT_EQ(r[0].str(8), "x.bin");
    EXPECT_EQ(status(send(Packet().u8(READDIR).u32(10).str(dir))), 1u); // EOF
}

// take(true) also returns files still open. /tmp/a is built from a write at offset 3 and then one
// at offset 0, so its hash must be over "abcdef" in file order, not arrival order.
TEST_F(Sftp, WritesOutOfOrderAndFilesLeftOpenAreStillHashedRight) {
    const std::string a = open_for_writing(1, "/tmp/a");
    send(Packet().u8(WRITE).u32(2).str(a).u64(3).str("def"));
    send(Packet().u8(WRITE).u32(3).str(a).u64(0).str("abc"));
    send(Packet().u8(CLOSE).u32(4).str(a));
    const std::string b = open_for_writing(5, "b"); // relative: the home directory
    send(Packet().u8(WRITE).u32(6).str(b).u64(0).str("left open"));
    auto files = server.take(true);
    ASSERT_EQ(files.size(), 2u);
    EXPECT_EQ(files[0].sha256, sha256_hex_of("abcdef"));
    EXPECT_EQ(files[1].path, "/root/b");
    EXPECT_EQ(files[1].sha256, sha256_hex_of("left open"));
}

// Codes as SFTP defines them: 2 no such file, 3 permission denied, 4 failure (MKDIR of an existing
// directory), 5 bad message, 8 unsupported.
TEST_F(Sftp, RefusalsAndUnknownRequests) {
    // Into a missing directory, reading a missing file, writing /proc, an unknown extension.
    EXPECT_EQ(status(send(Packet().u8(OPEN).u32(1).str("/nowhere/x").u32(0x1a).u32(0))), 2u);
    EXPECT_EQ(status(send(Packet().u8(OPEN).u32(2).str("/tmp/none").u32(1).u32(0))), 2u);
    EXPECT_EQ(status(send(Packet().u8(OPEN).u32(3).str("/proc/x").u32(0x1a).u32(0))), 3u);
    EXPECT_EQ(status(send(Packet().u8(EXTENDED).u32(4).str("expand-path@openssh.com").str("~"))), 8u);
    EXPECT_EQ(status(send(Packet().u8(MKDIR).u32(5).str("/tmp/d").u32(0))), 0u);
    EXPECT_EQ(status(send(Packet().u8(MKDIR).u32(6).str("/tmp/d").u32(0))), 4u);
    // A field that runs past its packet.
    EXPECT_EQ(status(send(Packet().u8(OPEN).u32(7).u32(100))), 5u);
    // Reading a persona file back.
    auto r = send(Packet().u8(OPEN).u32(8).str("/etc/passwd").u32(1).u32(0));
    ASSERT_EQ(r[0].type, HANDLE);
    // Asks for 4096 bytes from offset 0. The file is shorter, so DATA holds all of it.
    r = send(Packet().u8(READ).u32(9).str(r[0].str(4)).u64(0).u32(4096));
    ASSERT_EQ(r[0].type, DATA);
    EXPECT_EQ(r[0].str(4), "root:x:0:0::/root:/bin/bash\n");
    EXPECT_FALSE(server.over());
    // A length no client sends ends it.
    EXPECT_EQ(server.feed(Packet().u32(0x7fffffff).u8(1).body), "");
    EXPECT_TRUE(server.over());
}

class Quarantined : public ::testing::Test {
protected:
    // Each test gets its own temporary application directory to hold the quarantine.
    test::TempAppDir app_dir{"vantrel-quarantine-"};
#ifndef _WIN32 // Windows keeps owners in ACLs, not in a mode
    // Masks to the permission bits, including setuid, setgid and sticky, and drops the file-type
    // bits.
    unsigned mode_of(const std::filesystem::path& p) {
        struct stat info {};
        EXPECT_EQ(::stat(p.c_str(), &info), 0) << p;
        return info.st_mode & 07777;
    }
#endif
};

TEST_F(Quarantined, KeptOnceUnderItsHashOwnerOnlyAndWithinLimits) {
    // Limits are 10 bytes per file and 16 in total. The file kept here is 9 bytes.
    Quarantine q(app_dir.path(), QuarantineLimits{10, 16});
    const std::string bytes = "\x7f"
                              "ELF12345";
    const std::string hash = sha256_hex_of(bytes);
    EXPECT_TRUE(q.keep(hash, bytes, bytes.size()));
    // Keeping the same hash twice succeeds without writing a second file, as the directory count
    // later shows.
    EXPECT_TRUE(q.keep(hash, bytes, bytes.size())); // the same again: there already
    // Files are named by their hash under QUARANTINE_DIR, with owner-only modes 0700 for the
    // directory and 0600 for each file.
    const auto dir = app_dir.path() / QUARANTINE_DIR;
#ifndef _WIN32
    EXPECT_EQ(mode_of(dir), 0700u);
    EXPECT_EQ(mode_of(dir / hash), 0600u);
#endif
    EXPECT_EQ(test::read_file(dir / hash), bytes);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);

    const std::string big = "0123456789A";
    EXPECT_FALSE(q.keep(sha256_hex_of(big), big, big.size()));              // over the file cap
    // The third argument is the full size. When fewer bytes than that are given, nothing is
    // written.
    EXPECT_FALSE(q.keep(sha256_hex_of(big), big.substr(0, 4), big.size())); // only its hash came
    const std::string more = "abcdefghi";
    EXPECT_FALSE(q.keep(sha256_hex_of(more), more, more.size())); // 9 + 9 > 16 in all
    // A name that is not a hash is refused, and the directory count stays at one.
    EXPECT_FALSE(q.keep("../../etc/passwd", "x", 1));             // not a hash
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir), {}), 1);
}

TEST_F(Quarantined, ASessionListsWhatCameAndBinariesItWrote) {
    // A service with a single login pair and a persona. take() of the address must succeed before
    // a terminal opens for it.
    auto service = std::make_shared<ShellService>(
        shell_settings(Settings::parse(R"({"shell_logins": {"pairs": [["root", "admin"]]}})")), shell_debian_12(),
        "web01", app_dir.path());
    ASSERT_TRUE(service->take("203.0.113.7"));
    ShellTerminal terminal(*service, "root", "203.0.113.7", false, 80, 24, "");
    // echo -e writes five bytes plus a newline, and printf appends two more with no newline,
    // giving the eight expected bytes. "notes" holds plain text, so it is not listed as an upload.
    terminal.keys("cd /tmp; echo -e '\\x7f\\x45\\x4c\\x46\\x02' > .x; printf '\\x01\\x02' >> .x; echo hello > notes\n");
    // A binary removed before finish leaves nothing to list.
    terminal.keys("echo -ne '\\x00' > /dev/shm/gone; rm /dev/shm/gone\n");
    ConversationRecord record;
    terminal.finish(record, 23);
    const std::string expected = "\x7f"
                                 "ELF\x02\n\x01\x02";
    const std::string hash = sha256_hex_of(expected);
    ASSERT_EQ(record.extra["uploads"].size(), 1u) << record.extra.dump();
    const auto& u = record.extra["uploads"][0];
    EXPECT_EQ(u["name"], ".x");
    EXPECT_EQ(u["path"], "/tmp/.x");
    EXPECT_EQ(u["via"], "shell");
    EXPECT_EQ(u["size"], expected.size());
    EXPECT_EQ(u["sha256"], hash);
    // Quarantined, and the file is present under its hash.
    EXPECT_EQ(u["quarantined"], true);
    EXPECT_EQ(test::read_file(app_dir.path() / QUARANTINE_DIR / hash), expected);
}

TEST_F(Quarantined, AnScpUploadThroughTheTerminal) {
    // quarantine_file_bytes of 5 caps how many bytes are kept per file.
    auto service = std::make_shared<ShellService>(
        shell_settings(
            Settings::parse(R"({"shell_logins": {"pairs": [["root", "admin"]], "quarantine_file_bytes": 5}})")),
        shell_debian_12(), "web01", app_dir.path());
    ASSERT_TRUE(service->take("203.0.113.7"));
    ShellTerminal terminal(*service, "root", "203.0.113.7", false, 0, 0, "");
    // start_scp gives nothing for a command that is not an scp sink, and one zero byte for one
    // that is.
    ASSERT_FALSE(terminal.start_scp("uname -a"));
    ASSERT_EQ(terminal.start_scp("scp -t /tmp/"), std::string(1, '\0'));
    // Four zero bytes: a header answer and a data answer for each file. a.sh carries "ls\n\n",
    // which is 4 bytes.
    EXPECT_EQ(terminal.transfer(std::string("C0755 4 a.sh\nls\n\n") + '\0' + "C0644 6 b.bin\nsixsix" + '\0'),
              std::string(4, '\0'));
    // The uploaded file is visible to later commands, with its 0755 mode and 4-byte size.
    EXPECT_NE(terminal.exec("ls -l /tmp/a.sh").find("-rwxr-xr-x 1 root root     4 Jan  8 10:02 /tmp/a.sh\n"),
              std::string::npos);
    ConversationRecord record;
    terminal.finish(record, 22);
    // The scp command is logged among the commands like any typed line.
    EXPECT_EQ(record.extra["commands"], nlohmann::ordered_json::array({"scp -t /tmp/", "ls -l /tmp/a.sh"}));
    const auto& up = record.extra["uploads"];
    ASSERT_EQ(up.size(), 2u);
    // a.sh's 4 bytes fit within the cap of 5, so it is quarantined.
    EXPECT_EQ(up[0]["sha256"], sha256_hex_of("ls\n\n"));
    EXPECT_EQ(up[0]["quarantined"], true);
    EXPECT_EQ(up[1]["size"], 6);
    EXPECT_EQ(up[1]["quarantined"], false); // over quarantine_file_bytes: its hash only
    EXPECT_EQ(up[1]["sha256"], sha256_hex_of("sixsix"));
}

} // namespace
} // namespace vantrel::decoys::shell

namespace vantrel::decoys {
namespace {

// Addresses a fetch must never reach, however the URL spells them: the answer comes before
// any connection is tried.
TEST(Fetching, InwardAddressesAreRefused) {
    test::TempAppDir app_dir{"vantrel-fetch-unit-"};
    Quarantine q(app_dir.path(), {});
    const shell::FetchSettings settings{true, std::chrono::seconds(5), false};
    // A first probe tells whether the build can fetch at all. Without an HTTP client every URL
    // gets that same error, so the address checks would prove nothing.
    if (fetch_download("http://127.0.0.1/x", settings, q, [] { return false; })["error"] ==
        "not fetched: this build has no HTTP client")
        GTEST_SKIP() << "this build has no HTTP client";
    // Loopback, private, shared, link-local and unspecified IPv4 ranges; IPv6 loopback,
    // unique-local and link-local; an IPv4-mapped loopback; the name localhost; and a URL hiding
    // an address behind user info and a port. Each must give an error naming an internal address,
    // and no hash.
    for (const char* url : {"http://127.0.0.1/x", "http://10.1.2.3/x", "http://192.168.0.10:8080/a.sh",
                            "http://172.20.0.1/x", "http://169.254.169.254/latest/meta-data/", "http://100.64.1.1/x",
                            "http://0.0.0.0/x", "http://[::1]/x", "http://[::ffff:127.0.0.1]/x", "http://[fd00::1]/x",
                            "http://[fe80::1]/x", "http://localhost/x", "https://user@127.0.0.1:443/x"}) {
        const FetchEntry e = fetch_download(url, settings, q, [] { return false; });
        ASSERT_TRUE(e.contains("error")) << url;
        EXPECT_NE(e["error"].get<std::string>().find("internal address"), std::string::npos) << url << e.dump();
        EXPECT_FALSE(e.contains("sha256"));
    }
    // Other schemes, a missing host and an unclosed IPv6 bracket need only produce some error.
    for (const char* url : {"ftp://203.0.113.1/x", "tftp://203.0.113.1/x", "http:///x", "http://[::1/x"}) {
        const FetchEntry e = fetch_download(url, settings, q, [] { return false; });
        EXPECT_TRUE(e.contains("error")) << url;
    }
    // Refused fetches create no quarantine directory at all.
    EXPECT_FALSE(std::filesystem::exists(app_dir.path() / QUARANTINE_DIR));
}

TEST(Fetching, EntryNames) {
    // The name is the last path segment with the query and fragment dropped. With no path, or a
    // bare slash, it is index.html. Scheme matching ignores case.
    EXPECT_EQ(fetch_entry("http://203.0.113.1/bins/mips?x=1#y")["name"], "mips");
    EXPECT_EQ(fetch_entry("http://203.0.113.1")["name"], "index.html");
    EXPECT_EQ(fetch_entry("http://203.0.113.1/")["name"], "index.html");
    EXPECT_TRUE(fetchable_scheme("HTTP://a/b"));
    EXPECT_FALSE(fetchable_scheme("tftp://a/b"));
}

} // namespace
} // namespace vantrel::decoys
