// The port-scan source's reading of the IPv4 packets NFLOG hands over: nothing past the
// packet is read, and a port is a real one.
#include "platform/platform.h"

#include <cstdint>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string packet(reinterpret_cast<const char*>(data), size);
    if (const auto seen = vantrel::platform::scan_packet_of(packet)) {
        if (seen->port < 1 || seen->port > 65535 || seen->src_ip.size() > 15)
            __builtin_trap();
    }
    return 0;
}
