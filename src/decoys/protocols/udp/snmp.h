#pragma once

#include "decoys/protocols/udp/datagram.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantrel::decoys::udp {

// An SNMP message as far as a decoy reads it (RFC 1157, RFC 3416, RFC 3412/3414).
struct SnmpMessage {
    int version = -1;              // 0 v1, 1 v2c, 3 v3
    std::string community;         // v1 and v2c
    std::string user;              // v3: the USM user name
    std::string pdu;               // "get-request", "get-next-request", ...; empty when unreadable
    std::vector<std::string> oids; // the variable bindings' names, dotted, at most 32
};

// nullopt for bytes that are not a BER SEQUENCE starting with a version INTEGER.
std::optional<SnmpMessage> parse_snmp(std::string_view datagram);

// The community (or v3 user) recorded as a login, the version, the PDU and the OIDs asked.
// No answer: an agent answers no community it was not given, and none of ours was given
// one for outside managers.
DatagramOutcome snmp_datagram(std::string_view datagram);

} // namespace vantrel::decoys::udp
