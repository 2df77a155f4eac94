#include "decoys/protocols/redis.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

// Redis with a password set: every command before AUTH gets -NOAUTH, AUTH (and HELLO's
// AUTH) is recorded and refused with -WRONGPASS.
namespace vantrel::decoys {

namespace {
constexpr std::size_t MAX_ARGS = 64;
constexpr std::size_t MAX_BULK = 8192;
constexpr std::size_t MAX_INLINE = 4096;

// A decimal after a type byte up to CR LF, at `at`; -2 when it needs more, -1 when bad.
long long read_number(std::string_view input, std::size_t& at) {
    const auto end = input.find("\r\n", at);
    if (end == std::string_view::npos)
        return input.size() - at > 20 ? -1 : -2;
    if (end == at || end - at > 18)
        return -1;
    long long value = 0;
    for (std::size_t i = at; i < end; ++i) {
        if (input[i] < '0' || input[i] > '9')
            return -1;
        value = value * 10 + (input[i] - '0');
    }
    at = end + 2;
    return value;
}
} // namespace

RespCommand parse_resp(std::string_view input) {
    RespCommand command;
    if (input.empty())
        return command;
    if (input[0] != '*') {
        const auto end = input.find('\n');
        if (end == std::string_view::npos) {
            command.status = input.size() > MAX_INLINE ? RespCommand::malformed : RespCommand::need_more;
            return command;
        }
        std::string_view line = input.substr(0, end);
        if (!line.empty() && line.back() == '\r')
            line.remove_suffix(1);
        std::size_t i = 0;
        while (i < line.size()) {
            while (i < line.size() && (line[i] == ' ' || line[i] == '\t'))
                ++i;
            const std::size_t start = i;
            while (i < line.size() && line[i] != ' ' && line[i] != '\t')
                ++i;
            if (i > start)
                command.args.emplace_back(line.substr(start, i - start));
        }
        command.used = end + 1;
        command.status = RespCommand::complete;
        return command;
    }
    std::size_t at = 1;
    const long long count = read_number(input, at);
    if (count == -2)
        return command;
    if (count < 0 || count > static_cast<long long>(MAX_ARGS)) {
        command.status = RespCommand::malformed;
        return command;
    }
    for (long long i = 0; i < count; ++i) {
        if (at >= input.size())
            return RespCommand{};
        if (input[at] != '$') {
            command.status = RespCommand::malformed;
            return command;
        }
        ++at;
        const long long size = read_number(input, at);
        if (size == -2)
            return RespCommand{};
        if (size < 0 || size > static_cast<long long>(MAX_BULK)) {
            command.status = RespCommand::malformed;
            return command;
        }
        if (input.size() - at < static_cast<std::size_t>(size) + 2)
            return RespCommand{};
        if (input.substr(at + size, 2) != "\r\n") {
            command.status = RespCommand::malformed;
            return command;
        }
        command.args.emplace_back(input.substr(at, size));
        at += size + 2;
    }
    command.used = at;
    command.status = RespCommand::complete;
    return command;
}

namespace {

class RedisConversation final : public Conversation {
public:
    RedisConversation() { record.protocol = "redis"; }
    std::string start() override { return {}; }
    bool finished() const override { return done; }

    std::string feed(std::string_view in) override {
        pending.append(in.data(), in.size());
        std::string out;
        while (!done) {
            RespCommand command = parse_resp(pending);
            if (command.status == RespCommand::need_more)
                break;
            if (command.status == RespCommand::malformed) {
                record.transcript.add("[malformed command]");
                out += "-ERR Protocol error: invalid multibulk length\r\n";
                done = true;
                break;
            }
            pending.erase(0, command.used);
            if (!command.args.empty())
                out += on_command(command.args);
        }
        return out;
    }

private:
    std::string on_command(const std::vector<std::string>& args) {
        std::string line;
        for (const auto& arg : args) {
            if (!line.empty())
                line += ' ';
            line += clean_text(arg);
        }
        const std::string verb = upper_ascii(args[0]);
        record.transcript.add(verb == "AUTH" || verb == "HELLO" ? verb : line);
        if (verb == "AUTH") {
            if (args.size() < 2 || args.size() > 3)
                return "-ERR wrong number of arguments for 'auth' command\r\n";
            add_login(record, args.size() == 3 ? args[1] : "default", args.back());
            return refuse();
        }
        if (verb == "HELLO") {
            for (std::size_t i = 1; i + 2 < args.size(); ++i) {
                if (iequals(args[i], "AUTH")) {
                    add_login(record, args[i + 1], args[i + 2]);
                    return refuse();
                }
            }
            return "-NOAUTH HELLO must be called with the client already authenticated, otherwise the HELLO <proto> "
                   "AUTH <user> <pass> option can be used to authenticate the client and select the RESP protocol "
                   "version at the same time\r\n";
        }
        if (verb == "QUIT") {
            done = true;
            return "+OK\r\n";
        }
        return "-NOAUTH Authentication required.\r\n";
    }

    std::string refuse() {
        if (++attempts >= MAX_ATTEMPTS)
            done = true;
        return "-WRONGPASS invalid username-password pair or user is disabled.\r\n";
    }

    std::string pending;
    int attempts = 0;
    bool done = false;
};

} // namespace

std::unique_ptr<Conversation> make_redis_conversation() {
    return std::make_unique<RedisConversation>();
}

} // namespace vantrel::decoys
