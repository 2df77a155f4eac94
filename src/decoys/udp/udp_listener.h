#pragma once

#include "core/event_log.h"
#include "core/result.h"
#include "decoys/personas/persona.h"

#include <chrono>
#include <functional>
#include <memory>
#include <vector>

namespace boost::asio {
class io_context;
}

namespace vantrel::decoys::udp {

// The UDP decoy sockets on the listener manager's io_context: each datagram goes through
// handle_datagram, its answer (if any) is sent when the answer rate allows, and closed
// windows become event lines handed to `push`. No thread of its own.
class UdpDecoys {
public:
    using Push = std::function<void(EventRecord)>;
    struct Options {
        std::chrono::steady_clock::duration window = std::chrono::seconds(10);
        double answers_per_source = 10;
        double answers_total = 1000;
    };

    UdpDecoys(boost::asio::io_context& io, const Persona& persona, Push push, Options options);
    ~UdpDecoys();
    UdpDecoys(const UdpDecoys&) = delete;
    UdpDecoys& operator=(const UdpDecoys&) = delete;

    // Binds 0.0.0.0:`port` and starts reading; failure carries the system's error text.
    Status open(int port);
    // Stops reading and the sweep; the handlers end on the io threads. Before they are joined.
    void close();
    // Hands every window still open to `push`. After the io threads are joined.
    void flush_all();

    std::vector<int> ports() const;

private:
    struct Impl;
    std::shared_ptr<Impl> impl;
};

} // namespace vantrel::decoys::udp
