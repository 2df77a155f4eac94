/*
 * A memcached that speaks only its text protocol. Its answers come from a MemcachedIdentity, which
 * each identity function keeps as a function-local static and which the conversation copies. feed
 * splits input into lines; a storage command switches it into swallowing the announced byte count
 * plus CR LF as raw bytes, and then replies STORED. general_stats derives uptime and time from the
 * system clock, so successive stats replies advance as a running server's would. Verbs are
 * compared case-sensitively, and a first byte of 0x80 ends the session unanswered.
 */
#include "decoys/protocols/memcached.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

#include <charconv>
#include <chrono>

// An open memcached speaking its text protocol: stats and version answered as the build in
// its identity would, lookups empty, stores acknowledged and forgotten. The binary protocol
// is not spoken.
namespace vantrel::decoys {

const MemcachedIdentity& memcached_ubuntu_20_04() {
    static const MemcachedIdentity identity{"1.5.22", "2.1.11-stable", 811, 4, 64LL * 1024 * 1024, 1024};
    return identity;
}

const MemcachedIdentity& memcached_debian_12() {
    static const MemcachedIdentity identity{"1.6.18", "2.1.12-stable", 723, 4, 64LL * 1024 * 1024, 1024};
    return identity;
}

namespace {

// This is the largest data block a storage command may announce; larger counts get CLIENT_ERROR
// before any bytes are read.
constexpr std::size_t DATA_LIMIT = 32 * 1024;

// The daemon "started" with the program: uptime grows and `time` is the clock, as a
// long-running memcached's would.
const auto PROCESS_START = std::chrono::system_clock::now();
// This is seventeen days plus 4711 seconds, added to real elapsed time. Example: 100 seconds after
// start, uptime reads 1473611.
constexpr long long UPTIME_BEFORE_START = 3600LL * 24 * 17 + 4711;

// `stats` as memcached writes it: general counters in its order, then END.
std::string general_stats(const MemcachedIdentity& id) {
    using namespace std::chrono;
    const auto now = system_clock::now();
    const long long uptime = UPTIME_BEFORE_START + duration_cast<seconds>(now - PROCESS_START).count();
    const long long unix_time = duration_cast<seconds>(now.time_since_epoch()).count();
    std::string out;
    auto stat = [&out](std::string_view name, const std::string& value) {
        out += "STAT ";
        out += name;
        out += ' ';
        out += value;
        out += "\r\n";
    };
    // Counters tied to the identity come from it; the rest are fixed strings that stay the same
    // between calls.
    stat("pid", std::to_string(id.pid));
    stat("uptime", std::to_string(uptime));
    stat("time", std::to_string(unix_time));
    stat("version", id.version);
    stat("libevent", id.libevent);
    stat("pointer_size", "64");
    stat("rusage_user", "31.412861");
    stat("rusage_system", "27.905311");
    stat("max_connections", std::to_string(id.max_connections));
    stat("curr_connections", "2");
    stat("total_connections", "214");
    stat("rejected_connections", "0");
    stat("connection_structures", "3");
    stat("reserved_fds", "20");
    // Hit and miss counters stay zero, which fits a server whose lookups all come back empty.
    for (const char* name :
         {"cmd_get",     "cmd_set",       "cmd_flush",   "cmd_touch",   "get_hits",     "get_misses",  "get_expired",
          "get_flushed", "delete_misses", "delete_hits", "incr_misses", "incr_hits",    "decr_misses", "decr_hits",
          "cas_misses",  "cas_hits",      "cas_badval",  "touch_hits",  "touch_misses", "auth_cmds",   "auth_errors"})
        stat(name, "0");
    stat("bytes_read", "1377");
    stat("bytes_written", "41930");
    stat("limit_maxbytes", std::to_string(id.limit_maxbytes));
    stat("accepting_conns", "1");
    stat("listen_disabled_num", "0");
    stat("time_in_listen_disabled_us", "0");
    stat("threads", std::to_string(id.threads));
    stat("conn_yields", "0");
    stat("hash_power_level", "16");
    stat("hash_bytes", "524288");
    stat("hash_is_expanding", "0");
    for (const char* name :
         {"bytes", "curr_items", "total_items", "expired_unfetched", "evicted_unfetched", "evictions", "reclaimed"})
        stat(name, "0");
    return out + "END\r\n";
}

class MemcachedConversation final : public Conversation {
public:
    explicit MemcachedConversation(const MemcachedIdentity& identity) : id(identity) { record.protocol = "memcached"; }
    std::string start() override { return {}; }
    bool finished() const override { return done; }

    // The first byte of the first non-empty chunk decides the protocol; 0x80 marks a binary
    // request, which is recorded and closed without a reply.
    std::string feed(std::string_view in) override {
        if (!started && !in.empty()) {
            started = true;
            if (static_cast<unsigned char>(in[0]) == 0x80) {
                record.transcript.add("[binary protocol]");
                done = true;
                return {};
            }
        }
        lines.append(in);
        std::string out;
        while (!done) {
            // While a data block is pending, raw bytes are discarded regardless of line breaks;
            // STORED is sent only once the block and its CR LF are fully consumed.
            if (data_left > 0) {
                const std::string part = lines.take(data_left);
                if (part.empty())
                    break;
                data_left -= part.size();
                if (data_left == 0)
                    out += "STORED\r\n";
                continue;
            }
            auto line = lines.next();
            if (!line)
                break;
            out += on_line(*line);
        }
        if (!done && lines.overflowed())
            done = true;
        return out;
    }

private:
    std::string on_line(const std::string& line) {
        record.transcript.add(line);
        auto [verb, argument] = split_command(line);
        // A stats call with any argument, such as "stats items", returns only END.
        if (verb == "stats") {
            if (!argument.empty())
                return "END\r\n";
            return general_stats(id);
        }
        if (verb == "version")
            return "VERSION " + id.version + "\r\n";
        if (verb == "get" || verb == "gets" || verb == "gat" || verb == "gats")
            return "END\r\n";
        if (verb == "set" || verb == "add" || verb == "replace" || verb == "append" || verb == "prepend" ||
            verb == "cas") {
            // <key> <flags> <exptime> <bytes> [...]: the data block and its CR LF follow.
            std::string_view rest = argument;
            // Words are counted by spaces; the word at index 3 is the byte count. Example: "set k
            // 0 0 5" gives bytes 5, so data_left becomes 7.
            std::size_t field = 0, bytes = 0;
            bool noreply = false;
            while (!rest.empty()) {
                const auto space = rest.find(' ');
                const std::string_view word = rest.substr(0, space);
                if (field == 3 && std::from_chars(word.data(), word.data() + word.size(), bytes).ec != std::errc())
                    return "CLIENT_ERROR bad command line format\r\n";
                if (word == "noreply")
                    noreply = true;
                ++field;
                rest = space == std::string_view::npos ? std::string_view() : rest.substr(space + 1);
            }
            // Fewer than four fields, or a block over DATA_LIMIT, is refused without entering data
            // mode.
            if (field < 4 || bytes > DATA_LIMIT)
                return "CLIENT_ERROR bad command line format\r\n";
            data_left = bytes + 2;
            (void)noreply;
            return {};
        }
        if (verb == "delete" || verb == "incr" || verb == "decr" || verb == "touch")
            return "NOT_FOUND\r\n";
        if (verb == "flush_all")
            return "OK\r\n";
        // quit ends the conversation with no reply, as memcached closes the socket.
        if (verb == "quit") {
            done = true;
            return {};
        }
        return "ERROR\r\n";
    }

    // The identity is held by value, so the conversation does not depend on the lifetime of the
    // reference it was built from.
    MemcachedIdentity id;
    // Lines are limited to 2048 bytes; a longer line ends the conversation through the overflow
    // check in feed.
    LineBuffer lines{2048};
    std::size_t data_left = 0;
    bool started = false;
    bool done = false;
};

} // namespace

// The default conversation uses the identity returned by memcached_ubuntu_20_04.
std::unique_ptr<Conversation> make_memcached_conversation() {
    return make_memcached_conversation_for(memcached_ubuntu_20_04());
}

std::unique_ptr<Conversation> make_memcached_conversation_for(const MemcachedIdentity& identity) {
    return std::make_unique<MemcachedConversation>(identity);
}

} // namespace vantrel::decoys
