/*
 * Shared helpers for the line-based decoy protocols: LineBuffer frames incoming bytes into lines
 * with the CR removed, and LineConversation::feed drains it into each subclass's on_line until
 * that sets done or a line outgrows the limit. SaslExchange keeps a small state machine across
 * AUTH and its follow-up lines. It decodes each response with base64_decode and passes any
 * credential to add_login, which writes it into the ConversationRecord. The rest are stateless
 * codecs: Base64, hex, case folding, command splitting, fixed-width integer packing and UTF-16LE
 * conversion; random_bytes keeps a per-thread generator and decoy_host_name a cached name.
 */
#include "decoys/protocols/common.h"

#include "core/text_util.h"

#include <array>
#include <random>

namespace vantrel::decoys {

// Scans for the first LF only, and a CR is removed only when it sits directly before that LF, so
// bare CRs inside a line stay. Example: pending "USER a\r\nPA" yields "USER a" and leaves "PA" for
// the next call.
std::optional<std::string> LineBuffer::next() {
    const auto end = pending.find('\n');
    if (end == std::string::npos)
        return std::nullopt;
    std::string line = pending.substr(0, end);
    // end + 1 also drops the LF itself, so the next call starts on the following line.
    pending.erase(0, end + 1);
    if (!line.empty() && line.back() == '\r')
        line.pop_back();
    return line;
}

std::string LineBuffer::take(std::size_t count) {
    // Clamping means a request for 10 bytes with 4 buffered returns those 4 and empties the
    // buffer, never reading past pending.
    count = std::min(count, pending.size());
    std::string part = pending.substr(0, count);
    pending.erase(0, count);
    return part;
}

namespace {
constexpr std::string_view BASE64_ALPHABET = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Maps one character of the standard alphabet to its 6-bit value, 0 to 63; -1 marks anything else,
// including '=', which the caller handles before calling this.
int base64_value(char c) {
    if (c >= 'A' && c <= 'Z')
        return c - 'A';
    if (c >= 'a' && c <= 'z')
        return c - 'a' + 26;
    if (c >= '0' && c <= '9')
        return c - '0' + 52;
    if (c == '+')
        return 62;
    if (c == '/')
        return 63;
    return -1;
}
} // namespace

std::optional<std::string> base64_decode(std::string_view text) {
    std::string out;
    std::uint32_t bits = 0;
    int count = 0;
    bool padding = false;
    // White space may appear anywhere, so wrapped input decodes as one stream.
    for (const char c : text) {
        if (c == ' ' || c == '\t' || c == '\r' || c == '\n')
            continue;
        // Once '=' is seen, any later data character fails the decode; the number of '=' signs is
        // not checked, and none are required.
        if (c == '=') {
            padding = true;
            continue;
        }
        const int value = base64_value(c);
        if (value < 0 || padding)
            return std::nullopt;
        // bits never holds more than 24 significant bits, because it is cleared after every fourth
        // character.
        bits = (bits << 6) | static_cast<std::uint32_t>(value);
        // Four characters carry 24 bits, which are emitted as three bytes from high to low.
        if (++count == 4) {
            out += static_cast<char>((bits >> 16) & 0xff);
            out += static_cast<char>((bits >> 8) & 0xff);
            out += static_cast<char>(bits & 0xff);
            bits = 0;
            count = 0;
        }
    }
    // A single leftover character has only 6 bits, not enough for a byte, so the input is
    // rejected.
    if (count == 1)
        return std::nullopt;
    // Two leftover characters hold 12 bits: the top 8 form one byte and the low 4 are discarded.
    // Three hold 18 bits, giving two bytes with the low 2 discarded.
    if (count == 2) {
        out += static_cast<char>((bits >> 4) & 0xff);
    } else if (count == 3) {
        out += static_cast<char>((bits >> 10) & 0xff);
        out += static_cast<char>((bits >> 2) & 0xff);
    }
    return out;
}

std::string base64_encode(std::string_view bytes) {
    std::string out;
    std::size_t i = 0;
    // Encodes whole 3-byte groups; i stops at the first byte of a 1- or 2-byte tail.
    for (; i + 2 < bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) | static_cast<unsigned char>(bytes[i + 2]);
        out += BASE64_ALPHABET[(v >> 18) & 63];
        out += BASE64_ALPHABET[(v >> 12) & 63];
        out += BASE64_ALPHABET[(v >> 6) & 63];
        out += BASE64_ALPHABET[v & 63];
    }
    // One tail byte gives two characters and "==", two give three characters and "=". Example: 4
    // input bytes yield 4 + 4 = 8 characters ending in "==".
    if (i < bytes.size()) {
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (i + 1 < bytes.size())
            v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += BASE64_ALPHABET[(v >> 18) & 63];
        out += BASE64_ALPHABET[(v >> 12) & 63];
        out += i + 1 < bytes.size() ? BASE64_ALPHABET[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

// Lowercase, two digits per byte, high nibble first; the unsigned cast keeps bytes above 0x7f from
// sign-extending into the index.
std::string to_hex(std::string_view bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const char c : bytes) {
        out += digits[(static_cast<unsigned char>(c) >> 4) & 15];
        out += digits[static_cast<unsigned char>(c) & 15];
    }
    return out;
}

std::string clean_text(std::string_view bytes) {
    return utf8_replace_invalid(bytes);
}

void add_login(ConversationRecord& record, std::string_view user, std::string_view password) {
    record.add_password_login(user, password);
}

// Each thread seeds its own generator once from std::random_device, and every output byte is the
// low 8 bits of one draw.
std::string random_bytes(std::size_t count) {
    static thread_local std::mt19937_64 engine{std::random_device{}()};
    std::string out(count, '\0');
    for (auto& c : out)
        c = static_cast<char>(engine() & 0xff);
    return out;
}

// Only ASCII a-z are folded; any other byte, non-ASCII included, must match exactly.
bool iequals(std::string_view a, std::string_view b) {
    if (a.size() != b.size())
        return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        char x = a[i], y = b[i];
        if (x >= 'a' && x <= 'z')
            x = static_cast<char>(x - 32);
        if (y >= 'a' && y <= 'z')
            y = static_cast<char>(y - 32);
        if (x != y)
            return false;
    }
    return true;
}

std::string upper_ascii(std::string_view text) {
    std::string out(text);
    for (auto& c : out) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 32);
    }
    return out;
}

// Splits at the first space and skips further spaces before the argument, but trailing spaces
// stay. Example: "USER  bob " gives ("USER", "bob "). A line with no space gives the whole line
// and an empty argument, and a leading space gives an empty first word.
std::pair<std::string, std::string> split_command(std::string_view line) {
    const auto space = line.find(' ');
    if (space == std::string_view::npos)
        return {std::string(line), {}};
    std::string_view rest = line.substr(space + 1);
    while (!rest.empty() && rest.front() == ' ')
        rest.remove_prefix(1);
    return {std::string(line.substr(0, space)), std::string(rest)};
}

// No bounds check: callers must ensure at + 3 (at + 1 for the 16-bit reads) lies inside b.
std::uint32_t read_be32(std::string_view b, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at + 3]));
}
std::uint16_t read_be16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at]) << 8) | static_cast<unsigned char>(b[at + 1]));
}
std::uint32_t read_le32(std::string_view b, std::size_t at) {
    return (std::uint32_t(static_cast<unsigned char>(b[at + 3])) << 24) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 2])) << 16) |
           (std::uint32_t(static_cast<unsigned char>(b[at + 1])) << 8) | std::uint32_t(static_cast<unsigned char>(b[at]));
}
std::uint16_t read_le16(std::string_view b, std::size_t at) {
    return static_cast<std::uint16_t>((static_cast<unsigned char>(b[at + 1]) << 8) | static_cast<unsigned char>(b[at]));
}
// The put_ functions append to out rather than overwrite, and each char cast keeps only the low 8
// bits of its shift.
void put_be32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v >> 24);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}
void put_be16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v);
}
void put_le32(std::string& out, std::uint32_t v) {
    out += static_cast<char>(v);
    out += static_cast<char>(v >> 8);
    out += static_cast<char>(v >> 16);
    out += static_cast<char>(v >> 24);
}
void put_le16(std::string& out, std::uint16_t v) {
    out += static_cast<char>(v);
    out += static_cast<char>(v >> 8);
}

} // namespace vantrel::decoys

namespace vantrel::decoys {

// Lines are handed over one at a time, each reply appended in order. Once on_line sets done the
// loop stops, and any later buffered lines stay unread.
std::string LineConversation::feed(std::string_view in) {
    lines.append(in);
    std::string out;
    while (!done) {
        auto line = lines.next();
        if (!line)
            break;
        out += on_line(*line);
    }
    // Checked after draining, so a long partial line ends the conversation only when no complete
    // line is left in the buffer.
    if (!done && lines.overflowed())
        done = true;
    return out;
}

} // namespace vantrel::decoys

#include <boost/asio/ip/host_name.hpp>

namespace vantrel::decoys {

// Computed once per process on first call; a failed or empty lookup falls back to localhost.
const std::string& decoy_host_name() {
    static const std::string name = [] {
        boost::system::error_code ec;
        std::string host = boost::asio::ip::host_name(ec);
        if (ec || host.empty())
            host = "localhost";
        // Lowercases ASCII letters and turns every byte other than letters, digits, '-' and '.'
        // into '-', so "Web_01.Local" becomes "web-01.local".
        for (char& c : host) {
            if (c >= 'A' && c <= 'Z')
                c = static_cast<char>(c + 32);
            else if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.'))
                c = '-';
        }
        return host;
    }();
    return name;
}

// step is reset first, so a PLAIN exchange always takes exactly one response, whatever its
// outcome.
SaslStep SaslExchange::take_plain(std::string_view encoded, ConversationRecord& record) {
    step = Step::none;
    // A lone "*" is the client cancelling. A lone "=" stands for an empty response, which then
    // fails as malformed because it has no NUL.
    if (encoded == "*")
        return {SaslStep::aborted, {}};
    const auto decoded = base64_decode(encoded == "=" ? std::string_view() : encoded);
    if (!decoded)
        return {SaslStep::malformed, {}};
    // authorization identity NUL user NUL password; a sloppy client's "user NUL password"
    // is taken too.
    const std::string_view text = *decoded;
    const auto first = text.find('\0');
    if (first == std::string_view::npos)
        return {SaslStep::malformed, {}};
    // With two NULs the middle field is the user, so "\0u\0p" records user "u" and password "p";
    // with one NUL the text before it is the user.
    const auto second = text.find('\0', first + 1);
    if (second == std::string_view::npos)
        add_login(record, text.substr(0, first), text.substr(first + 1));
    else
        add_login(record, text.substr(first + 1, second - first - 1), text.substr(second + 1));
    // Reported as an attempt, never as success; the calling protocol writes the refusal.
    return {SaslStep::attempt, {}};
}

SaslStep SaslExchange::begin(std::string_view mechanism, std::string_view initial, ConversationRecord& record) {
    // PLAIN with an initial response is taken at once; without one the client gets an empty
    // challenge, and the next line goes to take_plain.
    if (iequals(mechanism, "PLAIN")) {
        if (!initial.empty())
            return take_plain(initial, record);
        step = Step::plain;
        return {SaslStep::challenge, {}};
    }
    if (iequals(mechanism, "LOGIN")) {
        // An initial LOGIN response is the user name, so the exchange skips straight to the
        // password prompt.
        if (!initial.empty()) {
            const auto decoded = base64_decode(initial == "=" ? std::string_view() : initial);
            if (!decoded)
                return {SaslStep::malformed, {}};
            user = *decoded;
            step = Step::login_password;
            return {SaslStep::challenge, "Password:"};
        }
        step = Step::login_user;
        return {SaslStep::challenge, "Username:"};
    }
    // An unknown mechanism leaves step untouched.
    return {SaslStep::unsupported, {}};
}

// For lines while active(): the plain state goes to take_plain, login_user stores the decoded name
// and prompts again, and otherwise the decoded line is the password for the stored user.
SaslStep SaslExchange::next(std::string_view line, ConversationRecord& record) {
    if (step == Step::plain)
        return take_plain(line, record);
    // An abort and a decode failure both reset step, so the exchange ends and later lines go back
    // to the protocol.
    if (line == "*") {
        step = Step::none;
        return {SaslStep::aborted, {}};
    }
    const auto decoded = base64_decode(line);
    if (!decoded) {
        step = Step::none;
        return {SaslStep::malformed, {}};
    }
    if (step == Step::login_user) {
        user = *decoded;
        step = Step::login_password;
        return {SaslStep::challenge, "Password:"};
    }
    step = Step::none;
    add_login(record, user, *decoded);
    return {SaslStep::attempt, {}};
}

} // namespace vantrel::decoys

namespace vantrel::decoys {

// An odd trailing byte is ignored. A high surrogate followed by a low one combines, so D83D DE00
// gives 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. A high surrogate without its partner, or a lone
// low one, becomes U+FFFD and the next unit is read normally.
std::string utf16le_to_utf8(std::string_view bytes) {
    std::string out;
    for (std::size_t i = 0; i + 1 < bytes.size(); i += 2) {
        char32_t unit = read_le16(bytes, i);
        if (unit >= 0xd800 && unit <= 0xdbff && i + 3 < bytes.size()) {
            const char32_t low = read_le16(bytes, i + 2);
            if (low >= 0xdc00 && low <= 0xdfff) {
                append_utf8(out, 0x10000 + ((unit - 0xd800) << 10) + (low - 0xdc00));
                i += 2;
                continue;
            }
        }
        if (unit >= 0xd800 && unit <= 0xdfff)
            unit = 0xfffd;
        append_utf8(out, unit);
    }
    return out;
}

// Code points above U+FFFF become a surrogate pair: 0x1F600 minus 0x10000 is 0xF600, whose top 10
// bits 0x3D give D83D and low 10 bits 0x200 give DE00.
std::string utf8_to_utf16le(std::string_view text) {
    std::string out;
    for (char32_t cp : utf8_to_u32(text)) {
        if (cp >= 0x10000) {
            cp -= 0x10000;
            put_le16(out, static_cast<std::uint16_t>(0xd800 + (cp >> 10)));
            put_le16(out, static_cast<std::uint16_t>(0xdc00 + (cp & 0x3ff)));
        } else {
            put_le16(out, static_cast<std::uint16_t>(cp));
        }
    }
    return out;
}

} // namespace vantrel::decoys
