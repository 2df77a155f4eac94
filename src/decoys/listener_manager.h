#pragma once

#include "core/result.h"
#include "decoys/conversation.h"
#include "decoys/shell_service.h"
#include "decoys/source_caps.h"

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

namespace vantrel {

// How the decoys talk: banner mode (one read) or interactive, with the limits of an
// interactive connection, the caps on how many talk at once (past them, a connection is
// served the banner-mode way and still recorded) and the machine the interactive decoys
// speak as. Interactive mode opens only the persona's own default ports when one was named
// (`persona_ports_only`); otherwise every default port, the persona lending only its texts.
// The UDP decoys of interactive mode (`udp_decoys`): the window that gathers one source's
// datagrams to a port into one line, and the answer rates.
struct UdpDecoyOptions {
    bool enabled = false;
    std::chrono::milliseconds window{10'000};
    double answers_per_source = 10;
    double answers_total = 1000;
};

// The port-scan sensor (`port_scan_detection`): attempts on ports without a decoy, one line
// per source per window.
struct PortScanOptions {
    bool enabled = false;
    std::chrono::milliseconds window{60'000};
};

struct DecoyOptions {
    decoys::DecoyMode mode = decoys::DecoyMode::banner;
    decoys::ConversationLimits limits;
    decoys::DecoyCaps caps;
    const decoys::Persona* persona = &decoys::default_persona();
    bool persona_ports_only = false;
    // Each port also on [::] (IPv6 only there; IPv4 stays on its own socket).
    bool listen_ipv6 = false;
    // The logins the Telnet and SSH decoys let into the emulated shell (`shell_logins`);
    // nullptr refuses every login.
    std::shared_ptr<decoys::ShellService> shell;
    UdpDecoyOptions udp;
    PortScanOptions port_scan;
};

struct AddPortResult {
    bool ok = false;
    std::string message;
};

// Decoy listeners on Boost.Asio: one io_context served by a small pool of threads, an
// asynchronous accept per listening port, per connection one steady timer for its time
// limits, and one worker thread that appends finished connections to the day's log so a
// slow disk never stalls accepting. No thread per connection or per port.
//
// In interactive mode a port with a conversation (make_conversation) talks with its peer
// until the conversation ends, the peer closes, or a limit of DecoyOptions::limits is
// reached; the connection is then recorded as one line, as in banner mode.
class HoneypotListenerManager {
public:
    // The mode from the settings key `decoy_mode`, and in interactive mode the persona from
    // `persona`, read once here.
    explicit HoneypotListenerManager(int io_threads = 2);
    explicit HoneypotListenerManager(DecoyOptions options, int io_threads = 2);
    ~HoneypotListenerManager(); // stop()

    HoneypotListenerManager(const HoneypotListenerManager&) = delete;
    HoneypotListenerManager& operator=(const HoneypotListenerManager&) = delete;

    // Opens every DEFAULT_PORTS listener in the background and returns at once; in
    // interactive mode with `persona_ports_only`, only those the persona opens. A port that cannot be bound is passed
    // over silently.
    void start_default_ports();
    // Opens the UDP decoy of `port` (interactive mode with UDP decoys on) on the calling
    // thread; failure for a port without one, or when it cannot be bound.
    Status listen_udp_port(int port);
    // Ports whose UDP decoy is bound.
    std::vector<int> listening_udp_ports() const;
    // The UDP ports start_default_ports opens: the persona's with UDP decoys on, else none.
    std::vector<int> default_udp_ports() const;
    // Opens one listener on the calling thread and serves it in the background. The
    // result is only informational: nothing reports a port that could not be bound.
    Status listen_port(int port);
    // The console's add-port action: refuses an active port, sends the allow rule, binds.
    AddPortResult add_port(int port);
    // Stops accepting, cuts short the connections still open (each is still recorded),
    // joins the io threads and writes every pending event. Idempotent; also done by the
    // destructor. Must not be called from a handler of this manager.
    void stop();

    // True while the port-scan sensor runs.
    bool port_scan_watching() const;
    // Ports whose listener is bound and listening.
    std::vector<int> listening_ports() const;
    // Waits until at least `count` listeners are bound; false when `timeout` passes first.
    bool wait_until_listening(std::size_t count, std::chrono::milliseconds timeout) const;

private:
    struct Impl;
    std::unique_ptr<Impl> impl;
};

} // namespace vantrel
