/*
 * Plays the server side of an RFB handshake up to the VNC authentication step: it announces 3.8,
 * reads the client's 12-byte version line, offers or names security type 2, sends a 16-byte random
 * challenge, and records the 16-byte reply with that challenge before failing the login. Input can
 * arrive in any chunks, so feed buffers it in pending, and a step machine takes whole fields in
 * order. The conversation ends after the response, or at the first malformed or unwanted reply.
 */
#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

// A VNC server asking for a password: RFB 3.8 (or the client's 3.3/3.7), VNC
// authentication's 16-byte challenge, the DES response recorded with its challenge,
// then "Authentication failed".
namespace vantrel::decoys {
namespace {

constexpr std::string_view FAILURE = "Authentication failed";

class VncConversation final : public Conversation {
public:
    VncConversation() {
        record.protocol = "vnc";
        // The challenge is drawn once per conversation, so the recorded challenge is the one this
        // client was sent.
        challenge = random_bytes(16);
    }
    std::string start() override { return "RFB 003.008\n"; }
    bool finished() const override { return done; }

    std::string feed(std::string_view in) override {
        pending.append(in.data(), in.size());
        std::string out;
        while (!done) {
            if (step == Step::version) {
                // Waits for the whole 12-byte line, e.g. "RFB 003.007\n"; a partial one stays in
                // pending for the next feed.
                if (pending.size() < 12)
                    break;
                const std::string version = pending.substr(0, 12);
                pending.erase(0, 12);
                // Only the "RFB " prefix, the dot and the line end are checked; the digits are
                // read by atoi below.
                if (version.compare(0, 4, "RFB ") != 0 || version[7] != '.' || version[11] != '\n') {
                    record.transcript.add("[not RFB]");
                    done = true;
                    break;
                }
                record.transcript.add(clean_text(version.substr(0, 11)));
                record.extra["rfb_version"] = clean_text(version.substr(4, 7));
                const int major = std::atoi(version.substr(4, 3).c_str());
                minor = std::atoi(version.substr(8, 3).c_str());
                // Any major above 3 is treated as 3.8. "RFB 003.003" gives minor 3, which takes
                // the 3.3 branch where the server picks the type itself.
                if (major > 3)
                    minor = 8;
                if (minor < 7) {
                    // 3.3: the server names the one security type, then challenges.
                    put_be32(out, 2);
                    out += challenge;
                    step = Step::response;
                } else {
                    // 3.7 and 3.8 get a list with one entry (count 1, type 2) and must choose it.
                    out += std::string("\x01\x02", 2);
                    step = Step::security;
                }
            } else if (step == Step::security) {
                if (pending.empty())
                    break;
                const auto type = static_cast<unsigned char>(pending[0]);
                pending.erase(0, 1);
                if (type != 2) {
                    record.transcript.add("[security type " + std::to_string(type) + "]");
                    put_be32(out, 1);
                    put_be32(out, static_cast<std::uint32_t>(FAILURE.size()));
                    out += FAILURE;
                    done = true;
                    break;
                }
                out += challenge;
                step = Step::response;
            } else {
                if (pending.size() < 16)
                    break;
                const std::string response = pending.substr(0, 16);
                pending.erase(0, 16);
                record.transcript.add_login("VNC authentication response");
                record.logins.push_back({{"hash", to_hex(response)}, {"challenge", to_hex(challenge)}});
                // Result 1 means failed; only 3.8 clients get the length-prefixed reason after it.
                put_be32(out, 1);
                if (minor >= 8) {
                    put_be32(out, static_cast<std::uint32_t>(FAILURE.size()));
                    out += FAILURE;
                }
                done = true;
            }
        }
        return out;
    }

private:
    enum class Step { version, security, response };
    Step step = Step::version;
    std::string challenge;
    std::string pending;
    int minor = 8;
    bool done = false;
};

} // namespace

std::unique_ptr<Conversation> make_vnc_conversation() {
    return std::make_unique<VncConversation>();
}

} // namespace vantrel::decoys
