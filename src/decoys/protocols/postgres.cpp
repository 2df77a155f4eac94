/*
 * PostgresConversation buffers the client's bytes and reads them as startup packets until a usable
 * startup message arrives, then as typed messages, answering each with the bytes a real server
 * would send. The PostgresIdentity is copied in at construction and supplies the protocol range
 * and the source line numbers in every FATAL reply. The conversation ends after a password
 * message, any other typed message, a cancel request, a bad length or a refused startup. After
 * that, finished() is true and feed() only buffers.
 */
#include "decoys/protocols/postgres.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

// PostgreSQL before a login: TLS and GSS encryption declined with "N", the startup
// message's user, database and application read, a cleartext password asked for,
// recorded, and refused with FATAL 28P01. A startup packet of another protocol version gets
// the release's own FATAL 0A000, as the real postmaster answers it.
namespace vantrel::decoys {

// A function-local static, so the returned reference stays valid for the program's life. The
// conversation copies the identity anyway.
const PostgresIdentity& postgres_ubuntu_20_04() {
    static const PostgresIdentity identity{"2.0 to 3.0", 2119, 2248, 335};
    return identity;
}

const PostgresIdentity& postgres_debian_12() {
    static const PostgresIdentity identity{"3.0 to 3.0", 2222, 2351, 334};
    return identity;
}

namespace {

constexpr std::uint32_t SSL_REQUEST = 80877103;
constexpr std::uint32_t GSSENC_REQUEST = 80877104;
constexpr std::uint32_t CANCEL_REQUEST = 80877102;
// Bounds every declared length. A larger one ends the conversation at once instead of buffering
// that many bytes.
constexpr std::uint32_t MESSAGE_LIMIT = 10000;

class PostgresConversation final : public Conversation {
public:
    explicit PostgresConversation(const PostgresIdentity& identity) : id(identity) { record.protocol = "postgresql"; }
    std::string start() override { return {}; }
    bool finished() const override { return done; }

    // Handles every complete packet in pending, so one call may answer several packets, with the
    // replies concatenated in order, while a split packet waits for the next call.
    std::string feed(std::string_view in) override {
        pending.append(in.data(), in.size());
        std::string out;
        while (!done) {
            if (!started) {
                // Startup packets: length (itself included), then a code, no type byte.
                if (pending.size() < 8)
                    break;
                // The length counts its own four bytes, so an SSLRequest is exactly 8 bytes and
                // leaves a 4-byte body. Rejecting sizes below 8 guarantees the code that
                // on_startup reads unconditionally.
                const std::uint32_t size = read_be32(pending, 0);
                if (size < 8 || size > MESSAGE_LIMIT) {
                    record.transcript.add("[malformed startup packet]");
                    done = true;
                    break;
                }
                if (pending.size() < size)
                    break;
                const std::string body = pending.substr(4, size - 4);
                pending.erase(0, size);
                out += on_startup(body);
            } else {
                if (pending.size() < 5)
                    break;
                const char type = pending[0];
                // A type byte, then a length counting itself but not the type byte. A 'p' with
                // length 13 occupies 14 bytes and leaves a 9-byte body.
                const std::uint32_t size = read_be32(pending, 1);
                if (size < 4 || size > MESSAGE_LIMIT) {
                    done = true;
                    break;
                }
                if (pending.size() < size + 1u)
                    break;
                const std::string body = pending.substr(5, size - 4);
                pending.erase(0, size + 1);
                out += on_message(type, body);
            }
        }
        return out;
    }

private:
    std::string on_startup(const std::string& body) {
        const std::uint32_t code = read_be32(body, 0);
        // started stays false after this "N", so the client's next packet, its real startup
        // message, is still read as a startup packet.
        if (code == SSL_REQUEST || code == GSSENC_REQUEST) {
            record.transcript.add(code == SSL_REQUEST ? "SSLRequest" : "GSSENCRequest");
            return "N";
        }
        if (code == CANCEL_REQUEST) {
            record.transcript.add("[cancel request]");
            done = true;
            return {};
        }
        // The high 16 bits are the major version and the low 16 the minor: 196608 is 3.0 and
        // passes, 131072 is 2.0 and is refused.
        if ((code >> 16) != 3) {
            record.transcript.add("[startup code " + std::to_string(code) + "]");
            done = true;
            return fatal("0A000",
                         "unsupported frontend protocol " + std::to_string(code >> 16) + "." +
                             std::to_string(code & 0xffff) + ": server supports " + id.protocols,
                         "postmaster.c", id.startup_line, "ProcessStartupPacket");
        }
        // Pairs of NUL-terminated names and values, ended by an empty name.
        std::string_view rest = std::string_view(body).substr(4);
        std::string summary = "startup";
        while (!rest.empty()) {
            const auto name_end = rest.find('\0');
            // An empty name ends the list and a missing NUL means a cut-off list. Both stop the
            // scan, keeping the pairs already read.
            if (name_end == std::string_view::npos || name_end == 0)
                break;
            const std::string_view name = rest.substr(0, name_end);
            rest.remove_prefix(name_end + 1);
            const auto value_end = rest.find('\0');
            if (value_end == std::string_view::npos)
                break;
            const std::string value = clean_text(rest.substr(0, value_end));
            rest.remove_prefix(value_end + 1);
            if (name == "user")
                user = value;
            else if (name == "database")
                record.extra["database"] = value;
            else if (name == "application_name")
                record.client = value;
            // Every pair, known or not, is logged, e.g. "startup user=postgres database=test".
            summary += " " + clean_text(name) + "=" + value;
        }
        record.transcript.add(summary);
        started = true;
        // With no user, the 28000 refusal is sent and no password is asked for.
        if (user.empty()) {
            done = true;
            return fatal("28000", "no PostgreSQL user name specified in startup packet", "postmaster.c",
                         id.no_user_line, "ProcessStartupPacket");
        }
        return cleartext_request();
    }

    std::string on_message(char type, const std::string& body) {
        // Only 'p' is expected here. Anything else is noted, with a non-printable type shown as
        // '?', and ends the conversation silently.
        if (type != 'p') {
            record.transcript.add(std::string("[message ") + (type >= 0x20 && type < 0x7f ? type : '?') + "]");
            done = true;
            return {};
        }
        std::string password = body;
        // The password arrives NUL-terminated, and the terminator is dropped so that only the text
        // is recorded.
        if (!password.empty() && password.back() == '\0')
            password.pop_back();
        add_login(record, user, password);
        done = true;
        return fatal("28P01", "password authentication failed for user \"" + user + "\"", "auth.c", id.auth_line,
                     "auth_failed");
    }

    static std::string cleartext_request() {
        std::string out = "R";
        // Length 8 covers itself and the 4-byte code. Code 3 asks for a cleartext password, so the
        // next 'p' holds it unscrambled.
        put_be32(out, 8);
        put_be32(out, 3);
        return out;
    }

    static std::string fatal(std::string_view code, const std::string& message, std::string_view file, int line,
                             std::string_view routine) {
        // Each field is its type letter, the text and a NUL. The extra NUL after the last field
        // ends the list.
        std::string fields;
        auto field = [&](char type, std::string_view text) {
            fields += type;
            fields += text;
            fields += '\0';
        };
        field('S', "FATAL");
        field('V', "FATAL");
        field('C', code);
        field('M', message);
        field('F', file);
        field('L', std::to_string(line));
        field('R', routine);
        fields += '\0';
        std::string out = "E";
        // The length covers itself and the fields but not the 'E' byte, matching the framing
        // feed() reads.
        put_be32(out, static_cast<std::uint32_t>(fields.size() + 4));
        return out + fields;
    }

    PostgresIdentity id;
    std::string pending;
    std::string user;
    bool started = false;
    bool done = false;
};

} // namespace

std::unique_ptr<Conversation> make_postgres_conversation() {
    return make_postgres_conversation_for(postgres_ubuntu_20_04());
}

std::unique_ptr<Conversation> make_postgres_conversation_for(const PostgresIdentity& identity) {
    return std::make_unique<PostgresConversation>(identity);
}

} // namespace vantrel::decoys
