#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

#include <charconv>

// An open memcached speaking its text protocol: stats and version answered, lookups
// empty, stores acknowledged and forgotten. The binary protocol is not spoken.
namespace vantrel::decoys {
namespace {

constexpr std::size_t DATA_LIMIT = 32 * 1024;

class MemcachedConversation final : public Conversation {
public:
    explicit MemcachedConversation(const Persona& persona) : version(persona.memcached_version) {
        record.protocol = "memcached";
    }
    std::string start() override { return {}; }
    bool finished() const override { return done; }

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
    std::string version;
    std::string on_line(const std::string& line) {
        record.transcript.add(line);
        auto [verb, argument] = split_command(line);
        if (verb == "stats") {
            if (!argument.empty())
                return "END\r\n";
            const auto uptime = std::to_string(3600 * 24 * 17 + 4711);
            return "STAT pid 1123\r\nSTAT uptime " + uptime + "\r\nSTAT version " + version +
                   "\r\nSTAT libevent 2.1.12-stable\r\nSTAT pointer_size 64\r\n"
                   "STAT curr_connections 2\r\nSTAT total_connections 214\r\nSTAT cmd_get 0\r\nSTAT cmd_set 0\r\n"
                   "STAT get_hits 0\r\nSTAT get_misses 0\r\nSTAT threads 4\r\nSTAT bytes 0\r\nSTAT curr_items 0\r\n"
                   "STAT total_items 0\r\nSTAT limit_maxbytes 67108864\r\nEND\r\n";
        }
        if (verb == "version")
            return "VERSION " + version + "\r\n";
        if (verb == "get" || verb == "gets" || verb == "gat" || verb == "gats")
            return "END\r\n";
        if (verb == "set" || verb == "add" || verb == "replace" || verb == "append" || verb == "prepend" ||
            verb == "cas") {
            // <key> <flags> <exptime> <bytes> [...]: the data block and its CR LF follow.
            std::string_view rest = argument;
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
        if (verb == "quit") {
            done = true;
            return {};
        }
        return "ERROR\r\n";
    }

    LineBuffer lines{2048};
    std::size_t data_left = 0;
    bool started = false;
    bool done = false;
};

} // namespace

std::unique_ptr<Conversation> make_memcached_conversation(const Persona& persona) {
    return std::make_unique<MemcachedConversation>(persona);
}

} // namespace vantrel::decoys
