#pragma once

#include "core/result.h"

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

namespace vantrel {

struct AddPortResult {
    bool ok = false;
    std::string message;
};

// Decoy listeners on Boost.Asio: one io_context served by a small pool of threads.
class HoneypotListenerManager {
public:
    HoneypotListenerManager();
    ~HoneypotListenerManager(); // stops accepting, stops the io_context, joins

    HoneypotListenerManager(const HoneypotListenerManager&) = delete;
    HoneypotListenerManager& operator=(const HoneypotListenerManager&) = delete;

    // Opens every DEFAULT_PORTS listener in the background and returns at once.
    void start_default_ports();
    // Opens one listener; failures are silent (port never counted).
    void listen_port(int port);
    // The console's add-port action.
    AddPortResult add_port(int port);
    // Stops listening and ends the worker threads (also done by the destructor).
    void stop();

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vantrel
