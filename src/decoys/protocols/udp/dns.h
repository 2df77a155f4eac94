#pragma once

#include "decoys/protocols/udp/datagram.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel::decoys::udp {

// The first question of a DNS message (RFC 1035 4.1).
struct DnsQuery {
    std::uint16_t id = 0;
    bool is_response = false;
    int opcode = 0;
    bool recursion_desired = false;
    std::string name; // dotted, "." for the root; labels kept as bytes
    std::uint16_t type = 0;
    std::uint16_t klass = 0;
    std::size_t question_end = 0; // offset just past the question
};

// nullopt for fewer than 12 bytes; a message without a readable first question (none asked,
// a compression pointer, a label running past the end) gives the header with an empty name
// and question_end 0.
std::optional<DnsQuery> parse_dns_query(std::string_view message);

// "A", "AAAA", "ANY", "TXT", ...; the number for the rest.
std::string dns_type_name(std::uint16_t type);

// A query's name and type recorded; queries answered REFUSED with the question echoed (an
// unreadable question gets FORMERR with the header only); responses are not answered.
DatagramOutcome dns_datagram(std::string_view message);

} // namespace vantrel::decoys::udp
