// Oracle TNS as it reaches port 1521, on raw bytes: packets, CONNECT, connect descriptors,
// and the listener conversation fed in pieces. Nothing reads past its input; what reaches a
// record is valid text.
#include "decoys/protocols/tns/tns.h"
#include "fuzz_support.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <string>

namespace {
using vantrel::fuzz::check;
} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    if (size < 2)
        return 0;
    const std::string input(reinterpret_cast<const char*>(data + 2), size - 2);
    using namespace vantrel::decoys::tns;
    switch (data[0] % 3) {
    case 0: {
        const auto packet = parse_tns_packet(input);
        check(packet.used <= input.size());
        if (packet.status == TnsPacket::complete) {
            if (const auto connect = parse_tns_connect(packet.packet))
                check(connect->data.size() <= connect->data_length && connect->data.size() <= input.size());
        }
        break;
    }
    case 1:
        for (const auto& [path, value] : parse_connect_descriptor(input)) {
            check(path.size() <= input.size() * 2 + 16 * 17);
            (void)descriptor_value({{path, value}}, "CID/HOST");
        }
        break;
    case 2: {
        auto conversation = make_tns_conversation(data[1] & 1 ? oracle_11g_xe() : oracle_19c());
        (void)vantrel::fuzz::feed_in_pieces(*conversation, input, data[1] / 2 + 1, 251);
        vantrel::fuzz::check_record(conversation->record, 1521);
        break;
    }
    }
    return 0;
}
