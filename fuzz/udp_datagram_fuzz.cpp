// One UDP decoy's parser on raw datagrams (the port comes from the build: one target per
// protocol). Nothing reads past its datagram, no answer is larger than it, and the window's
// event line is valid text within the line limit.
#include "decoys/udp/udp_decoy.h"
#include "core/json_text.h"
#include "fuzz_support.h"

#include <cstdint>
#include <string>

#ifndef UDP_DECOY_PORT
#error "UDP_DECOY_PORT names the decoy under test"
#endif

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace vantrel::decoys;
    // A copy of exactly the input, so ASan sees any read past its end.
    const std::string datagram(reinterpret_cast<const char*>(data), size);
    const auto now = std::chrono::system_clock::time_point{} + std::chrono::seconds(1'700'000'000);
    for (const Persona* persona : all_personas()) {
        const auto out = udp::handle_datagram(UDP_DECOY_PORT, datagram, *persona, now);
        vantrel::fuzz::check(out.has_value());
        vantrel::fuzz::check(out->answer.size() <= datagram.size());
        udp::UdpWindows windows;
        const auto t0 = std::chrono::steady_clock::time_point{};
        (void)windows.add("192.0.2.1", UDP_DECOY_PORT, t0, datagram, *out);
        (void)windows.add("192.0.2.1", UDP_DECOY_PORT, t0, datagram, *out);
        for (const auto& entry : windows.take_all()) {
            vantrel::fuzz::check(entry.datagrams == 2);
            vantrel::fuzz::check_record(entry.record, UDP_DECOY_PORT);
            const auto line = udp::make_window_event("t", entry);
            vantrel::fuzz::check(vantrel::json_text(line).size() <= EVENT_LINE_LIMIT);
        }
    }
    return 0;
}
