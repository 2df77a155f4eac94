#pragma once

#include "decoys/conversation.h"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Oracle Net (TNS) as a listener sees it before any database session: packets, the
// CONNECT and its connect descriptor, and the listener's REFUSE.
namespace vantrel::decoys::tns {

inline constexpr std::uint8_t TNS_CONNECT = 1;
inline constexpr std::uint8_t TNS_REFUSE = 4;
inline constexpr std::uint8_t TNS_DATA = 6;

// Connect descriptors longer than this are not taken.
inline constexpr std::size_t CONNECT_DATA_LIMIT = 8 * 1024;

struct TnsPacket {
    enum Status { need_more, complete, bad } status = need_more;
    std::uint8_t type = 0;
    std::uint8_t flags = 0;
    std::string_view packet; // header and body
    std::size_t used = 0;
};

// The first packet of `bytes`, with the two-byte length every packet has before a
// connection is accepted; `bad` for a length under the header's 8 bytes.
TnsPacket parse_tns_packet(std::string_view bytes);

struct TnsConnect {
    std::uint16_t version = 0;
    std::uint16_t version_compatible = 0;
    std::uint16_t sdu = 0;
    std::size_t data_length = 0; // the connect descriptor's length as announced
    std::string data;            // what of it the packet holds
};

// A CONNECT packet (header included); nothing when its fixed part is cut short or the
// descriptor's offset points into it.
std::optional<TnsConnect> parse_tns_connect(std::string_view packet);

// The leaves of a connect descriptor, each with its path of upper-case names from the top:
// "(DESCRIPTION=(CONNECT_DATA=(SID=X)))" gives {"DESCRIPTION/CONNECT_DATA/SID", "X"}.
// Unbalanced text yields what was read before the fault.
std::vector<std::pair<std::string, std::string>> parse_connect_descriptor(std::string_view text);

// The value of the first leaf whose path ends with `suffix` (a whole name or names).
std::string descriptor_value(const std::vector<std::pair<std::string, std::string>>& leaves, std::string_view suffix);

// The listener as data: the version it reports in every REFUSE.
struct TnsListenerIdentity {
    std::string_view name;
    std::uint32_t vsnnum = 0; // e.g. 318767104 for 19.0.0.0.0
};

// Oracle Database 19c's listener (19.0.0.0.0): the default.
const TnsListenerIdentity& oracle_19c();
// Oracle Database 11g Release 2 Express Edition (11.2.0.2.0).
const TnsListenerIdentity& oracle_11g_xe();

// The REFUSE packet with the listener's descriptor for an error (12514, 1189, ...).
std::string tns_refuse(const TnsListenerIdentity& identity, int error);

std::unique_ptr<Conversation> make_tns_conversation(const TnsListenerIdentity& identity);

} // namespace vantrel::decoys::tns
