/*
 * Runs the UDP decoy sockets on a shared io_context. open binds a port and posts the first receive
 * on that socket's strand. Each completed receive passes the datagram through handle_datagram,
 * counts it into a window, sends any answer the rate allows, and then posts the next receive. One
 * sweep chain on its own strand closes expired windows every second. windows and rate are shared
 * by every socket's strand under state_lock, and the socket map is guarded by sockets_lock.
 * Handlers hold a shared_ptr to Impl, so Impl outlives UdpDecoys until the last handler has ended;
 * the header asks for close, then flush_all once the io threads are joined.
 */
#include <utility>

#include "decoys/udp/udp_listener.h"

#include "core/eastern_time.h"
#include "decoys/udp/udp_decoy.h"
#include "platform/platform.h"

#include <array>
#include <atomic>
#include <map>
#include <mutex>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>

namespace vantrel::decoys::udp {

namespace asio = boost::asio;
using boost::system::error_code;
using Strand = asio::strand<asio::io_context::executor_type>;

namespace {
// The largest IPv4 UDP payload.
constexpr std::size_t DATAGRAM_LIMIT = 65507;
constexpr std::chrono::seconds SWEEP_EVERY{1};
} // namespace

// The buffer is one byte longer than DATAGRAM_LIMIT, so a read that fills it shows the datagram
// did not fit and on_datagram drops it. sender is overwritten by each receive and read in take
// before the next receive is posted.
struct UdpSocket {
    UdpSocket(asio::io_context& io, int port) : strand(asio::make_strand(io)), socket(strand), port(port) {}
    Strand strand;
    asio::ip::udp::socket socket;
    asio::ip::udp::endpoint sender;
    std::array<char, DATAGRAM_LIMIT + 1> buffer;
    int port;
};

// The cap on sources tracked by AnswerRate is fixed at 16384 here; only the two rates come from
// Options.
struct UdpDecoys::Impl : std::enable_shared_from_this<UdpDecoys::Impl> {
    Impl(asio::io_context& io, const Persona& persona, Push push, Options options)
        : io(io), persona(persona), push(std::move(push)), sweep_strand(asio::make_strand(io)), sweeper(sweep_strand),
          windows(options.window), rate(AnswerRate::Limits{options.answers_per_source, options.answers_total, 16384}) {}

    // Only one receive is outstanding per socket, because each completion posts the next; buffer
    // and sender are therefore never written by two reads at once.
    void receive_next(const std::shared_ptr<UdpSocket>& s) {
        if (closing)
            return;
        s->socket.async_receive_from(
            asio::buffer(s->buffer), s->sender,
            [self = shared_from_this(), s](const error_code& ec, std::size_t n) { self->on_datagram(s, ec, n); });
    }

    void on_datagram(const std::shared_ptr<UdpSocket>& s, const error_code& ec, std::size_t n) {
        // operation_aborted and bad_descriptor follow close. Returning without posting a receive
        // ends that socket's chain.
        if (closing || ec == asio::error::operation_aborted || ec == asio::error::bad_descriptor)
            return;
        // Other errors (an ICMP unreachable reported on the socket, a truncated datagram)
        // belong to one datagram, never to the port.
        if (!ec && n <= DATAGRAM_LIMIT)
            take(s, std::string_view(s->buffer.data(), n));
        receive_next(s);
    }

    void take(const std::shared_ptr<UdpSocket>& s, std::string_view datagram) {
        // Every socket is bound to an IPv4 address, so to_v4 applies to every sender.
        const std::string source = s->sender.address().to_v4().to_string();
        std::optional<DatagramOutcome> outcome;
        // A handler that throws costs only this datagram; on_datagram still posts the next
        // receive.
        try {
            outcome = handle_datagram(s->port, datagram, persona, std::chrono::system_clock::now());
        } catch (...) {
            return;
        }
        if (!outcome)
            return;
        // The answer is taken out first because the outcome is moved into the windows below.
        std::string answer = std::move(outcome->answer);
        std::vector<WindowEntry> closed;
        bool send = false;
        {
            std::lock_guard lock(state_lock);
            // Steady time is read under the lock, so windows and buckets never see time go
            // backwards from one caller to the next.
            const auto now = std::chrono::steady_clock::now();
            closed = windows.add(source, s->port, now, datagram, std::move(*outcome));
            // Every datagram counts toward its window even when its answer is refused. Because of
            // the short-circuit, the rate is consulted and charged only when there is an answer to
            // send.
            send = !answer.empty() && rate.allow(source, now);
        }
        // The send and hand_over run outside the lock, so other sockets' datagrams are not held up
        // by them.
        if (send) {
            error_code ignored;
            // Non-blocking: a full send buffer drops the answer, never stalls the decoys.
            s->socket.send_to(asio::buffer(answer), s->sender, 0, ignored);
        }
        hand_over(closed);
    }

    // push runs on whichever thread closed the windows: an io thread in take or in the sweep, or
    // the thread that called flush_all.
    void hand_over(std::vector<WindowEntry>& closed) {
        for (const auto& entry : closed)
            push(make_window_event(est_timestamp_now(), entry));
    }

    // Re-arms itself after each pass. A cancelled wait from close, or closing being set, ends the
    // chain. The timer is touched only on sweep_strand.
    void sweep() {
        if (closing)
            return;
        sweeper.expires_after(SWEEP_EVERY);
        sweeper.async_wait([self = shared_from_this()](const error_code& ec) {
            if (ec || self->closing)
                return;
            std::vector<WindowEntry> closed;
            {
                std::lock_guard lock(self->state_lock);
                closed = self->windows.take_expired(std::chrono::steady_clock::now());
            }
            self->hand_over(closed);
            self->sweep();
        });
    }

    asio::io_context& io;
    const Persona& persona;
    Push push;
    Strand sweep_strand;
    asio::steady_timer sweeper;
    std::atomic<bool> closing{false};
    // Set under sockets_lock by the first successful open and never cleared, so only that open
    // posts a sweep.
    bool sweeping = false;

    // Guards windows and rate; never held with another lock.
    std::mutex state_lock;
    UdpWindows windows;
    AnswerRate rate;

    mutable std::mutex sockets_lock;
    std::map<int, std::shared_ptr<UdpSocket>> sockets;
};

UdpDecoys::UdpDecoys(asio::io_context& io, const Persona& persona, Push push, Options options)
    : impl(std::make_shared<Impl>(io, persona, std::move(push), options)) {}

UdpDecoys::~UdpDecoys() {
    close();
}

// The socket is opened, kept from child processes, bound and made non-blocking before it enters
// the map. A failure at any step closes it and returns the system's message.
Status UdpDecoys::open(int port) {
    if (impl->closing)
        return Status::failure("The decoy listeners have been stopped.");
    auto s = std::make_shared<UdpSocket>(impl->io, port);
    const asio::ip::udp::endpoint endpoint(asio::ip::address_v4::any(), static_cast<unsigned short>(port));
    error_code ec;
    s->socket.open(endpoint.protocol(), ec);
    if (!ec) {
        platform::keep_from_children(s->socket.native_handle());
        s->socket.bind(endpoint, ec);
    }
    if (!ec)
        s->socket.non_blocking(true, ec);
    if (ec) {
        error_code ignored;
        s->socket.close(ignored);
        return Status::failure(ec.message());
    }
    bool first = false;
    {
        std::lock_guard lock(impl->sockets_lock);
        impl->sockets[port] = s;
        first = !impl->sweeping;
        impl->sweeping = true;
    }
    // The first receive is posted to the socket's strand rather than started here, so every
    // operation on the socket runs on that strand.
    asio::post(s->strand, [self = impl, s] { self->receive_next(s); });
    if (first)
        asio::post(impl->sweep_strand, [self = impl] { self->sweep(); });
    return Status::success();
}

void UdpDecoys::close() {
    // exchange makes the body run once, whether close is called directly or from the destructor.
    if (impl->closing.exchange(true))
        return;
    std::vector<std::shared_ptr<UdpSocket>> open;
    {
        std::lock_guard lock(impl->sockets_lock);
        for (auto& [port, s] : impl->sockets)
            open.push_back(s);
    }
    for (auto& s : open) {
        // Each close goes through its socket's strand so it never overlaps a handler using the
        // socket; the pending receive then ends with operation_aborted.
        asio::post(s->strand, [s] {
            error_code ignored;
            s->socket.close(ignored);
        });
    }
    asio::post(impl->sweep_strand, [self = impl] {
        error_code ignored;
        self->sweeper.cancel(ignored);
    });
}

void UdpDecoys::flush_all() {
    std::vector<WindowEntry> closed;
    {
        std::lock_guard lock(impl->state_lock);
        closed = impl->windows.take_all();
    }
    impl->hand_over(closed);
}

std::vector<int> UdpDecoys::ports() const {
    std::lock_guard lock(impl->sockets_lock);
    std::vector<int> out;
    for (const auto& [port, s] : impl->sockets)
        out.push_back(port);
    return out;
}

} // namespace vantrel::decoys::udp
