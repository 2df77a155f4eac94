#include "platform/platform.h"
#include "platform/platform_internal.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <thread>

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>

extern "C" {
#include <libnetfilter_log/libnetfilter_log.h>
}

namespace vantrel::platform {

namespace {

// Bytes of each packet copied to us: the IPv4 header (at most 60) and the TCP ports.
constexpr int COPY_BYTES = 64;
// The netlink socket's receive queue: some tens of thousands of logged packets.
constexpr int SOCKET_BUFFER = 8 * 1024 * 1024;

Status run_nft_script(const std::string& script) {
    int code = 0;
    const Status started = run_program({"nft", "-f", "-"}, script, &code);
    if (!started)
        return Status::failure("nft could not be started: " + started.error);
    if (code != 0)
        return Status::failure("nft refused the scan rule (exit code " + std::to_string(code) + ")");
    return Status::success();
}

class NflogScanSource final : public ScanSource {
public:
    explicit NflogScanSource(Sink sink) : sink(std::move(sink)) {}

    ~NflogScanSource() override {
        stopping = true;
        if (reader.joinable())
            reader.join();
        if (group)
            nflog_unbind_group(group);
        if (handle)
            nflog_close(handle);
        if (rule_added) {
            detail::set_scan_chain_script({});
            (void)run_nft_script(scan_unwatch_script());
        }
    }

    Status start(const std::vector<int>& decoy_ports) {
        handle = nflog_open();
        if (!handle)
            return Status::failure("cannot open NFLOG (" + std::string(std::strerror(errno)) + ")");
        // Binding the family fails harmlessly where the kernel did it already.
        (void)nflog_bind_pf(handle, AF_INET);
        group = nflog_bind_group(handle, SCAN_NFLOG_GROUP);
        if (!group)
            return Status::failure("cannot bind NFLOG group " + std::to_string(SCAN_NFLOG_GROUP) + " (" +
                                   std::strerror(errno) + ")");
        if (nflog_set_mode(group, NFULNL_COPY_PACKET, COPY_BYTES) < 0)
            return Status::failure("cannot set the NFLOG copy mode");
        // Packets come as they are logged, not a batch a second later.
        (void)nflog_set_timeout(group, 0);
        (void)nflog_set_qthresh(group, 1);
        nflog_callback_register(group, &NflogScanSource::on_packet, this);
        // A fast scan logs thousands of SYNs within a fraction of a second: a queue of the
        // default size overflows, and its packets are lost before we read them.
        const int fd = nflog_fd(handle);
        int size = SOCKET_BUFFER;
        if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUFFORCE, &size, sizeof size) != 0)
            (void)::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size);
        std::string script = scan_watch_script(decoy_ports, SCAN_NFLOG_GROUP);
        if (Status added = run_nft_script(script); !added)
            return added;
        rule_added = true;
        // From now on a firewall call that makes our table anew makes the chain with it.
        detail::set_scan_chain_script(std::move(script));
        reader = std::thread([this] { run(); });
        return Status::success();
    }

private:
    static int on_packet(nflog_g_handle*, nfgenmsg*, nflog_data* data, void* self) {
        char* payload = nullptr;
        const int n = nflog_get_payload(data, &payload);
        if (n > 0 && payload) {
            if (auto packet = scan_packet_of(std::string_view(payload, static_cast<std::size_t>(n)))) {
                try {
                    static_cast<NflogScanSource*>(self)->sink(std::move(*packet));
                } catch (...) {
                }
            }
        }
        return 0;
    }

    void run() {
        const int fd = nflog_fd(handle);
        alignas(16) char buffer[64 * 1024];
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            // Wakes now and then to see whether the source is being taken down.
            if (::poll(&p, 1, 200) <= 0)
                continue;
            const ssize_t n = ::recv(fd, buffer, sizeof buffer, MSG_DONTWAIT);
            // ENOBUFS: the kernel dropped packets we were too slow for; read on.
            if (n > 0)
                nflog_handle_packet(handle, buffer, static_cast<int>(n));
        }
    }

    Sink sink;
    nflog_handle* handle = nullptr;
    nflog_g_handle* group = nullptr;
    bool rule_added = false;
    std::atomic<bool> stopping{false};
    std::thread reader;
};

} // namespace

std::unique_ptr<ScanSource> start_scan_source(const std::vector<int>& decoy_ports, ScanSource::Sink sink,
                                              std::string& error) {
    auto source = std::make_unique<NflogScanSource>(std::move(sink));
    if (Status started = source->start(decoy_ports); !started) {
        error = started.error;
        return nullptr;
    }
    return source;
}

} // namespace vantrel::platform
