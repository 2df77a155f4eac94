/*
 * Plays a MySQL server up to a refused login. start sends the protocol-10 greeting carrying a
 * random 20-byte scramble, feed frames client packets by their 3-byte length, and on_packet hands
 * each to parse_mysql_login, which reads both the pre-4.1 and 4.1 login layouts. A login naming
 * another auth plugin is first asked, by an auth switch, for a mysql_native_password scramble.
 * Either way deny records the user, the client's scramble and the server's challenge as hex, and
 * answers error 1045; the saved user links the login packet to a later switch answer.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/mysql.h"
#include "decoys/protocols/protocols.h"

// MySQL 5.7 as it greets a client: the protocol-10 handshake offering mysql_native_password,
// the login packet's user, scrambled password and database recorded, then "Access denied".
namespace vantrel::decoys {

namespace {
// Capability bits as the client sets them in its login packet; they decide which optional fields
// follow the user name.
constexpr std::uint32_t CLIENT_CONNECT_WITH_DB = 0x8;
constexpr std::uint32_t CLIENT_PROTOCOL_41 = 0x200;
constexpr std::uint32_t CLIENT_SSL = 0x800;
constexpr std::uint32_t CLIENT_SECURE_CONNECTION = 0x8000;
constexpr std::uint32_t CLIENT_PLUGIN_AUTH = 1u << 19;
constexpr std::uint32_t CLIENT_CONNECT_ATTRS = 1u << 20;
constexpr std::uint32_t CLIENT_PLUGIN_AUTH_LENENC = 1u << 21;
// Largest client payload accepted; a larger declared length ends the exchange.
constexpr std::size_t PACKET_LIMIT = 16 * 1024;

// Reads a NUL-terminated string at `at`; nothing when the NUL is missing.
std::optional<std::string> read_cstring(std::string_view data, std::size_t& at) {
    // at may stand exactly at the end, which then fails the NUL search.
    if (at > data.size())
        return std::nullopt;
    const auto end = data.find('\0', at);
    if (end == std::string_view::npos)
        return std::nullopt;
    std::string value(data.substr(at, end - at));
    at = end + 1;
    return value;
}

// Length-encoded integer: a first byte under 0xfb is the value itself; 0xfc, 0xfd and 0xfe are
// followed by 2, 3 or 8 little-endian bytes, and 0xfb or 0xff give nothing. For fc 10 27 the value
// is 0x2710 = 10000 and at moves 3 bytes.
std::optional<std::uint64_t> read_lenenc(std::string_view data, std::size_t& at) {
    if (at >= data.size())
        return std::nullopt;
    const auto first = static_cast<unsigned char>(data[at]);
    std::size_t width = 0;
    if (first < 0xfb) {
        ++at;
        return first;
    }
    if (first == 0xfc)
        width = 2;
    else if (first == 0xfd)
        width = 3;
    else if (first == 0xfe)
        width = 8;
    else
        return std::nullopt;
    if (at + 1 + width > data.size())
        return std::nullopt;
    std::uint64_t value = 0;
    for (std::size_t i = 0; i < width; ++i)
        value |= std::uint64_t(static_cast<unsigned char>(data[at + 1 + i])) << (8 * i);
    at += 1 + width;
    return value;
}

std::optional<std::string> read_lenenc_string(std::string_view data, std::size_t& at) {
    const auto size = read_lenenc(data, at);
    // All the string's bytes must lie inside data.
    if (!size || *size > data.size() - at)
        return std::nullopt;
    std::string value(data.substr(at, *size));
    at += *size;
    return value;
}

// Frames a payload with its 3-byte little-endian length and the sequence number.
std::string packet(std::uint8_t sequence, std::string_view payload) {
    std::string out;
    put_le16(out, static_cast<std::uint16_t>(payload.size() & 0xffff));
    out += static_cast<char>((payload.size() >> 16) & 0xff);
    out += static_cast<char>(sequence);
    out += payload;
    return out;
}
} // namespace

std::optional<MysqlLogin> parse_mysql_login(std::string_view p) {
    MysqlLogin login;
    std::size_t at = 0;
    if (p.size() < 4)
        return std::nullopt;
    // Only the low 16 capability bits are read first, since a pre-4.1 packet has just two bytes of
    // them.
    const std::uint32_t low = read_le16(p, 0);
    if (!(low & CLIENT_PROTOCOL_41)) {
        // The pre-4.1 packet: capabilities, max packet, user, scramble to the end.
        at = 5;
        auto user = read_cstring(p, at);
        if (!user)
            return std::nullopt;
        login.user = *user;
        login.auth = std::string(p.substr(std::min(at, p.size())));
        if (!login.auth.empty() && login.auth.back() == '\0')
            login.auth.pop_back();
        return login;
    }
    // The 4.1 header is 32 bytes: 4 of capabilities, 4 of maximum packet size, a character set
    // byte and 23 reserved.
    if (p.size() < 32)
        return std::nullopt;
    login.capabilities = read_le32(p, 0);
    // A packet of exactly that header with the SSL bit set asks to start TLS and carries no login.
    if (p.size() == 32 && (login.capabilities & CLIENT_SSL)) {
        login.ssl_request = true;
        return login;
    }
    at = 32;
    auto user = read_cstring(p, at);
    if (!user)
        return std::nullopt;
    login.user = *user;
    // The scramble is length-encoded, prefixed by a single length byte, or NUL-terminated, chosen
    // by the capability bits in that order of precedence.
    if (login.capabilities & CLIENT_PLUGIN_AUTH_LENENC) {
        auto auth = read_lenenc_string(p, at);
        if (!auth)
            return std::nullopt;
        login.auth = *auth;
    } else if (login.capabilities & CLIENT_SECURE_CONNECTION) {
        if (at >= p.size())
            return std::nullopt;
        const auto size = static_cast<unsigned char>(p[at++]);
        if (size > p.size() - at)
            return std::nullopt;
        login.auth = std::string(p.substr(at, size));
        at += size;
    } else {
        auto auth = read_cstring(p, at);
        if (!auth)
            return std::nullopt;
        login.auth = *auth;
    }
    // What follows is optional in practice: a short packet still gives user and scramble.
    if (login.capabilities & CLIENT_CONNECT_WITH_DB) {
        if (auto db = read_cstring(p, at))
            login.database = *db;
        else
            return login;
    }
    if (login.capabilities & CLIENT_PLUGIN_AUTH) {
        if (auto plugin = read_cstring(p, at))
            login.plugin = *plugin;
        else
            return login;
    }
    // The attribute block's total is checked against the packet, and pairs are read from a view
    // cut at the block's end so no key or value runs past it.
    if (login.capabilities & CLIENT_CONNECT_ATTRS) {
        auto total = read_lenenc(p, at);
        if (!total || *total > p.size() - at)
            return login;
        const std::size_t end = at + *total;
        const std::string_view attrs = p.substr(0, end);
        while (at < end) {
            auto key = read_lenenc_string(attrs, at);
            auto value = key ? read_lenenc_string(attrs, at) : std::nullopt;
            if (!value)
                break;
            login.attributes.emplace_back(*key, *value);
        }
    }
    return login;
}

namespace {

class MysqlConversation final : public Conversation {
public:
    // Each random byte b becomes 0x21 + b % 94, a value from 33 to 126.
    explicit MysqlConversation(const Persona& persona) : version(persona.mysql_version) {
        record.protocol = "mysql";
        // Printable, non-zero scramble bytes, as the server makes them.
        for (char c : random_bytes(20))
            salt += static_cast<char>(0x21 + static_cast<unsigned char>(c) % 94);
    }

    std::string start() override {
        std::string payload;
        // Protocol version 10, then the version string.
        payload += '\x0a';
        payload += version;
        payload += '\0';
        // Connection id: 8 plus one random byte, so 8 to 263.
        put_le32(payload, 8 + static_cast<std::uint32_t>(static_cast<unsigned char>(random_bytes(1)[0])));
        payload += salt.substr(0, 8);
        payload += '\0';
        // Lower capabilities 0xf7ff with the SSL bit and 0x20 cleared, so TLS is not offered.
        put_le16(payload, 0xf7ff & ~static_cast<std::uint16_t>(CLIENT_SSL) & ~0x20u);
        // Character set byte, status flags 0x0002 and upper capabilities 0x01ff, which cover bits
        // 16 to 24 and so include CLIENT_PLUGIN_AUTH, CLIENT_CONNECT_ATTRS and
        // CLIENT_PLUGIN_AUTH_LENENC.
        payload += '\x21';
        put_le16(payload, 0x0002);
        put_le16(payload, 0x01ff);
        // Scramble length 21 is the 20 salt bytes plus a NUL; the first 8 went before the filler,
        // the other 12 follow the 10 reserved bytes.
        payload += static_cast<char>(21);
        payload += std::string(10, '\0');
        payload += salt.substr(8);
        payload += '\0';
        payload += "mysql_native_password";
        payload += '\0';
        return packet(0, payload);
    }

    std::string feed(std::string_view in) override {
        pending.append(in.data(), in.size());
        std::string out;
        while (!done && pending.size() >= 4) {
            // A 3-byte little-endian payload length then a sequence byte; a packet waits until all
            // 4 + size bytes are in.
            const std::size_t size = read_le16(pending, 0) | (std::size_t(static_cast<unsigned char>(pending[2])) << 16);
            if (size > PACKET_LIMIT) {
                record.transcript.add("[oversized packet]");
                done = true;
                break;
            }
            if (pending.size() < 4 + size)
                break;
            const auto sequence = static_cast<std::uint8_t>(pending[3]);
            const std::string payload = pending.substr(4, size);
            pending.erase(0, 4 + size);
            out += on_packet(sequence, payload);
        }
        return out;
    }

    bool finished() const override { return done; }

private:
    std::string on_packet(std::uint8_t sequence, const std::string& payload) {
        // Once an auth switch has been sent, the next packet is taken as the scramble.
        if (switching) {
            // The answer to our switch to mysql_native_password: the scramble alone.
            return deny(sequence, payload);
        }
        const auto login = parse_mysql_login(payload);
        if (!login) {
            record.transcript.add("[malformed login packet]");
            done = true;
            // Replies carry the client's sequence number plus one.
            return packet(static_cast<std::uint8_t>(sequence + 1), error_payload(1043, "08S01", "Bad handshake"));
        }
        if (login->ssl_request) {
            // TLS was never offered; a client that insists gets nothing more.
            record.transcript.add("[TLS requested]");
            done = true;
            return {};
        }
        user = login->user;
        record.transcript.add_login(
            "login user=" + readable_text(user, NAME_LIMIT) +
            (login->database.empty() ? "" : " db=" + readable_text(login->database, NAME_LIMIT)));
        if (!login->database.empty())
            record.extra["database"] = clean_text(login->database);
        for (const auto& [key, value] : login->attributes) {
            // program_name wins whenever present; _client_name only fills an empty client.
            if (key == "program_name" || (key == "_client_name" && record.client.empty()))
                record.client = clean_text(value);
        }
        // A client naming another plugin with a non-empty scramble is asked to switch: 0xfe, the
        // plugin name, then the full 20-byte salt and a NUL.
        if (!login->plugin.empty() && login->plugin != "mysql_native_password" && !login->auth.empty()) {
            switching = true;
            std::string payload_switch = "\xfe";
            payload_switch += "mysql_native_password";
            payload_switch += '\0';
            payload_switch += salt;
            payload_switch += '\0';
            return packet(static_cast<std::uint8_t>(sequence + 1), payload_switch);
        }
        return deny(sequence, login->auth);
    }

    std::string deny(std::uint8_t sequence, std::string_view auth) {
        // user is the one saved from the login packet, so both the direct and switched paths
        // record it; auth and salt are stored as hex.
        record.logins.push_back({{"user", clean_text(user)}, {"hash", to_hex(auth)}, {"challenge", to_hex(salt)}});
        done = true;
        // "using password" is YES exactly when the client sent a non-empty scramble.
        return packet(static_cast<std::uint8_t>(sequence + 1),
                      error_payload(1045, "28000",
                                    "Access denied for user '" + user + "'@'localhost' (using password: " +
                                        (auth.empty() ? "NO" : "YES") + ")"));
    }

    // Error packet: 0xff, little-endian code, '#', the 5-character SQL state, then the message.
    static std::string error_payload(std::uint16_t code, std::string_view state, std::string_view message) {
        std::string out = "\xff";
        put_le16(out, code);
        out += '#';
        out += state;
        out += message;
        return out;
    }

    std::string version;
    std::string salt;
    std::string pending;
    std::string user;
    bool switching = false;
    bool done = false;
};

} // namespace

std::unique_ptr<Conversation> make_mysql_conversation(const Persona& persona) {
    return std::make_unique<MysqlConversation>(persona);
}

} // namespace vantrel::decoys
