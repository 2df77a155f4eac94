/*
 * Walks an SNMP message as nested BER TLVs. take_tlv peels one element off the front of a view.
 * parse_snmp descends through the outer SEQUENCE and the version, then either the v1/v2c community
 * or the v3 header and USM parameters. read_pdu then collects the PDU type and the names of its
 * variable bindings. Each step stops at the first missing or wrongly tagged element and keeps what
 * was read so far. snmp_datagram turns the result into a record, with the community or v3 user as
 * a login, and gives no answer.
 */
#include "decoys/protocols/udp/snmp.h"

namespace vantrel::decoys::udp {

namespace {

// Limits on the bindings listed and on the arcs printed per OID, so a large message gives bounded
// output.
constexpr std::size_t MAX_OIDS = 32;
constexpr std::size_t MAX_ARCS = 128;

// Holds the identifier octet and a view of the contents inside the caller's buffer, so a Tlv is
// valid only while that buffer lives.
struct Tlv {
    unsigned char tag = 0;
    std::string_view value;
};

// One BER element at the front of `in`, which then holds what follows it. Low tag numbers
// and definite lengths up to four bytes only; nothing outside `in` is read.
std::optional<Tlv> take_tlv(std::string_view& in) {
    if (in.size() < 2)
        return std::nullopt;
    Tlv t;
    t.tag = static_cast<unsigned char>(in[0]);
    // The high-tag-number form, with the low five bits all set, is not handled.
    if ((t.tag & 0x1F) == 0x1F)
        return std::nullopt;
    std::size_t at = 1;
    std::size_t length = static_cast<unsigned char>(in[at++]);
    // In long form, the low seven bits give how many length bytes follow; 0x82 0x01 0x00 gives
    // count 2 and length 256. Indefinite form (count 0) and counts over four are rejected.
    if (length & 0x80) {
        const std::size_t count = length & 0x7F;
        if (count == 0 || count > 4 || at + count > in.size())
            return std::nullopt;
        length = 0;
        for (std::size_t i = 0; i < count; ++i)
            length = (length << 8) | static_cast<unsigned char>(in[at++]);
    }
    // Comparing against the bytes left, instead of computing at + length, avoids overflow with a
    // four-byte length.
    if (length > in.size() - at)
        return std::nullopt;
    t.value = in.substr(at, length);
    // `in` advances only here, so on every failure above it is left unchanged.
    in.remove_prefix(at + length);
    return t;
}

// Decodes two's complement: the first byte is sign-extended, then each further byte is shifted in.
// For example, 0xFF 0x00 gives -256. Up to eight bytes fit in a long long.
std::optional<long long> integer_of(const Tlv& t) {
    if (t.tag != 0x02 || t.value.empty() || t.value.size() > 8)
        return std::nullopt;
    long long v = static_cast<signed char>(t.value[0]);
    for (std::size_t i = 1; i < t.value.size(); ++i)
        v = static_cast<long long>(static_cast<unsigned long long>(v) << 8) | static_cast<unsigned char>(t.value[i]);
    return v;
}

// Arcs are base-128 with the high bit as a continuation flag. The first arc packs two values as
// 40*x + y, with x at most 2. For example, bytes 2B 06 01 give 1.3.6.1.
std::string oid_text(std::string_view v) {
    std::string out;
    unsigned long long arc = 0;
    std::size_t arcs = 0;
    bool first = true;
    for (const char c : v) {
        const auto b = static_cast<unsigned char>(c);
        // Stops before the next shift would lose high bits, ending the text with "?".
        if (arc > (~0ULL >> 7))
            return out.empty() ? std::string("?") : out + ".?";
        arc = (arc << 7) | (b & 0x7F);
        // A last byte with its high bit set leaves an unfinished arc that is never printed.
        if (b & 0x80)
            continue;
        // After MAX_ARCS arcs, the text ends in "...".
        if (++arcs > MAX_ARCS)
            return out + "...";
        if (first) {
            const unsigned long long x = arc < 40 ? 0 : arc < 80 ? 1 : 2;
            out = std::to_string(x) + "." + std::to_string(arc - 40 * x);
            first = false;
        } else {
            out += "." + std::to_string(arc);
        }
        arc = 0;
    }
    return out;
}

// Names the context-specific constructed tags 0 to 8 used for SNMP PDUs. Any other tag leaves the
// message's pdu empty and its bindings unread.
const char* pdu_name(unsigned char tag) {
    switch (tag) {
    case 0xA0:
        return "get-request";
    case 0xA1:
        return "get-next-request";
    case 0xA2:
        return "response";
    case 0xA3:
        return "set-request";
    case 0xA4:
        return "trap";
    case 0xA5:
        return "get-bulk-request";
    case 0xA6:
        return "inform-request";
    case 0xA7:
        return "snmpv2-trap";
    case 0xA8:
        return "report";
    default:
        return nullptr;
    }
}

// PDU { request-id, error-status/non-repeaters, error-index/max-repetitions, bindings }
void read_pdu(std::string_view in, SnmpMessage& m) {
    auto pdu = take_tlv(in);
    if (!pdu)
        return;
    const char* name = pdu_name(pdu->tag);
    if (!name)
        return;
    m.pdu = name;
    if (pdu->tag == 0xA4)
        return; // the v1 trap has a layout of its own
    std::string_view body = pdu->value;
    // Skips the request ID and the two integers after it without checking their tags.
    for (int i = 0; i < 3; ++i) {
        if (!take_tlv(body))
            return;
    }
    auto bindings = take_tlv(body);
    if (!bindings || bindings->tag != 0x30)
        return;
    std::string_view list = bindings->value;
    // Stops at the first binding that is not a SEQUENCE starting with an OID, keeping the names
    // already read.
    while (!list.empty() && m.oids.size() < MAX_OIDS) {
        auto binding = take_tlv(list);
        if (!binding || binding->tag != 0x30)
            return;
        std::string_view pair = binding->value;
        auto name_tlv = take_tlv(pair);
        if (!name_tlv || name_tlv->tag != 0x06)
            return;
        m.oids.push_back(oid_text(name_tlv->value));
    }
}

} // namespace

std::optional<SnmpMessage> parse_snmp(std::string_view datagram) {
    auto outer = take_tlv(datagram);
    if (!outer || outer->tag != 0x30)
        return std::nullopt;
    std::string_view body = outer->value;
    auto version = take_tlv(body);
    if (!version)
        return std::nullopt;
    const auto number = integer_of(*version);
    if (!number)
        return std::nullopt;
    SnmpMessage m;
    // Versions outside 0-3 become 99, which gets no login. Version 2 is kept as 2: it is labelled
    // unknown but still gets a community login.
    m.version = *number < 0 || *number > 3 ? 99 : static_cast<int>(*number);
    if (m.version == 3) {
        // msgGlobalData, then the security parameters: an OCTET STRING holding the USM
        // SEQUENCE { engine ID, boots, time, user name, ... }, then the scoped PDU.
        if (!take_tlv(body))
            return m;
        auto security = take_tlv(body);
        if (!security || security->tag != 0x04)
            return m;
        std::string_view usm_outer = security->value;
        if (auto usm = take_tlv(usm_outer); usm && usm->tag == 0x30) {
            std::string_view fields = usm->value;
            // Skips the engine ID, boots and time fields to reach the user name.
            for (int i = 0; i < 3; ++i) {
                if (!take_tlv(fields))
                    return m;
            }
            if (auto user = take_tlv(fields); user && user->tag == 0x04)
                m.user = std::string(user->value);
        }
        // A plain scoped PDU { context engine ID, context name, PDU }; an encrypted one is
        // an OCTET STRING and stays unread.
        if (auto scoped = take_tlv(body); scoped && scoped->tag == 0x30) {
            std::string_view fields = scoped->value;
            // Skips the context engine ID and context name, then reads the PDU.
            if (take_tlv(fields) && take_tlv(fields))
                read_pdu(fields, m);
        }
        return m;
    }
    // For v1 and v2c, the community string follows the version directly, and the PDU follows the
    // community.
    auto community = take_tlv(body);
    if (!community || community->tag != 0x04)
        return m;
    m.community = std::string(community->value);
    read_pdu(body, m);
    return m;
}

DatagramOutcome snmp_datagram(std::string_view datagram) {
    DatagramOutcome out;
    out.record.protocol = "snmp";
    const auto m = parse_snmp(datagram);
    if (!m) {
        out.record.transcript.add("not an SNMP message (" + std::to_string(datagram.size()) + " bytes)");
        return out;
    }
    const char* version = m->version == 0 ? "v1" : m->version == 1 ? "v2c" : m->version == 3 ? "v3" : "unknown";
    out.record.extra["version"] = version;
    std::string account = std::string("SNMP") + version;
    if (m->version == 3) {
        if (!m->user.empty()) {
            // The password is recorded as empty. The community or user name is the only
            // credential-like value the parsed message yields.
            out.record.logins.push_back({{"user", m->user}, {"password", ""}});
            account += " user " + m->user;
        }
    } else if (m->version != 99) {
        out.record.logins.push_back({{"user", m->community}, {"password", ""}});
        account += " community " + m->community;
    }
    if (!m->pdu.empty()) {
        out.record.extra["pdu"] = m->pdu;
        account += " " + m->pdu;
    }
    if (!m->oids.empty()) {
        out.record.extra["oids"] = m->oids;
        std::string list;
        for (const auto& oid : m->oids)
            list += (list.empty() ? " " : ", ") + oid;
        account += list;
    }
    out.record.transcript.add(account);
    return out;
}

} // namespace vantrel::decoys::udp
