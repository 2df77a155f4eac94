#pragma once

#include "decoys/conversation.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

// Small pieces the protocol decoys share: line framing, Base64, hex, login records.
namespace vantrel::decoys {

// Login attempts one connection may make before the decoy hangs up.
inline constexpr int MAX_ATTEMPTS = 6;

// Splits a byte stream into lines ending in LF (a CR before it is dropped). A line longer
// than `limit` without its end marks the stream as overflowed: the caller hangs up.
class LineBuffer {
public:
    explicit LineBuffer(std::size_t limit = 4096) : limit(limit) {}
    void append(std::string_view bytes) { pending.append(bytes.data(), bytes.size()); }
    // The next whole line, without its line end; nothing when none is complete.
    std::optional<std::string> next();
    bool overflowed() const { return pending.size() > limit && pending.find('\n') == std::string::npos; }
    // Takes up to `count` raw bytes (literals, data blocks); fewer when fewer are buffered.
    std::string take(std::size_t count);
    std::size_t buffered() const { return pending.size(); }

private:
    std::size_t limit;
    std::string pending;
};

// Standard Base64 with padding optional; white space ignored. Nothing for other characters.
std::optional<std::string> base64_decode(std::string_view text);
std::string base64_encode(std::string_view bytes);
std::string to_hex(std::string_view bytes);

// Text for a record: invalid UTF-8 replaced, so every line stays valid JSON.
std::string clean_text(std::string_view bytes);
// Appends {"user", "password"} to the record's logins and "login <user> / <password>" to its
// transcript; the protocols leave the raw lines that carry a password out of the transcript.
void add_login(ConversationRecord& record, std::string_view user, std::string_view password);

// `count` bytes from the system's random source (challenges, salts).
std::string random_bytes(std::size_t count);

// Case-insensitive ASCII comparison.
bool iequals(std::string_view a, std::string_view b);
std::string upper_ascii(std::string_view text);
// The first word of a command line and the rest after one run of spaces.
std::pair<std::string, std::string> split_command(std::string_view line);

// Big- and little-endian integers out of and into byte strings.
std::uint32_t read_be32(std::string_view bytes, std::size_t at);
std::uint16_t read_be16(std::string_view bytes, std::size_t at);
std::uint32_t read_le32(std::string_view bytes, std::size_t at);
std::uint16_t read_le16(std::string_view bytes, std::size_t at);
void put_be32(std::string& out, std::uint32_t value);
void put_be16(std::string& out, std::uint16_t value);
void put_le32(std::string& out, std::uint32_t value);
void put_le16(std::string& out, std::uint16_t value);

} // namespace vantrel::decoys

namespace vantrel::decoys {

// A conversation of text lines: each complete line goes to on_line, whose answer is sent.
// A line that outgrows the buffer ends the conversation.
class LineConversation : public Conversation {
public:
    explicit LineConversation(std::size_t line_limit = 4096) : lines(line_limit) {}
    std::string feed(std::string_view in) override;
    bool finished() const override { return done; }

protected:
    virtual std::string on_line(const std::string& line) = 0;
    LineBuffer lines;
    bool done = false;
};

} // namespace vantrel::decoys

namespace vantrel::decoys {

// The host name servers put in their greetings.
const std::string& decoy_host_name();

// SASL PLAIN and LOGIN as mail servers take them: the credential is recorded and refused.
struct SaslStep {
    enum Kind { challenge, attempt, aborted, unsupported, malformed } kind;
    std::string text; // the challenge, decoded; the protocol encodes and frames it
};

class SaslExchange {
public:
    bool active() const { return step != Step::none; }
    // AUTH <mechanism> [<initial response>]
    SaslStep begin(std::string_view mechanism, std::string_view initial, ConversationRecord& record);
    // A client line while the exchange is active.
    SaslStep next(std::string_view line, ConversationRecord& record);

private:
    enum class Step { none, plain, login_user, login_password };
    SaslStep take_plain(std::string_view encoded, ConversationRecord& record);
    Step step = Step::none;
    std::string user;
};

} // namespace vantrel::decoys

namespace vantrel::decoys {
// UTF-16LE bytes as UTF-8 (unpaired surrogates as U+FFFD) and back.
std::string utf16le_to_utf8(std::string_view bytes);
std::string utf8_to_utf16le(std::string_view text);
} // namespace vantrel::decoys
