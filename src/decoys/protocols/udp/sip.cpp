/*
 * Parses a SIP datagram's start line and headers into a SipMessage. The User-Agent, the From and
 * To users and any Digest Authorization fields go into the record. When a Server string is
 * configured, a reply is built whose status depends on the method and on whether credentials were
 * sent. The reply copies the request's Via, From, To, Call-ID and CSeq. A hash of the Call-ID
 * seeds the To tag and the challenge nonce, so repeats of a call get the same values. Three reply
 * variants are tried from largest to smallest, and the first no larger than the request becomes
 * the answer.
 */
#include "decoys/protocols/udp/sip.h"

#include "decoys/protocols/common.h"

#include <cstdio>
#include <functional>

namespace vantrel::decoys::udp {

namespace {

// Caps the stored header lines. Lines skipped for lacking a colon are not counted.
constexpr std::size_t MAX_HEADERS = 64;
constexpr std::string_view ALLOW =
    "INVITE, ACK, CANCEL, OPTIONS, BYE, REFER, SUBSCRIBE, NOTIFY, INFO, PUBLISH, MESSAGE";

// Lowers only ASCII A-Z. Every other byte, including non-ASCII, passes through unchanged.
std::string lower(std::string_view s) {
    std::string out(s);
    for (auto& c : out)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    return out;
}

// Strips spaces and tabs at both ends and a trailing '\r', so CRLF lines split on '\n' lose their
// carriage return.
std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t'))
        s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r'))
        s.remove_suffix(1);
    return s;
}

// Expands RFC 3261 compact names, given already lower-cased, so lookups by the long name find
// them; "i" becomes "call-id". Other one-letter names and all longer names come back unchanged.
std::string full_name(std::string name) {
    if (name.size() != 1)
        return name;
    switch (name[0]) {
    case 'v':
        return "via";
    case 'f':
        return "from";
    case 't':
        return "to";
    case 'i':
        return "call-id";
    case 'm':
        return "contact";
    case 'l':
        return "content-length";
    case 'c':
        return "content-type";
    default:
        return name;
    }
}

// Returns the first header with exactly this lower-case name, or nullptr. Later duplicates are
// ignored here, which is why the reply builder walks the list itself for Via.
const std::string* header(const SipMessage& m, std::string_view name) {
    for (const auto& [key, value] : m.headers) {
        if (key == name)
            return &value;
    }
    return nullptr;
}

// The parameters of a Digest credential: name=value or name="value", comma-separated.
std::vector<std::pair<std::string, std::string>> digest_params(std::string_view value) {
    std::vector<std::pair<std::string, std::string>> out;
    value = trim(value);
    // A value that does not begin with the six-letter Digest scheme yields no parameters. The
    // caller then counts no credential for that header.
    if (value.size() < 6 || !iequals(value.substr(0, 6), "digest"))
        return out;
    value.remove_prefix(6);
    // At most 16 parameters are kept. Each pass skips leading commas, reads name=value, and stops
    // at the first remaining piece without '='.
    while (!value.empty() && out.size() < 16) {
        value = trim(value);
        while (!value.empty() && value.front() == ',')
            value = trim(value.substr(1));
        const auto eq = value.find('=');
        if (eq == std::string_view::npos)
            break;
        std::string name = lower(trim(value.substr(0, eq)));
        value = trim(value.substr(eq + 1));
        std::string v;
        // A quoted value runs to the next quote, with no escape handling, so realm="a,b" gives
        // a,b. An unclosed quote takes the rest of the header.
        if (!value.empty() && value.front() == '"') {
            const auto close = value.find('"', 1);
            v = std::string(value.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
            value = close == std::string_view::npos ? std::string_view{} : value.substr(close + 1);
        } else {
            // An unquoted value ends at the next comma. That comma stays in `value` for the
            // comma-skipping loop on the next pass.
            const auto comma = value.find(',');
            v = std::string(trim(value.substr(0, comma)));
            value = comma == std::string_view::npos ? std::string_view{} : value.substr(comma);
        }
        out.emplace_back(std::move(name), std::move(v));
    }
    return out;
}

// Gives eight lower-case hex digits of the low 32 bits, so tags and nonces have a fixed width
// whatever the size of size_t; 0x1234 gives 00001234.
std::string hex8(std::size_t v) {
    char buffer[17];
    std::snprintf(buffer, sizeof buffer, "%08zx", v & 0xFFFFFFFFu);
    return buffer;
}

} // namespace

std::optional<SipMessage> parse_sip(std::string_view datagram) {
    // Without a blank line, npos makes the whole datagram the head. Whatever follows the blank
    // line is never read.
    const auto head_end = datagram.find("\r\n\r\n");
    std::string_view head = datagram.substr(0, head_end);
    SipMessage m;
    const auto first_end = head.find('\n');
    const std::string_view first = trim(head.substr(0, first_end));
    // A status line marks a response. Its headers are still parsed, but sip_datagram only notes it
    // as a response.
    if (first.starts_with("SIP/2.0 ")) {
        m.is_response = true;
    } else {
        const auto a = first.find(' ');
        const auto b = first.rfind(' ');
        // A request line needs two distinct spaces and must end in SIP/2.0. For example, "INVITE
        // sip:100@h SIP/2.0" splits at its first and last spaces into method INVITE and URI
        // sip:100@h.
        if (a == std::string_view::npos || b == a || first.substr(b + 1) != "SIP/2.0")
            return std::nullopt;
        m.method = std::string(first.substr(0, a));
        m.uri = std::string(trim(first.substr(a + 1, b - a - 1)));
        // Methods may contain only upper-case letters and hyphens. Any other start line is
        // rejected as not SIP.
        for (const char c : m.method) {
            if (!((c >= 'A' && c <= 'Z') || c == '-'))
                return std::nullopt;
        }
    }
    std::string_view rest = first_end == std::string_view::npos ? std::string_view{} : head.substr(first_end + 1);
    while (!rest.empty() && m.headers.size() < MAX_HEADERS) {
        const auto end = rest.find('\n');
        const std::string_view line = trim(rest.substr(0, end));
        rest = end == std::string_view::npos ? std::string_view{} : rest.substr(end + 1);
        const auto colon = line.find(':');
        // Lines without a colon, or with nothing before it, are skipped.
        if (colon == std::string_view::npos || colon == 0)
            continue;
        m.headers.emplace_back(full_name(lower(trim(line.substr(0, colon)))),
                               std::string(trim(line.substr(colon + 1))));
    }
    return m;
}

// Looks for "sip:" first, then "sips:", and returns the text up to '@'. An address with no user
// part, such as <sip:host>, gives an empty string because '>' is reached before any '@'.
std::string sip_user(std::string_view address) {
    auto at = address.find("sip:");
    std::size_t skip = 4;
    if (at == std::string_view::npos) {
        at = address.find("sips:");
        skip = 5;
    }
    if (at == std::string_view::npos)
        return {};
    const std::string_view rest = address.substr(at + skip);
    const auto end = rest.find_first_of("@>;: ");
    if (end == std::string_view::npos || rest[end] != '@')
        return {};
    return std::string(rest.substr(0, end));
}

DatagramOutcome sip_datagram(std::string_view datagram, const SipServer& server) {
    DatagramOutcome out;
    auto& record = out.record;
    record.protocol = "sip";
    const auto m = parse_sip(datagram);
    if (!m) {
        record.transcript.add("not a SIP message (" + std::to_string(datagram.size()) + " bytes)");
        return out;
    }
    if (m->is_response) {
        record.transcript.add("response");
        return out;
    }
    const std::string request = m->method + " " + m->uri;
    record.extra["request"] = request;
    std::string account = request;
    // The User-Agent becomes the record's client and is appended to the transcript line.
    if (const auto* agent = header(*m, "user-agent")) {
        record.client = *agent;
        account += " | User-Agent: " + *agent;
    }
    if (const auto* from = header(*m, "from"); from && !sip_user(*from).empty())
        record.extra["from_user"] = sip_user(*from);
    if (const auto* to = header(*m, "to"); to && !sip_user(*to).empty())
        record.extra["to_user"] = sip_user(*to);
    bool credentials = false;
    // Both credential headers are checked. Each one in Digest form adds its own login entry, so a
    // message carrying both gives two logins.
    for (const char* name : {"authorization", "proxy-authorization"}) {
        const auto* value = header(*m, name);
        if (!value)
            continue;
        const auto params = digest_params(*value);
        // Returns the first parameter with this name, or an empty string when it is absent.
        auto find = [&](std::string_view key) {
            for (const auto& [k, v] : params) {
                if (k == key)
                    return v;
            }
            return std::string();
        };
        // A non-Digest header yields no parameters and leaves `credentials` unchanged, so it does
        // not turn a 401 into a 403.
        if (params.empty())
            continue;
        credentials = true;
        // Everything a cracker needs to test a password against the response.
        nlohmann::ordered_json login = {{"user", find("username")}, {"hash", find("response")},
                                        {"realm", find("realm")},   {"nonce", find("nonce")},
                                        {"uri", find("uri")},       {"method", m->method}};
        record.logins.push_back(std::move(login));
        account += " | digest " + find("username");
    }
    record.transcript.add(account);

    // With no configured server the datagram is only recorded. ACK never gets a reply.
    if (server.server.empty() || m->method == "ACK")
        return out;
    const auto* call_id = header(*m, "call-id");
    // The seed comes from the Call-ID when present, otherwise from the whole datagram. Within one
    // process, the same call therefore gets the same tag and nonce each time.
    const std::size_t seed = std::hash<std::string_view>{}(call_id ? std::string_view(*call_id) : datagram);

    // Methods not matched below keep this 501.
    int code = 501;
    const char* reason = "Not Implemented";
    if (m->method == "OPTIONS") {
        code = 200;
        reason = "OK";
    } else if (m->method == "REGISTER" || m->method == "INVITE" || m->method == "SUBSCRIBE" || m->method == "MESSAGE" ||
               m->method == "PUBLISH" || m->method == "REFER") {
        // A call or registration that carried Digest credentials is refused with 403. Without them
        // it gets a 401 challenge.
        code = credentials ? 403 : 401;
        reason = credentials ? "Forbidden" : "Unauthorized";
    } else if (m->method == "BYE" || m->method == "CANCEL") {
        code = 481;
        reason = "Call/Transaction Does Not Exist";
    }
    // Built longest first; the caller sends the first that is no larger than the request.
    auto build = [&](bool allow, bool server_header) {
        std::string r = "SIP/2.0 " + std::to_string(code) + " " + reason + "\r\n";
        for (const auto& [name, value] : m->headers) {
            // Every Via is copied in its original order. The other copied headers take only their
            // first occurrence.
            if (name == "via")
                r += "Via: " + value + "\r\n";
        }
        if (const auto* from = header(*m, "from"))
            r += "From: " + *from + "\r\n";
        if (const auto* to = header(*m, "to")) {
            r += "To: " + *to;
            // A To header without a tag gets one derived from the seed; seed 1 gives
            // ;tag=as0000001f.
            if (to->find(";tag=") == std::string::npos)
                r += ";tag=as" + hex8(seed * 31);
            r += "\r\n";
        }
        if (call_id)
            r += "Call-ID: " + *call_id + "\r\n";
        if (const auto* cseq = header(*m, "cseq"))
            r += "CSeq: " + *cseq + "\r\n";
        if (server_header)
            r += "Server: " + std::string(server.server) + "\r\n";
        if (allow && code == 200)
            r += "Allow: " + std::string(ALLOW) + "\r\n";
        if (code == 401)
            r += "WWW-Authenticate: Digest algorithm=MD5, realm=\"" + server.realm + "\", nonce=\"" + hex8(seed) +
                 "\"\r\n";
        r += "Content-Length: 0\r\n\r\n";
        return r;
    };
    // The variants drop Allow first, then Server. If even the smallest is longer than the request,
    // out.answer is left unset.
    for (const auto& [allow, server_header] : {std::pair{true, true}, {false, true}, {false, false}}) {
        std::string r = build(allow, server_header);
        if (r.size() <= datagram.size()) {
            out.answer = std::move(r);
            break;
        }
    }
    return out;
}

} // namespace vantrel::decoys::udp
