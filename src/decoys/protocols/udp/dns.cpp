/*
 * Decodes the header and first question of one DNS datagram and records the name, type and class.
 * The answer is either a header-only FORMERR or a REFUSED that echoes the question.
 * parse_dns_query fills DnsQuery field by field and leaves question_end at zero whenever the
 * question cannot be read. dns_datagram chooses silence, FORMERR or REFUSED from that result.
 */
#include "decoys/protocols/udp/dns.h"

#include "decoys/protocols/common.h"

namespace vantrel::decoys::udp {

namespace {

constexpr std::size_t HEADER = 12;
constexpr std::size_t NAME_WIRE_LIMIT = 255; // RFC 1035 2.3.4, in wire bytes
constexpr int REFUSED = 5;
constexpr int FORMERR = 1;

struct TypeName {
    std::uint16_t type;
    const char* name;
};
constexpr TypeName TYPES[] = {{1, "A"},     {2, "NS"},     {5, "CNAME"},   {6, "SOA"},    {12, "PTR"},
                              {15, "MX"},   {16, "TXT"},   {28, "AAAA"},   {33, "SRV"},   {35, "NAPTR"},
                              {43, "DS"},   {46, "RRSIG"}, {48, "DNSKEY"}, {65, "HTTPS"}, {252, "AXFR"},
                              {255, "ANY"}, {10, "NULL"},  {13, "HINFO"},  {99, "SPF"},   {257, "CAA"}};

std::string answer_header(const DnsQuery& q, int rcode, bool with_question) {
    std::string out;
    put_be16(out, q.id);
    // QR set, the query's opcode and RD kept; AA, TC and RA clear.
    const unsigned flags = 0x8000u | (static_cast<unsigned>(q.opcode & 0xF) << 11) |
                           (q.recursion_desired ? 0x0100u : 0u) | static_cast<unsigned>(rcode & 0xF);
    // For example, a standard query with RD set, answered REFUSED, gives 0x8000 | 0x0100 | 5 =
    // 0x8105.
    put_be16(out, static_cast<std::uint16_t>(flags));
    // Only the question count can be non-zero, so no answer, authority or additional records are
    // ever sent.
    put_be16(out, with_question ? 1 : 0);
    put_be16(out, 0);
    put_be16(out, 0);
    put_be16(out, 0);
    return out;
}

} // namespace

std::string dns_type_name(std::uint16_t type) {
    for (const auto& t : TYPES) {
        if (t.type == type)
            return t.name;
    }
    // The table is searched linearly; a code it lacks is shown as TYPE followed by its number, so
    // 64 gives TYPE64.
    return "TYPE" + std::to_string(type);
}

std::optional<DnsQuery> parse_dns_query(std::string_view m) {
    if (m.size() < HEADER)
        return std::nullopt;
    DnsQuery q;
    q.id = read_be16(m, 0);
    const std::uint16_t flags = read_be16(m, 2);
    q.is_response = (flags & 0x8000) != 0;
    q.opcode = (flags >> 11) & 0xF;
    q.recursion_desired = (flags & 0x0100) != 0;
    // With no question, the query is returned with question_end zero, which dns_datagram answers
    // with FORMERR.
    if (read_be16(m, 4) == 0)
        return q;
    std::size_t at = HEADER;
    std::string name;
    std::size_t wire = 0;
    for (;;) {
        if (at >= m.size())
            return q;
        const auto length = static_cast<unsigned char>(m[at]);
        // A question's name is never compressed (nothing precedes it to point to); the
        // extended label types are long gone.
        if ((length & 0xC0) != 0)
            return q;
        ++at;
        // Each label costs its length plus one byte, and the closing zero byte counts too: "a.bc"
        // is 2 + 3 + 1 = 6 wire bytes.
        wire += length + 1;
        if (wire > NAME_WIRE_LIMIT || at + length > m.size())
            return q;
        if (length == 0)
            break;
        if (!name.empty())
            name += '.';
        name.append(m.substr(at, length));
        at += length;
    }
    if (at + 4 > m.size())
        return q;
    // A name made of only the zero byte is the root and is shown as ".".
    q.name = name.empty() ? "." : name;
    q.type = read_be16(m, at);
    q.klass = read_be16(m, at + 2);
    q.question_end = at + 4;
    return q;
}

DatagramOutcome dns_datagram(std::string_view message) {
    DatagramOutcome out;
    out.record.protocol = "dns";
    const auto q = parse_dns_query(message);
    if (!q) {
        out.record.transcript.add("short datagram (" + std::to_string(message.size()) + " bytes)");
        return out;
    }
    if (q->is_response) {
        out.record.transcript.add("response");
        return out;
    }
    // The header was read but the question was not. The FORMERR answer is the 12-byte header
    // alone, no larger than the datagram.
    if (q->question_end == 0) {
        out.record.transcript.add("query without a readable question");
        out.answer = answer_header(*q, FORMERR, false);
        return out;
    }
    const std::string type = dns_type_name(q->type);
    out.record.extra["query"] = q->name;
    out.record.extra["qtype"] = type;
    // Class 1 is not recorded; class 3 is shown as CH and any other by its number.
    if (q->klass != 1)
        out.record.extra["qclass"] = q->klass == 3 ? std::string("CH") : std::to_string(q->klass);
    if (q->opcode != 0)
        out.record.extra["opcode"] = q->opcode;
    out.record.transcript.add("query " + type + " " + q->name + (q->klass == 3 ? " CH" : ""));
    // The question as it came, so the answer is never larger than the query.
    out.answer = answer_header(*q, REFUSED, true) + std::string(message.substr(HEADER, q->question_end - HEADER));
    return out;
}

} // namespace vantrel::decoys::udp
