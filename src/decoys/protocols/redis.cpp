/*
 * parse_resp reads one command from the front of a buffer, either a RESP array of bulk strings or
 * a whitespace-split inline line, and reports the bytes used. It keeps no state, so
 * RedisConversation re-parses pending from its start on each feed and erases only what a complete
 * command used. on_command logs each command, checks it against the COMMANDS table and its arity,
 * then handles AUTH, HELLO and QUIT. The copied RedisIdentity chooses the wordings and whether
 * HELLO and ACL exist. Refusals share one attempt counter that ends the conversation.
 */
#include "decoys/protocols/redis.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

// Redis with a password set: AUTH (and HELLO's AUTH) is recorded and refused, every other
// known command gets -NOAUTH. As the real server does, a command is first looked up and its
// argument count checked, so unknown commands and wrong counts are answered as such even
// before a login; scanners tell Redis by those answers.
namespace vantrel::decoys {

// The second field is acl: false hides HELLO and ACL and picks the 5.x wordings.
const RedisIdentity& redis_ubuntu_20_04() {
    static const RedisIdentity identity{"5.0.7", false};
    return identity;
}

const RedisIdentity& redis_debian_12() {
    static const RedisIdentity identity{"7.0.15", true};
    return identity;
}

namespace {
// Limits for array length, bulk length and an unterminated inline line. Exceeding one makes the
// input malformed instead of buffered.
constexpr std::size_t MAX_ARGS = 64;
constexpr std::size_t MAX_BULK = 8192;
constexpr std::size_t MAX_INLINE = 4096;

// A decimal after a type byte up to CR LF, at `at`; -2 when it needs more, -1 when bad.
long long read_number(std::string_view input, std::size_t& at) {
    const auto end = input.find("\r\n", at);
    if (end == std::string_view::npos)
        return input.size() - at > 20 ? -1 : -2;
    // At most 18 digits, so the value cannot overflow a long long. For "*3\r\n" with at=1 the
    // result is 3 and at becomes 4.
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
    // Input not starting with '*' is one inline line. "PING\r\n" gives args {PING} and used 6,
    // while a blank line gives no args and feed() skips it.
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
        // Running out mid-array discards the args read so far, because used must cover the whole
        // array.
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
        // A bulk needs its size plus CRLF, so "$3\r\nget\r\n" needs 5 bytes after the length line.
        if (input.size() - at < static_cast<std::size_t>(size) + 2)
            return RespCommand{};
        if (input.substr(at + size, 2) != "\r\n") {
            command.status = RespCommand::malformed;
            return command;
        }
        command.args.emplace_back(input.substr(at, size));
        at += size + 2;
    }
    // For "*0\r\n" the loop is skipped, giving complete with no args and used 4.
    command.used = at;
    command.status = RespCommand::complete;
    return command;
}

namespace {

// Commands a scanner or a client tries first, with Redis's arity: n exactly, -n at least n.
struct CommandArity {
    std::string_view name;
    int arity;
};
constexpr CommandArity COMMANDS[] = {
    {"get", 2},       {"set", -3},       {"del", -2},    {"exists", -2},   {"keys", 2},      {"type", 2},
    {"ttl", 2},       {"scan", -2},      {"select", 2},  {"dbsize", 1},    {"info", -1},     {"ping", -1},
    {"echo", 2},      {"config", -2},    {"client", -2}, {"command", -1},  {"flushall", -1}, {"flushdb", -1},
    {"save", 1},      {"bgsave", -1},    {"slaveof", 3}, {"replicaof", 3}, {"module", -2},   {"eval", -3},
    {"monitor", 1},   {"subscribe", -2}, {"hgetall", 2}, {"lrange", 4},    {"sync", 1},      {"debug", -2},
    {"shutdown", -1}, {"lastsave", 1},   {"time", 1},    {"role", 1},      {"auth", -2},     {"quit", 1},
    {"hello", -1},    {"acl", -2},       {"incr", 2},    {"mget", -2},     {"hget", 3},      {"lpush", -3},
};

// Without acl, HELLO and ACL fall through to the unknown-command answer.
const CommandArity* find_command(const std::string& lower, bool acl) {
    for (const auto& command : COMMANDS) {
        if (command.name == lower)
            return (command.name == "hello" || command.name == "acl") && !acl ? nullptr : &command;
    }
    return nullptr;
}

class RedisConversation final : public Conversation {
public:
    explicit RedisConversation(const RedisIdentity& identity) : id(identity) { record.protocol = "redis"; }
    std::string start() override { return {}; }
    bool finished() const override { return done; }

    // Pipelined commands get their replies in order. A malformed one ends the conversation and
    // drops the rest.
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
        // For AUTH and HELLO only the verb is logged, so the password is kept only through
        // add_login.
        record.transcript.add(verb == "AUTH" || verb == "HELLO" ? verb : line);
        std::string lower = verb;
        for (char& c : lower)
            c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
        const CommandArity* command = find_command(lower, id.acl);
        if (!command)
            return unknown_command(args);
        const auto count = static_cast<int>(args.size());
        // Positive arity is exact and negative is a minimum; the second test cannot fire for
        // positive arity. "GET a b" (3 vs 2) and "SET a" (2 < 3) both fail.
        if ((command->arity > 0 && count != command->arity) || count < -command->arity)
            return "-ERR wrong number of arguments for '" + lower + "' command\r\n";
        if (verb == "AUTH") {
            if (args.size() > 3)
                return "-ERR syntax error\r\n";
            // A user and a password are a credential even where the release takes no user.
            add_login(record, args.size() == 3 ? args[1] : "default", args.back());
            // "AUTH alice pw" without acl still records alice/pw and counts an attempt, but is
            // answered with the wrong-number error.
            if (args.size() == 3 && !id.acl) {
                refuse();
                return "-ERR wrong number of arguments for 'auth' command\r\n";
            }
            return refuse();
        }
        if (verb == "HELLO") {
            // "HELLO 3 AUTH u p" has size 5, so i=2 passes 4 < 5 and records u/p. A trailing "AUTH
            // u" is not taken.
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
        // Counts AUTH and HELLO refusals together. The refusal that reaches the limit is still
        // sent.
        if (++attempts >= MAX_ATTEMPTS)
            done = true;
        return id.acl ? "-WRONGPASS invalid username-password pair or user is disabled.\r\n"
                      : "-ERR invalid password\r\n";
    }

    // "unknown command `x`, with args beginning with: `a`, `b`, " (5.x) or
    // "unknown command 'x', with args beginning with: 'a' 'b' " (6.0 and later), each part
    // cut at 128 bytes as the server cuts it.
    std::string unknown_command(const std::vector<std::string>& args) const {
        const char quote = id.acl ? '\'' : '`';
        const std::string_view separator = id.acl ? " " : ", ";
        auto part = [&](const std::string& text) {
            std::string cut;
            for (const char c : text.substr(0, 128))
                cut += (c == '\r' || c == '\n') ? ' ' : c; // an error line stays one line
            return quote + cut + quote;
        };
        std::string out = "-ERR unknown command " + part(args[0]) + ", with args beginning with: ";
        // Arguments are appended while the line is under 512 bytes, so the last one appended may
        // carry it past that.
        for (std::size_t i = 1; i < args.size() && out.size() < 512; ++i)
            out += part(args[i]) + std::string(separator);
        return out + "\r\n";
    }

    RedisIdentity id;
    std::string pending;
    int attempts = 0;
    bool done = false;
};

} // namespace

std::unique_ptr<Conversation> make_redis_conversation() {
    return make_redis_conversation_for(redis_ubuntu_20_04());
}

std::unique_ptr<Conversation> make_redis_conversation_for(const RedisIdentity& identity) {
    return std::make_unique<RedisConversation>(identity);
}

} // namespace vantrel::decoys
