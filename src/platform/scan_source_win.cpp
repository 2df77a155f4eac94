/*
 * start reads the firewall's current logging settings through netsh, switches on dropped-packet
 * logging into a file in the app directory, and starts a reader thread. Every POLL that thread
 * takes the file's new lines through GrowingFile and turns them, with FirewallLogParser, into
 * packets for the sink. The host's own addresses are read at start and again every
 * ADDRESSES_AGAIN, and are passed to the parser with each line. The destructor joins the thread
 * before putting the old logging settings back.
 */
#include "platform/platform.h"

#include "core/app_files.h"

#include <atomic>
#include <chrono>
#include <thread>

#include <winsock2.h>
#include <ws2tcpip.h>
#include <iphlpapi.h>

// The port-scan source of Windows: the firewall logs the packets it drops (connection
// attempts to ports no rule allows) to a file of ours, which a thread follows as it grows.
namespace vantrel::platform {

namespace {

// How often the log is looked at, and the host's addresses read again (DHCP, VPNs).
constexpr auto POLL = std::chrono::milliseconds(500);
constexpr auto ADDRESSES_AGAIN = std::chrono::seconds(60);

const char* const NOT_ENABLED = "dropped-packet logging could not be enabled";

// This host's unicast addresses, as text.
std::vector<std::string> local_addresses() {
    std::vector<std::string> out;
    // Starts at 16 KiB. On ERROR_BUFFER_OVERFLOW the call writes the size it needs into size, so
    // the next attempt grows to it. After three overflows the list comes back empty.
    ULONG size = 16 * 1024;
    std::vector<unsigned char> buffer;
    ULONG result = ERROR_BUFFER_OVERFLOW;
    for (int attempt = 0; attempt < 3 && result == ERROR_BUFFER_OVERFLOW; ++attempt) {
        buffer.resize(size);
        result = ::GetAdaptersAddresses(AF_UNSPEC,
                                        GAA_FLAG_SKIP_ANYCAST | GAA_FLAG_SKIP_MULTICAST | GAA_FLAG_SKIP_DNS_SERVER,
                                        nullptr, reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()), &size);
    }
    if (result != NO_ERROR)
        return out;
    for (auto* adapter = reinterpret_cast<IP_ADAPTER_ADDRESSES*>(buffer.data()); adapter; adapter = adapter->Next) {
        for (auto* unicast = adapter->FirstUnicastAddress; unicast; unicast = unicast->Next) {
            const sockaddr* address = unicast->Address.lpSockaddr;
            char text[INET6_ADDRSTRLEN] = {};
            const void* bytes =
                address->sa_family == AF_INET
                    ? static_cast<const void*>(&reinterpret_cast<const sockaddr_in*>(address)->sin_addr)
                    : static_cast<const void*>(&reinterpret_cast<const sockaddr_in6*>(address)->sin6_addr);
            // Families other than IPv4 and IPv6 are skipped, as are addresses inet_ntop cannot
            // format.
            if ((address->sa_family == AF_INET || address->sa_family == AF_INET6) &&
                ::inet_ntop(address->sa_family, bytes, text, sizeof text))
                out.emplace_back(text);
        }
    }
    return out;
}

class FirewallLogScanSource final : public ScanSource {
public:
    FirewallLogScanSource(Sink sink, std::filesystem::path log_path)
        : sink(std::move(sink)), log_path(std::move(log_path)), log(this->log_path) {}

    ~FirewallLogScanSource() override {
        stopping = true;
        if (reader.joinable())
            reader.join();
        put_back();
    }

    Status start() {
        std::string listing;
        int code = 0;
        const Status listed =
            run_program_output({"netsh", "advfirewall", "show", "allprofiles", "logging"}, listing, &code);
        if (!listed)
            return Status::failure(std::string(NOT_ENABLED) + " (netsh could not be started: " + listed.error + ")");
        previous = parse_firewall_logging(listing);
        // Without the previous settings they could not be put back later, so logging is left
        // untouched.
        if (code != 0 || previous.empty())
            return Status::failure(std::string(NOT_ENABLED) +
                                   " (netsh advfirewall gave no logging settings to put back afterwards)");
        // Set before the enable calls, so a failure partway through still has put_back restore the
        // old settings when the source is destroyed.
        changed = true;
        for (const auto& call : firewall_logging_enable_calls(path_utf8(log_path))) {
            const Status ran = run_program(call, {}, &code);
            if (!ran || code != 0)
                return Status::failure(std::string(NOT_ENABLED) + " (netsh refused \"" + call[5] + "\", exit code " +
                                       std::to_string(code) + ")");
        }
        (void)log.new_lines(); // what the file holds already is old
        // Read before the thread starts; after that, only the reader thread reads it again.
        addresses = local_addresses();
        reader = std::thread([this] { run(); });
        return Status::success();
    }

private:
    // The operator's own settings, as they were before we changed them.
    void put_back() {
        if (!changed)
            return;
        for (const auto& call : firewall_logging_restore_calls(previous))
            (void)run_program(call);
        changed = false;
    }

    void run() {
        auto addresses_read = std::chrono::steady_clock::now();
        while (!stopping) {
            std::this_thread::sleep_for(POLL);
            if (std::chrono::steady_clock::now() - addresses_read >= ADDRESSES_AGAIN) {
                addresses = local_addresses();
                addresses_read = std::chrono::steady_clock::now();
            }
            for (const auto& text : log.new_lines()) {
                if (auto packet = parser.line(text, addresses)) {
                    // An exception leaving the thread function would call std::terminate, so the
                    // sink's exceptions are dropped per packet.
                    try {
                        sink(std::move(*packet));
                    } catch (...) {
                    }
                }
            }
        }
    }

    Sink sink;
    std::filesystem::path log_path;
    GrowingFile log;
    FirewallLogParser parser;
    std::vector<std::string> addresses;
    std::vector<FirewallLogging> previous;
    bool changed = false;
    std::atomic<bool> stopping{false};
    std::thread reader;
};

} // namespace

std::unique_ptr<ScanSource> start_scan_source(const std::vector<int>&, ScanSource::Sink sink, std::string& error) {
    // The decoy ports need no list here: their allow rules keep them out of the drop log.
    auto source = std::make_unique<FirewallLogScanSource>(std::move(sink), APP_DIR() / "firewall_drops.log");
    if (Status started = source->start(); !started) {
        error = started.error;
        return nullptr;
    }
    return source;
}

} // namespace vantrel::platform
