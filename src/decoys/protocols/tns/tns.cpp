/*
 * Plays the listener side of an Oracle Net CONNECT. parse_tns_packet frames packets by their
 * two-byte length, and parse_tns_connect reads the CONNECT's fixed fields and inline descriptor.
 * DescriptorParser turns the descriptor's nested parentheses into path/value leaves, which
 * descriptor_value searches by suffix. TnsConversation buffers input, gathers the whole descriptor
 * (from the CONNECT, a following DATA packet or raw bytes), records what the client disclosed and
 * answers once with tns_refuse. Any framing fault ends the conversation with a transcript note and
 * no answer.
 */
#include "decoys/protocols/tns/tns.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/protocols.h"

#include <algorithm>

// The listener answers every CONNECT with REFUSE: the service or SID it names is unknown
// (ORA-12514 / ORA-12505), none was named (12504), or a listener command came from afar
// (TNS-01189, as listeners since 10g refuse remote administration). The refusal carries the
// listener's version number, which is all a scanner learns.
namespace vantrel::decoys::tns {

TnsPacket parse_tns_packet(std::string_view bytes) {
    TnsPacket p;
    // Under 8 bytes the result stays need_more; a packet not yet all present also stays need_more,
    // with used still zero.
    if (bytes.size() < 8)
        return p;
    const std::size_t size = read_be16(bytes, 0);
    if (size < 8) {
        p.status = TnsPacket::bad;
        return p;
    }
    if (bytes.size() < size)
        return p;
    p.status = TnsPacket::complete;
    p.type = static_cast<std::uint8_t>(bytes[4]);
    p.flags = static_cast<std::uint8_t>(bytes[5]);
    p.packet = bytes.substr(0, size);
    p.used = size;
    return p;
}

std::optional<TnsConnect> parse_tns_connect(std::string_view packet) {
    if (packet.size() < 34 || packet[4] != TNS_CONNECT)
        return std::nullopt;
    TnsConnect c;
    c.version = read_be16(packet, 8);
    c.version_compatible = read_be16(packet, 10);
    c.sdu = read_be16(packet, 14);
    c.data_length = read_be16(packet, 24);
    const std::size_t offset = read_be16(packet, 26);
    if (c.data_length == 0)
        return c;
    // An offset pointing inside the 34-byte fixed part is rejected. An offset at or past the
    // packet's end leaves data empty with data_length kept, so the caller waits for the descriptor
    // in later bytes. Only what the packet holds is copied.
    if (offset < 34)
        return std::nullopt;
    if (offset < packet.size())
        c.data = std::string(packet.substr(offset, std::min(c.data_length, packet.size() - offset)));
    return c;
}

namespace {

struct DescriptorParser {
    std::string_view text;
    std::size_t at = 0;
    std::vector<std::pair<std::string, std::string>> leaves;

    void skip_blanks() {
        while (at < text.size() && (text[at] == ' ' || text[at] == '\t' || text[at] == '\r' || text[at] == '\n'))
            ++at;
    }

    // "(NAME=value)" at `at`; false on a fault, leaving the leaves read so far.
    bool element(const std::string& path, int depth) {
        // Nesting deeper than 16 levels, or text not at '(', is a fault, and a fault anywhere
        // unwinds the whole recursion with false.
        if (depth > 16 || at >= text.size() || text[at] != '(')
            return false;
        ++at;
        const std::size_t eq = text.find('=', at);
        if (eq == std::string_view::npos)
            return false;
        // Names are upper-cased and trimmed, so "( sid =X)" gives the path component "SID". A name
        // containing a parenthesis means its '=' was missing.
        std::string name = upper_ascii(text.substr(at, eq - at));
        while (!name.empty() && name.back() == ' ')
            name.pop_back();
        while (!name.empty() && name.front() == ' ')
            name.erase(0, 1);
        if (name.empty() || name.find_first_of("()") != std::string::npos)
            return false;
        at = eq + 1;
        const std::string here = path.empty() ? name : path + "/" + name;
        skip_blanks();
        // An element holds either child elements or a single value. "(A=x(B=1))" fails at the
        // closing-parenthesis check, because the value x ends at the next parenthesis.
        if (at < text.size() && text[at] == '(') {
            while (at < text.size() && text[at] == '(') {
                if (!element(here, depth + 1))
                    return false;
                skip_blanks();
            }
        } else {
            std::string value;
            if (at < text.size() && text[at] == '"') {
                const std::size_t end = text.find('"', at + 1);
                if (end == std::string_view::npos)
                    return false;
                value = std::string(text.substr(at + 1, end - at - 1));
                at = end + 1;
            } else {
                // Bare values run to the next parenthesis with trailing spaces cut (leading ones
                // were skipped above), so "(SID= ORCL )" yields ORCL. A quoted value is kept
                // verbatim, spaces and parentheses included.
                const std::size_t end = text.find_first_of("()", at);
                if (end == std::string_view::npos)
                    return false;
                value = std::string(text.substr(at, end - at));
                at = end;
                while (!value.empty() && value.back() == ' ')
                    value.pop_back();
            }
            // Leaves are appended as soon as they are read, so a later fault still leaves them in
            // the result.
            leaves.emplace_back(here, std::move(value));
        }
        skip_blanks();
        if (at >= text.size() || text[at] != ')')
            return false;
        ++at;
        return true;
    }
};

constexpr std::size_t PACKET_LIMIT = 16 * 1024;

} // namespace

std::vector<std::pair<std::string, std::string>> parse_connect_descriptor(std::string_view text) {
    DescriptorParser parser;
    parser.text = text;
    parser.skip_blanks();
    while (parser.at < text.size() && text[parser.at] == '(') {
        if (!parser.element({}, 0))
            break;
        parser.skip_blanks();
    }
    return std::move(parser.leaves);
}

std::string descriptor_value(const std::vector<std::pair<std::string, std::string>>& leaves, std::string_view suffix) {
    for (const auto& [path, value] : leaves) {
        if (path == suffix)
            return value;
        // A suffix matches only at a name boundary: "CONNECT_DATA/SID" matches
        // DESCRIPTION/CONNECT_DATA/SID but not DESCRIPTION/XCONNECT_DATA/SID. The first match in
        // parse order wins.
        if (path.size() > suffix.size() && path.compare(path.size() - suffix.size(), suffix.size(), suffix) == 0 &&
            path[path.size() - suffix.size() - 1] == '/')
            return value;
    }
    return {};
}

const TnsListenerIdentity& oracle_19c() {
    // These are function-local statics, so the references handed out stay valid for the program's
    // life, which TnsConversation's stored reference relies on.
    static const TnsListenerIdentity id{"oracle-19c", 318767104};
    return id;
}

const TnsListenerIdentity& oracle_11g_xe() {
    static const TnsListenerIdentity id{"oracle-11g-xe", 186647040};
    return id;
}

std::string tns_refuse(const TnsListenerIdentity& identity, int error) {
    std::string text;
    // Error 12504 gets the short descriptor with a trailing NUL, counted in both lengths; every
    // other code gets the full form with the identity's VSNNUM.
    if (error == 12504) {
        // The listener's short form when no service was named at all.
        text = "(DESCRIPTION=(ERR=12504))";
        text += '\0';
    } else {
        const std::string code = std::to_string(error);
        text = "(DESCRIPTION=(TMP=)(VSNNUM=" + std::to_string(identity.vsnnum) + ")(ERR=" + code +
               ")(ERROR_STACK=(ERROR=(CODE=" + code + ")(EMFI=4))))";
    }
    std::string out;
    // The 12 bytes written here precede the descriptor: an 8-byte header of length, zeros and
    // type, then two reason bytes and the descriptor length. For the 12504 form, 25 characters
    // plus the NUL give 26, so the packet announces 38.
    put_be16(out, static_cast<std::uint16_t>(12 + text.size()));
    put_be16(out, 0);
    out += static_cast<char>(TNS_REFUSE);
    out += '\0';
    put_be16(out, 0);
    out += '\x22'; // user reason
    out += '\x00'; // system reason
    put_be16(out, static_cast<std::uint16_t>(text.size()));
    return out + text;
}

namespace {

class TnsConversation final : public Conversation {
public:
    explicit TnsConversation(const TnsListenerIdentity& identity) : id(identity) { record.protocol = "oracle-tns"; }
    std::string start() override { return {}; }
    bool finished() const override { return done; }

    // Bytes are appended to pending and consumed in a loop until more input is needed or done is
    // set, so one call can both complete a descriptor and produce the REFUSE.
    std::string feed(std::string_view in) override {
        pending.append(in.data(), in.size());
        std::string out;
        while (!done) {
            // Whenever awaiting is non-zero, connect_data is shorter than it, so the subtraction
            // below cannot wrap.
            if (awaiting > 0) {
                // The descriptor that did not fit the CONNECT follows, in a DATA packet or bare.
                if (pending.size() < 8)
                    break;
                // A DATA packet's descriptor bytes start after its first 10 bytes. Anything else
                // is taken as raw descriptor bytes, and only as many as are still due.
                if (pending[4] == static_cast<char>(TNS_DATA) && read_be16(pending, 0) >= 10) {
                    const TnsPacket p = parse_tns_packet(pending);
                    if (p.status != TnsPacket::complete) {
                        if (read_be16(pending, 0) > PACKET_LIMIT) {
                            record.transcript.add("[oversized packet]");
                            done = true;
                        }
                        break;
                    }
                    connect_data += std::string(p.packet.substr(10));
                    pending.erase(0, p.used);
                } else {
                    const std::size_t n = std::min(awaiting - connect_data.size(), pending.size());
                    connect_data += pending.substr(0, n);
                    pending.erase(0, n);
                }
                if (connect_data.size() < awaiting)
                    continue;
                // A DATA packet may carry more than was due, so the descriptor is cut to the
                // announced length before it is read.
                connect_data.resize(awaiting);
                awaiting = 0;
                out += on_connect_data();
                continue;
            }
            const TnsPacket p = parse_tns_packet(pending);
            if (p.status == TnsPacket::need_more) {
                if (pending.size() >= 2 && read_be16(pending, 0) > PACKET_LIMIT) {
                    record.transcript.add("[oversized packet]");
                    done = true;
                }
                break;
            }
            if (p.status == TnsPacket::bad) {
                record.transcript.add("[not TNS]");
                done = true;
                break;
            }
            // p.packet views into pending, so it is copied before the erase below invalidates it.
            const std::string packet(p.packet);
            pending.erase(0, p.used);
            if (p.type != TNS_CONNECT) {
                record.transcript.add("[TNS packet type " + std::to_string(p.type) + "]");
                done = true;
                break;
            }
            const auto connect = parse_tns_connect(packet);
            if (!connect) {
                record.transcript.add("[malformed CONNECT]");
                done = true;
                break;
            }
            if (connect->data_length > CONNECT_DATA_LIMIT) {
                record.transcript.add("[oversized connect data]");
                done = true;
                break;
            }
            record.extra["tns_version"] = connect->version;
            connect_data = connect->data;
            // The CONNECT held only part of the descriptor, or none when its offset lay past the
            // packet, so the rest is collected next.
            if (connect_data.size() < connect->data_length) {
                awaiting = connect->data_length;
                continue;
            }
            out += on_connect_data();
        }
        return out;
    }

    void on_close() override {
        // A client that closes while a descriptor is still due has its partial text logged;
        // nothing was ever sent to it.
        if (awaiting > 0 && !connect_data.empty())
            record.transcript.add("[connect data cut short] " + readable_text(connect_data, 1024));
    }

private:
    // Sets done first, so feed stops after this one reply. Then it logs the descriptor text,
    // records each field that was named and picks the error from them.
    std::string on_connect_data() {
        done = true;
        const std::string text = readable_text(connect_data, 2048);
        const auto leaves = parse_connect_descriptor(connect_data);
        const std::string command = descriptor_value(leaves, "COMMAND");
        const std::string service = descriptor_value(leaves, "CONNECT_DATA/SERVICE_NAME");
        const std::string sid = descriptor_value(leaves, "CONNECT_DATA/SID");
        const std::string program = descriptor_value(leaves, "CID/PROGRAM");
        const std::string host = descriptor_value(leaves, "CID/HOST");
        const std::string user = descriptor_value(leaves, "CID/USER");
        constexpr std::size_t FIELD = 512;
        record.transcript.add("CONNECT " + text);
        if (!service.empty())
            record.extra["service_name"] = readable_text(service, FIELD);
        if (!sid.empty())
            record.extra["sid"] = readable_text(sid, FIELD);
        if (!command.empty())
            record.extra["command"] = readable_text(command, FIELD);
        if (!program.empty()) {
            record.extra["program"] = readable_text(program, FIELD);
            record.client = readable_text(program, FIELD);
        }
        if (!host.empty())
            record.extra["client_host"] = readable_text(host, FIELD);
        if (!user.empty()) {
            record.extra["os_user"] = readable_text(user, FIELD);
            // The operating-system user the client runs as: a name worth seeing beside logins.
            record.logins.push_back({{"user", readable_text(user, FIELD)}});
        }
        // Precedence is command, then service, then SID. A descriptor naming both SERVICE_NAME and
        // SID under CONNECT_DATA gets 12514, one with only SID gets 12505, and one with neither
        // gets 12504.
        int error = 12504;
        if (!command.empty())
            error = 1189;
        else if (!service.empty())
            error = 12514;
        else if (!sid.empty())
            error = 12505;
        record.transcript.add("refused (" + std::to_string(error) + ")");
        return tns_refuse(id, error);
    }

    // Refers to the identity given at construction. That identity must outlive the conversation,
    // as the static identities above do.
    const TnsListenerIdentity& id;
    std::string pending;
    std::string connect_data;
    std::size_t awaiting = 0;
    bool done = false;
};

} // namespace

std::unique_ptr<Conversation> make_tns_conversation(const TnsListenerIdentity& identity) {
    return std::make_unique<TnsConversation>(identity);
}

} // namespace vantrel::decoys::tns

namespace vantrel::decoys {

std::unique_ptr<Conversation> make_tns_conversation() {
    return tns::make_tns_conversation(tns::oracle_19c());
}

} // namespace vantrel::decoys
