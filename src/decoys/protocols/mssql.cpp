/*
 * Plays a SQL Server through the TDS exchange that comes before a login. feed joins TDS packets
 * into messages by their end-of-message bit and hands each to on_message. on_message answers the
 * first pre-login with the options the client asked about, then takes a Login7 message, records
 * its user, password, host, application and database, replies with a login-failed error and ends
 * the conversation. parse_mssql_login reads the Login7 texts through the offset table in its fixed
 * header.
 */
#include "decoys/protocols/mssql.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

// Microsoft SQL Server before a login: the pre-login answer (no encryption), the Login7
// user and password taken, then error 18456 "Login failed".
namespace vantrel::decoys {

const MssqlIdentity& mssql_2019() {
    // Fields in MssqlIdentity's order: major 15, minor 0, build 2000, subbuild 0, and the server
    // name shown in errors.
    static const MssqlIdentity identity{15, 0, 2000, 0, "SQLSERVER"};
    return identity;
}

std::optional<MssqlLogin> parse_mssql_login(std::string_view p) {
    // The offset table reaches to byte 72, so shorter payloads are refused before any offset is
    // read.
    if (p.size() < 72)
        return std::nullopt;
    // Each table entry is a 2-byte offset and a 2-byte length in UTF-16 characters, so the byte
    // count is twice the length; an entry reaching outside the payload gives an empty string.
    auto field = [&](std::size_t at) -> std::string {
        const std::size_t offset = read_le16(p, at);
        const std::size_t bytes = std::size_t(read_le16(p, at + 2)) * 2;
        if (offset > p.size() || bytes > p.size() - offset)
            return {};
        return std::string(p.substr(offset, bytes));
    };
    MssqlLogin login;
    // Entries at 36 to 68 give host, user, password, application, server, library and database;
    // the entries at 56 and 64 are not read.
    login.host = utf16le_to_utf8(field(36));
    login.user = utf16le_to_utf8(field(40));
    std::string password = field(44);
    // Each password byte is XORed with 0xa5 and then has its two nibbles swapped before the UTF-16
    // is decoded.
    for (char& c : password) {
        const auto b = static_cast<unsigned char>(static_cast<unsigned char>(c) ^ 0xa5);
        c = static_cast<char>(((b & 0x0f) << 4) | (b >> 4));
    }
    login.password = utf16le_to_utf8(password);
    login.app = utf16le_to_utf8(field(48));
    login.server = utf16le_to_utf8(field(52));
    login.library = utf16le_to_utf8(field(60));
    login.database = utf16le_to_utf8(field(68));
    return login;
}

namespace {

// Largest message, packet headers stripped, that feed will collect.
constexpr std::size_t MESSAGE_LIMIT = 32 * 1024;

// Wraps a reply in one TDS packet: type 4, end-of-message status, big-endian length counting the
// 8-byte header, a zero id field, packet number 1 and window 0.
std::string tds_packet(std::string_view payload) {
    std::string out;
    out += '\x04'; // tabular result
    out += '\x01'; // end of message
    put_be16(out, static_cast<std::uint16_t>(payload.size() + 8));
    put_be16(out, 0);
    out += '\x01';
    out += '\x00';
    return out + std::string(payload);
}

class MssqlConversation final : public Conversation {
public:
    explicit MssqlConversation(const MssqlIdentity& identity) : id(identity) { record.protocol = "mssql"; }
    std::string start() override { return {}; }
    bool finished() const override { return done; }

    std::string feed(std::string_view in) override {
        pending.append(in.data(), in.size());
        std::string out;
        // Each packet has an 8-byte header with its big-endian length at offset 2; a length under
        // 8 ends the exchange, and an incomplete packet waits for more input.
        while (!done && pending.size() >= 8) {
            const std::size_t size = read_be16(pending, 2);
            if (size < 8) {
                done = true;
                break;
            }
            if (pending.size() < size)
                break;
            const auto type = static_cast<unsigned char>(pending[0]);
            const bool last = (static_cast<unsigned char>(pending[1]) & 0x01) != 0;
            // Payloads gather in message until a packet with status bit 0x01 marks the end.
            message.append(pending, 8, size - 8);
            pending.erase(0, size);
            // Checked once the packet is joined, so a message over the limit ends the exchange
            // whichever packet pushes it past.
            if (message.size() > MESSAGE_LIMIT) {
                record.transcript.add("[oversized message]");
                done = true;
                break;
            }
            if (!last)
                continue;
            out += on_message(type, message);
            message.clear();
        }
        return out;
    }

private:
    std::string on_message(unsigned type, const std::string& payload) {
        // Only the first pre-login (type 0x12) is answered; a second one falls through to the next
        // check and ends the exchange.
        if (type == 0x12 && !prelogin_done) {
            prelogin_done = true;
            record.transcript.add("pre-login");
            return tds_packet(prelogin_answer(payload));
        }
        if (type != 0x10) {
            record.transcript.add("[packet type " + std::to_string(type) + "]");
            done = true;
            return {};
        }
        // A Login7 ends the exchange whether or not it parses.
        done = true;
        const auto login = parse_mssql_login(payload);
        if (!login) {
            record.transcript.add("[malformed login]");
            return {};
        }
        auto shown = [](std::string_view text) { return readable_text(text, NAME_LIMIT); };
        record.transcript.add_login("login user=" + shown(login->user) + " host=" + shown(login->host) +
                                    " app=" + shown(login->app) +
                                    (login->database.empty() ? "" : " db=" + shown(login->database)));
        // The decoded password is recorded with the user; application and database names are kept
        // only when present.
        add_login(record, login->user, login->password);
        if (!login->app.empty())
            record.client = clean_text(login->app);
        if (!login->database.empty())
            record.extra["database"] = clean_text(login->database);
        return tds_packet(login_failed(login->user));
    }

    // The server answers the options the client named that it knows (version, encryption,
    // instance, thread id, MARS), in the client's order, version first; scanners read the
    // release from the answer's exact layout.
    std::string prelogin_answer(std::string_view request) const {
        std::string tokens;
        // Options come 5 bytes each (token, offset, length) up to the 0xff terminator; only tokens
        // 0 to 4 are kept, each once, at most 16 of them.
        for (std::size_t at = 0; at + 5 <= request.size() && request[at] != '\xff' && tokens.size() < 16; at += 5) {
            const auto token = static_cast<unsigned char>(request[at]);
            if (token <= 0x04 && tokens.find(static_cast<char>(token)) == std::string::npos)
                tokens += static_cast<char>(token);
        }
        // Version and encryption are added when the client left them out: version at the front,
        // encryption at the second place.
        if (tokens.find('\x00') == std::string::npos)
            tokens.insert(tokens.begin(), '\x00');
        if (tokens.find('\x01') == std::string::npos)
            tokens.insert(tokens.begin() + 1, '\x01');
        std::string header, data;
        // Values start after 5 bytes per option plus the terminator, so with three options the
        // first value sits at offset 16.
        const std::size_t data_start = tokens.size() * 5 + 1;
        for (const char token : tokens) {
            std::string value;
            switch (token) {
            case '\x00':
                // Version value: major and minor bytes, then build and subbuild big-endian, so
                // 15.0.2000 gives 6 bytes starting 0x0f 0x00.
                value += static_cast<char>(id.major);
                value += static_cast<char>(id.minor);
                put_be16(value, id.build);
                put_be16(value, id.subbuild);
                break;
            case '\x01':
                value = '\x02'; // encryption not supported
                break;
            case '\x02':
            // Instance and MARS each answer with a single zero byte.
            case '\x04':
                value = '\x00';
                break;
            default:
                break; // thread id: empty in a server's answer
            }
            header += token;
            put_be16(header, static_cast<std::uint16_t>(data_start + data.size()));
            put_be16(header, static_cast<std::uint16_t>(value.size()));
            data += value;
        }
        return header + '\xff' + data;
    }

    std::string login_failed(const std::string& user) const {
        const std::string text = utf8_to_utf16le("Login failed for user '" + user + "'.");
        const std::string server = utf8_to_utf16le(id.server_name);
        std::string body;
        put_le32(body, 18456);
        body += '\x01'; // state
        body += '\x0e'; // class 14
        put_le16(body, static_cast<std::uint16_t>(text.size() / 2));
        body += text;
        body += static_cast<char>(server.size() / 2);
        body += server;
        body += '\x00'; // procedure
        put_le32(body, 1);
        std::string out = "\xaa";
        put_le16(out, static_cast<std::uint16_t>(body.size()));
        out += body;
        out += '\xfd';
        put_le16(out, 0x0002); // done, error
        put_le16(out, 0);
        out += std::string(8, '\0');
        return out;
    }

    MssqlIdentity id;
    std::string pending;
    std::string message;
    bool prelogin_done = false;
    bool done = false;
};

} // namespace

// The default conversation uses the SQL Server 2019 identity.
std::unique_ptr<Conversation> make_mssql_conversation() {
    return make_mssql_conversation_for(mssql_2019());
}

std::unique_ptr<Conversation> make_mssql_conversation_for(const MssqlIdentity& identity) {
    return std::make_unique<MssqlConversation>(identity);
}

} // namespace vantrel::decoys
