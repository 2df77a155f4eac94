#include "decoys/listener_manager.h"
#include "core/metrics.h"

#include "core/app_files.h"
#include "core/eastern_time.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "decoys/decoy_protocol.h"
#include "decoys/event_writer.h"
#include "decoys/port_scan.h"
#include "decoys/source_caps.h"
#include "decoys/udp/udp_decoy.h"
#include "decoys/udp/udp_listener.h"
#ifdef VANTREL_SSH_DECOY
#include "decoys/protocols/ssh/ssh_decoy.h"
#endif
#include "platform/platform.h"
#include "platform/sockets.h"
#include "platform/threads.h"

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <unordered_map>
#include <utility>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/write.hpp>

namespace vantrel {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;
using boost::system::error_code;

namespace {

using Strand = asio::strand<asio::io_context::executor_type>;

// After a failed accept (out of descriptors, buffers or memory) the listener waits this
// long before it tries again, so it neither spins on the error nor gives up the port.
constexpr std::chrono::milliseconds ACCEPT_RETRY_PAUSE{100};

// The peer's address as the event line carries it: IPv4 dotted, IPv6 in its compressed
// text without a zone, an IPv4-mapped peer as the IPv4 address.
std::string source_text(const asio::ip::address& address) {
    if (address.is_v4())
        return address.to_v4().to_string();
    const auto v6 = address.to_v6();
    if (v6.is_v4_mapped())
        return asio::ip::make_address_v4(asio::ip::v4_mapped, v6).to_string();
    return asio::ip::address_v6(v6.to_bytes()).to_string();
}
} // namespace

struct Listener {
    Listener(asio::io_context& io, int port)
        : strand(asio::make_strand(io)), acceptor(strand), pause(strand), port(port) {}

    Strand strand;
    tcp::acceptor acceptor;
    asio::steady_timer pause;
    tcp::endpoint peer;
    int port;
};

// What stop() needs of an open connection, whatever its kind.
class OpenConnection {
public:
    virtual ~OpenConnection() = default;
    // Cuts the connection short; it is recorded with what it has read so far.
    virtual void abort() = 0;
    virtual asio::any_io_executor executor() = 0;
};

struct ManagerState {
    ManagerState(DecoyOptions options, int io_threads)
        : options(options), interactive_caps(options.caps.interactive), work(asio::make_work_guard(io)) {
        if (io_threads < 1)
            io_threads = 1;
#ifdef VANTREL_SSH_DECOY
        if (options.mode == decoys::DecoyMode::interactive) {
            std::string error;
            ssh = decoys::SshDecoy::create(
                APP_DIR(), options.limits, options.caps, [this](EventRecord record) { writer.push(std::move(record)); },
                error, 2, options.persona->ssh, options.shell);
            if (!ssh)
                std::cerr << "SSH decoy: " << error << "; ports 22 and 2222 keep their banner\n";
        }
#endif
        if (options.mode == decoys::DecoyMode::interactive && options.udp.enabled) {
            udp = std::make_unique<decoys::udp::UdpDecoys>(
                io, *options.persona, [this](EventRecord record) { writer.push(std::move(record)); },
                decoys::udp::UdpDecoys::Options{options.udp.window, options.udp.answers_per_source,
                                                options.udp.answers_total});
        }
        if (options.port_scan.enabled)
            start_port_scan();
        for (int i = 0; i < io_threads; ++i)
            threads.emplace_back([this] {
                platform::name_this_thread("decoy-io");
                io.run();
            });
    }

    void start_port_scan() {
        std::string error;
        const std::vector<int> decoy_ports(DEFAULT_PORTS.begin(), DEFAULT_PORTS.end());
        scan_source = platform::start_scan_source(
            decoy_ports, [this](platform::ScanPacket packet) { on_scan_packet(std::move(packet)); }, error);
        if (!scan_source) {
            std::cerr << "Port scan detection: " << error << "\n";
            return;
        }
        scan_sweep();
    }

    // On the scan source's thread. A port the operator opened since is a decoy's, not a scan's.
    void on_scan_packet(platform::ScanPacket packet) {
        if (packet.udp ? shared_state().is_udp_port_active(packet.port) : shared_state().is_port_active(packet.port))
            return;
        std::vector<decoys::PortScanWindow> closed;
        {
            std::lock_guard lock(scan_lock);
            closed = scan_tracker.add(packet.src_ip, packet.port, std::chrono::steady_clock::now());
        }
        for (const auto& window : closed)
            writer.push(decoys::make_port_scan_event(est_timestamp_now(), window));
    }

    void scan_sweep() {
        scan_timer.expires_after(std::chrono::seconds(1));
        scan_timer.async_wait([this](const error_code& ec) {
            if (ec || stopping)
                return;
            std::vector<decoys::PortScanWindow> closed;
            {
                std::lock_guard lock(scan_lock);
                closed = scan_tracker.take_expired(std::chrono::steady_clock::now());
            }
            for (const auto& window : closed)
                writer.push(decoys::make_port_scan_event(est_timestamp_now(), window));
            scan_sweep();
        });
    }

    Status open_listener(int port);
    Status bind_and_listen(Listener& listener, const tcp::endpoint& endpoint);
    void accept_next(const std::shared_ptr<Listener>& listener);
    void on_accept(const std::shared_ptr<Listener>& listener, const error_code& ec, tcp::socket socket);
    void stop();

    bool enter(const std::shared_ptr<OpenConnection>& connection, std::uint64_t& id);
    void leave(std::uint64_t id);

    const DecoyOptions options;
    // Before the loop: connections its teardown destroys still give their places back.
    decoys::SourceCaps interactive_caps;
    asio::io_context io;
    asio::executor_work_guard<asio::io_context::executor_type> work;
    std::vector<std::thread> threads;
    decoys::EventWriter writer;
#ifdef VANTREL_SSH_DECOY
    // Interactive mode only; after the writer it feeds, so it ends first.
    std::unique_ptr<decoys::SshDecoy> ssh;
#endif
    // Interactive mode with `udp_decoys` only; after the writer it feeds.
    std::unique_ptr<decoys::udp::UdpDecoys> udp;
    // The port-scan sensor: its windows under scan_lock (never held with another lock),
    // swept by a timer on the loop; the source after the writer it feeds.
    std::mutex scan_lock;
    decoys::PortScanTracker scan_tracker{options.port_scan.window};
    asio::steady_timer scan_timer{io};
    std::unique_ptr<platform::ScanSource> scan_source;

    // The listening sockets by port. Guarded by sockets_lock, never held with another lock.
    mutable std::mutex sockets_lock;
    mutable std::condition_variable sockets_changed;
    std::map<int, std::shared_ptr<Listener>> sockets;
    // With listen_ipv6: each port's [::] socket beside it. Guarded by sockets_lock.
    std::map<int, std::shared_ptr<Listener>> v6_sockets;
    std::atomic<bool> stopping{false};

    // Open connections, so stop() can cut them short. Guarded by connections_lock.
    std::mutex connections_lock;
    std::unordered_map<std::uint64_t, std::weak_ptr<OpenConnection>> connections;
    std::uint64_t next_connection_id = 0;
};

// One accepted connection: banner, one read, the web reply, close, record. Every step
// runs on the connection's strand; the timer bounds each send and the read.
class Connection : public OpenConnection, public std::enable_shared_from_this<Connection> {
public:
    Connection(ManagerState& owner, tcp::socket socket, std::string src_ip, int port)
        : owner(owner), socket(std::move(socket)), timer(this->socket.get_executor()), src_ip(std::move(src_ip)),
          port(port) {}

    void start() {
        if (!owner.enter(shared_from_this(), id))
            return finish();
        send_banner();
    }

    void abort() override {
        aborted = true;
        error_code ignored;
        timer.cancel(ignored);
        socket.cancel(ignored);
    }

    asio::any_io_executor executor() override { return socket.get_executor(); }

private:
    void arm() {
        const unsigned generation = ++step;
        timer.expires_after(decoys::IO_TIME_LIMIT);
        timer.async_wait([self = shared_from_this(), generation](const error_code& ec) {
            // A stale expiry (the step finished while the timer fired) must not cut the next step.
            if (ec || generation != self->step || self->finished)
                return;
            error_code ignored;
            self->socket.cancel(ignored);
        });
    }

    void disarm() {
        ++step;
        error_code ignored;
        timer.cancel(ignored);
    }

    void send_banner() {
        const std::string_view banner = decoys::banner_for_port(port);
        if (banner.empty())
            return read_once();
        arm();
        asio::async_write(socket, asio::buffer(banner.data(), banner.size()),
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              self->disarm();
                              if (ec || self->aborted)
                                  return self->finish();
                              self->read_once();
                          });
    }

    void read_once() {
        arm();
        socket.async_read_some(asio::buffer(buffer), [self = shared_from_this()](const error_code& ec, std::size_t n) {
            self->disarm();
            if (!ec)
                self->payload = decoys::decode_payload(std::string_view(self->buffer.data(), n));
            else if (ec != asio::error::eof)
                return self->finish(); // time limit, reset or shutdown: no reply
            if (self->aborted || !decoys::sends_http_reply(self->port))
                return self->finish();
            self->send_reply();
        });
    }

    void send_reply() {
        arm();
        asio::async_write(socket, asio::buffer(decoys::HTTP_REPLY.data(), decoys::HTTP_REPLY.size()),
                          [self = shared_from_this()](const error_code&, std::size_t) {
                              self->disarm();
                              self->finish();
                          });
    }

    void finish() {
        if (finished)
            return;
        finished = true;
        error_code ignored;
        timer.cancel(ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        // Taken after the close: the event marks the end of the connection.
        owner.writer.push(decoys::make_event(est_timestamp_now(), std::move(src_ip), port, std::move(payload)));
        if (id != 0)
            owner.leave(id);
    }

    ManagerState& owner;
    tcp::socket socket;
    asio::steady_timer timer;
    std::string src_ip;
    int port;
    std::string payload{decoys::EMPTY_CONNECTION_PAYLOAD};
    std::array<char, decoys::READ_LIMIT> buffer;
    unsigned step = 0;
    std::uint64_t id = 0;
    bool aborted = false;
    bool finished = false;
};

// One interactive connection: a conversation fed with what the peer sends, its answers
// written back, until it is finished, the peer closes, or a limit ends it. The overall and
// idle limits are one timer: it is set to whichever comes first.
class InteractiveConnection : public OpenConnection, public std::enable_shared_from_this<InteractiveConnection> {
public:
    // `src_ip` holds a place of owner.interactive_caps, given back when the connection is gone.
    InteractiveConnection(ManagerState& owner, tcp::socket socket, std::string src_ip, int port,
                          std::unique_ptr<decoys::Conversation> conversation)
        : owner(owner), socket(std::move(socket)), timer(this->socket.get_executor()), src_ip(src_ip),
          place(std::move(src_ip)), port(port), conversation(std::move(conversation)), limits(owner.options.limits),
          deadline(started + limits.overall) {}

    ~InteractiveConnection() override { owner.interactive_caps.give_back(place); }

    void start() {
        if (!owner.enter(shared_from_this(), id))
            return finish();
        watch();
        std::string greeting;
        if (!call([&] { greeting = conversation->start(); }))
            return finish();
        send(std::move(greeting));
    }

    void abort() override {
        aborted = true;
        error_code ignored;
        timer.cancel(ignored);
        socket.cancel(ignored);
    }

    asio::any_io_executor executor() override { return socket.get_executor(); }

private:
    // Runs a step of the conversation; a conversation that throws anyway ends the connection.
    template <class Step> bool call(Step step) {
        try {
            step();
            return true;
        } catch (...) {
            return false;
        }
    }

    // (Re)sets the one timer to the earlier of the idle limit and the overall deadline.
    void watch() {
        const auto now = std::chrono::steady_clock::now();
        const auto idle_end = now + limits.idle;
        timer.expires_at(std::min(idle_end, deadline));
        const unsigned generation = ++step;
        timer.async_wait([self = shared_from_this(), generation](const error_code& ec) {
            if (ec || generation != self->step || self->finished)
                return;
            error_code ignored;
            self->socket.cancel(ignored);
        });
    }

    void send(std::string bytes) {
        if (bytes.empty())
            return after_send();
        outgoing = std::move(bytes);
        asio::async_write(socket, asio::buffer(outgoing),
                          [self = shared_from_this()](const error_code& ec, std::size_t) {
                              if (ec || self->aborted)
                                  return self->finish();
                              self->after_send();
                          });
    }

    void after_send() {
        if (conversation->finished() || received >= limits.read_bytes)
            return finish();
        read();
    }

    void read() {
        const std::size_t room = std::min(buffer.size(), limits.read_bytes - received);
        socket.async_read_some(
            asio::buffer(buffer.data(), room),
            [self = shared_from_this()](const error_code& ec, std::size_t n) { self->on_read(ec, n); });
    }

    void on_read(const error_code& ec, std::size_t n) {
        if (ec || aborted)
            return finish(); // closed by the peer, reset, a limit, or stop()
        received += n;
        std::string answer;
        if (!call([&] { answer = conversation->feed(std::string_view(buffer.data(), n)); }))
            return finish();
        // A login let into the shell: the session's own limits from now on.
        if (!extended) {
            if (auto longer = conversation->longer_limits()) {
                limits = *longer;
                deadline = started + limits.overall;
                extended = true;
            }
        }
        watch();
        send(std::move(answer));
    }

    void finish() {
        if (finished)
            return;
        finished = true;
        error_code ignored;
        timer.cancel(ignored);
        socket.shutdown(tcp::socket::shutdown_both, ignored);
        socket.close(ignored);
        if (!conversation->finished())
            (void)call([&] { conversation->on_close(); });
        const decoys::ConversationRecord& record = conversation->record;
        std::string payload = received == 0 ? std::string(decoys::EMPTY_CONNECTION_PAYLOAD) : record.transcript.text();
        decoys::deliver_event(
            record,
            decoys::make_conversation_event(est_timestamp_now(), std::move(src_ip), port, std::move(payload), record),
            [writer = &owner.writer](EventRecord event) { writer->push(std::move(event)); });
        if (id != 0)
            owner.leave(id);
    }

    ManagerState& owner;
    tcp::socket socket;
    asio::steady_timer timer;
    std::string src_ip;
    const std::string place; // the source whose place this connection holds
    int port;
    std::unique_ptr<decoys::Conversation> conversation;
    const std::chrono::steady_clock::time_point started = std::chrono::steady_clock::now();
    decoys::ConversationLimits limits;
    std::chrono::steady_clock::time_point deadline;
    bool extended = false;
    std::array<char, 4096> buffer;
    std::string outgoing;
    std::size_t received = 0;
    unsigned step = 0;
    std::uint64_t id = 0;
    bool aborted = false;
    bool finished = false;
};

bool ManagerState::enter(const std::shared_ptr<OpenConnection>& connection, std::uint64_t& id) {
    std::lock_guard lock(connections_lock);
    // Checked under the lock stop() takes to collect the open connections, so a
    // connection is either collected and cut short or sees the stop here.
    if (stopping)
        return false;
    id = ++next_connection_id;
    connections.emplace(id, connection);
    metrics::gauge_add("vantrel_connections_open", {}, 1);
    return true;
}

void ManagerState::leave(std::uint64_t id) {
    std::lock_guard lock(connections_lock);
    if (connections.erase(id) > 0)
        metrics::gauge_add("vantrel_connections_open", {}, -1);
}

Status ManagerState::open_listener(int port) {
    if (port < 1 || port > 65535)
        return Status::failure("Port must be a whole number from 1 to 65535.");
    if (stopping)
        return Status::failure("The decoy listeners have been stopped.");

    auto listener = std::make_shared<Listener>(io, port);
    if (Status ready =
            bind_and_listen(*listener, tcp::endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port)));
        !ready)
        return ready;
    // IPv6 beside it where asked; a host without IPv6 keeps the IPv4 listener and says why.
    std::shared_ptr<Listener> v6;
    if (options.listen_ipv6) {
        v6 = std::make_shared<Listener>(io, port);
        if (Status ready =
                bind_and_listen(*v6, tcp::endpoint(asio::ip::address_v6::any(), static_cast<unsigned short>(port)));
            !ready) {
            std::cerr << "Decoy on port " << port << ": no IPv6 listener (" << ready.error << ")\n";
            v6.reset();
        }
    }

    // Counted only now that it listens.
    shared_state().add_active_port(port);
    {
        std::lock_guard lock(sockets_lock);
        sockets[port] = listener;
        if (v6)
            v6_sockets[port] = v6;
    }
    sockets_changed.notify_all();
    asio::post(listener->strand, [this, listener] { accept_next(listener); });
    if (v6)
        asio::post(v6->strand, [this, v6] { accept_next(v6); });
    return Status::success();
}

Status ManagerState::bind_and_listen(Listener& listener, const tcp::endpoint& endpoint) {
    error_code ec;
    listener.acceptor.open(endpoint.protocol(), ec);
    if (!ec) {
        // SO_REUSEADDR on Linux, exclusive use on Windows; kept out of a relaunched copy,
        // whose own bind of this port it would otherwise defeat.
        if (Status ready = platform::prepare_decoy_listener(listener.acceptor.native_handle()); !ready) {
            error_code ignored;
            listener.acceptor.close(ignored);
            return Status::failure(ready.error);
        }
        // The IPv4 socket of the port takes IPv4; this one only IPv6.
        if (endpoint.address().is_v6())
            listener.acceptor.set_option(asio::ip::v6_only(true), ec);
    }
    if (!ec)
        listener.acceptor.bind(endpoint, ec);
    // The system's largest backlog: a burst beyond a short queue would be refused by the
    // kernel, and a scanner that does not retry would never be seen.
    if (!ec)
        listener.acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        error_code ignored;
        listener.acceptor.close(ignored);
        return Status::failure(ec.message());
    }
    return Status::success();
}

void ManagerState::accept_next(const std::shared_ptr<Listener>& listener) {
    if (stopping || !listener->acceptor.is_open())
        return;
    // Each connection gets a strand of its own, so connections run side by side on the pool.
    listener->acceptor.async_accept(
        asio::make_strand(io), listener->peer,
        [this, listener](const error_code& ec, tcp::socket socket) { on_accept(listener, ec, std::move(socket)); });
}

void ManagerState::on_accept(const std::shared_ptr<Listener>& listener, const error_code& ec, tcp::socket socket) {
    if (!ec) {
        platform::keep_from_children(socket.native_handle());
        std::string src_ip = source_text(listener->peer.address());
        // Even when stopping: an accepted connection is a connection seen, and is recorded.
        // Past a cap it is served the banner-mode way: banner, one read, one line.
        bool handed_over = false;
        bool banner_only = false;
#ifdef VANTREL_SSH_DECOY
        if (ssh && (listener->port == 22 || listener->port == 2222)) {
            if (ssh->reserve(src_ip)) {
                error_code failed;
                auto fd = static_cast<platform::NativeSocket>(socket.release(failed));
                if (failed) { // still Asio's: the SSH decoy takes a second handle of it
                    fd = platform::duplicate_socket(socket.native_handle());
                    socket.close(failed);
                }
                ssh->adopt(fd, std::move(src_ip), listener->port); // recorded there
                handed_over = true;
            } else {
                banner_only = true;
            }
        }
#endif
        std::unique_ptr<decoys::Conversation> conversation;
        if (!handed_over && !banner_only && options.mode == decoys::DecoyMode::interactive &&
            interactive_caps.try_take(src_ip)) {
            conversation = decoys::make_conversation(listener->port, *options.persona, options.shell);
            if (!conversation)
                interactive_caps.give_back(src_ip);
            else
                conversation->set_peer(src_ip);
        }
        if (handed_over) {
        } else if (conversation) {
            auto connection = std::make_shared<InteractiveConnection>(*this, std::move(socket), std::move(src_ip),
                                                                      listener->port, std::move(conversation));
            asio::post(connection->executor(), [connection] { connection->start(); });
        } else {
            auto connection = std::make_shared<Connection>(*this, std::move(socket), std::move(src_ip), listener->port);
            asio::post(connection->executor(), [connection] { connection->start(); });
        }
    }
    if (stopping || !listener->acceptor.is_open())
        return;
    if (ec) {
        // Out of descriptors, buffers or memory, or an aborted handshake: none of them ends
        // the listener. Pause briefly and accept again.
        listener->pause.expires_after(ACCEPT_RETRY_PAUSE);
        listener->pause.async_wait([this, listener](const error_code& wait_ec) {
            if (!wait_ec)
                accept_next(listener);
        });
        return;
    }
    accept_next(listener);
}

void ManagerState::stop() {
    std::vector<std::shared_ptr<Listener>> listeners;
    {
        std::lock_guard lock(sockets_lock);
        if (stopping.exchange(true) && threads.empty())
            return;
        for (auto& [port, listener] : sockets)
            listeners.push_back(listener);
        for (auto& [port, listener] : v6_sockets)
            listeners.push_back(listener);
    }
    for (auto& listener : listeners) {
        asio::post(listener->strand, [listener] {
            error_code ignored;
            listener->acceptor.close(ignored);
            listener->pause.cancel(ignored);
        });
    }
    std::vector<std::shared_ptr<OpenConnection>> open;
    {
        std::lock_guard lock(connections_lock);
        for (auto& [id, weak] : connections) {
            if (auto connection = weak.lock())
                open.push_back(std::move(connection));
        }
    }
    for (auto& connection : open)
        asio::post(connection->executor(), [connection] { connection->abort(); });
    open.clear();
    if (udp)
        udp->close();
    // The source's thread ends and its rule goes before the loop does.
    scan_source.reset();
    asio::post(io, [this] {
        error_code ignored;
        scan_timer.cancel(ignored);
    });

    // The pool ends once every handler has run: the closed acceptors and cut connections
    // leave no work behind.
    work.reset();
    for (auto& thread : threads)
        thread.join();
    threads.clear();
#ifdef VANTREL_SSH_DECOY
    if (ssh)
        ssh->stop();
#endif
    // Events waiting on the shell's fetches go out now, their fetches cut short.
    if (options.shell)
        options.shell->stop_fetching();
    // The windows still open are datagrams seen: each becomes its line now.
    if (udp)
        udp->flush_all();
    {
        std::vector<decoys::PortScanWindow> closed;
        {
            std::lock_guard lock(scan_lock);
            closed = scan_tracker.take_all();
        }
        for (const auto& window : closed)
            writer.push(decoys::make_port_scan_event(est_timestamp_now(), window));
    }
    writer.stop();
    {
        std::lock_guard lock(sockets_lock);
        sockets.clear();
        v6_sockets.clear();
    }
    sockets_changed.notify_all();
}

struct HoneypotListenerManager::Impl : ManagerState {
    using ManagerState::ManagerState;
};

namespace {

DecoyOptions options_from_settings() {
    const Settings settings = load_config();
    DecoyOptions options;
    options.mode = decoys::decoy_mode_setting(settings);
    options.port_scan.enabled = decoys::port_scan_setting(settings);
    // Only interactive decoys speak as a persona; banner mode keeps its own bytes.
    if (options.mode == decoys::DecoyMode::interactive) {
        options.persona = &decoys::persona_setting(settings);
        // Without the key every default port stays open, as before personas.
        options.persona_ports_only = decoys::persona_named(settings);
        decoys::shell::ShellSettings shell = decoys::shell::shell_settings(settings);
        if (shell.enabled && options.persona->shell == nullptr)
            std::cerr << "honeypot_config.json: shell_logins: the persona \"" << options.persona->name
                      << "\" has no shell; every login is refused\n";
        else if (shell.enabled)
            options.shell = std::make_shared<decoys::ShellService>(std::move(shell), options.persona->shell(),
                                                                   options.persona->host(), APP_DIR());
        options.udp.enabled = decoys::udp::udp_decoys_setting(settings);
    } else if (settings.is_object() && settings.contains("udp_decoys") && settings["udp_decoys"] == true) {
        std::cerr << "honeypot_config.json: udp_decoys takes effect with decoy_mode \"interactive\" only\n";
    }
    options.listen_ipv6 = decoys::listen_ipv6_setting(settings);
    return options;
}

} // namespace

HoneypotListenerManager::HoneypotListenerManager(int io_threads)
    : HoneypotListenerManager(options_from_settings(), io_threads) {}

HoneypotListenerManager::HoneypotListenerManager(DecoyOptions options, int io_threads)
    : impl(std::make_unique<Impl>(options, io_threads)) {
    // Interactive decoys write the logins their peers tried into the logs.
    if (options.mode == decoys::DecoyMode::interactive)
        set_logs_hold_credentials(true);
}

HoneypotListenerManager::~HoneypotListenerManager() {
    stop();
}

void HoneypotListenerManager::start_default_ports() {
    for (const int port : DEFAULT_PORTS) {
        if (impl->options.mode == decoys::DecoyMode::interactive && impl->options.persona_ports_only &&
            !impl->options.persona->opens(port))
            continue;
        asio::post(impl->io, [this, port] { (void)impl->open_listener(port); });
    }
    if (impl->udp) {
        for (const int port : impl->options.persona->udp_ports)
            asio::post(impl->io, [this, port] {
                if (impl->udp->open(port))
                    shared_state().add_active_udp_port(port);
            });
    }
}

Status HoneypotListenerManager::listen_udp_port(int port) {
    if (!impl->udp)
        return Status::failure("UDP decoys are off.");
    if (decoys::udp::udp_protocol(port).empty())
        return Status::failure("No UDP decoy speaks on port " + std::to_string(port) + ".");
    Status opened = impl->udp->open(port);
    // Counted only now that it is bound, as a TCP listener is.
    if (opened)
        shared_state().add_active_udp_port(port);
    return opened;
}

std::vector<int> HoneypotListenerManager::default_udp_ports() const {
    if (!impl->udp)
        return {};
    const auto& ports = impl->options.persona->udp_ports;
    return std::vector<int>(ports.begin(), ports.end());
}

bool HoneypotListenerManager::port_scan_watching() const {
    return impl->scan_source != nullptr;
}

std::vector<int> HoneypotListenerManager::listening_udp_ports() const {
    return impl->udp ? impl->udp->ports() : std::vector<int>{};
}

Status HoneypotListenerManager::listen_port(int port) {
    return impl->open_listener(port);
}

AddPortResult HoneypotListenerManager::add_port(int port) {
    if (shared_state().is_port_active(port))
        return {false, "Port is already actively monitored."};
    // The allow rule goes first, so the port is reachable the moment it listens.
    if (const Status allowed = platform::allow_decoy_port(port); !allowed)
        return {false, allowed.error};
    if (const Status opened = impl->open_listener(port); !opened)
        return {false, opened.error};
    return {true, "Decoy listener successfully started on port " + std::to_string(port) + "."};
}

void HoneypotListenerManager::stop() {
    impl->stop();
}

std::vector<int> HoneypotListenerManager::listening_ports() const {
    std::lock_guard lock(impl->sockets_lock);
    std::vector<int> ports;
    for (const auto& [port, listener] : impl->sockets)
        ports.push_back(port);
    return ports;
}

bool HoneypotListenerManager::wait_until_listening(std::size_t count, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(impl->sockets_lock);
    return impl->sockets_changed.wait_for(lock, timeout, [&] { return impl->sockets.size() >= count; });
}

} // namespace vantrel
