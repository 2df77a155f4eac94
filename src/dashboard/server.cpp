#include "dashboard/server.h"

#include "core/app_files.h"
#include "core/settings.h"
#include "dashboard/certificate.h"
#include "dashboard/handler.h"
#include "dashboard/http_request.h"
#include "platform/platform.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>

#include <openssl/ssl.h>

#include <array>
#include <filesystem>
#include <optional>

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using TlsStream = ssl::stream<tcp::socket>;

tcp::socket& lowest(tcp::socket& s) { return s; }
tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// The head may be the request line (65,536 bytes and its line end) plus the header lines.
constexpr std::size_t READ_LIMIT =
    dashboard::REQUEST_LINE_LIMIT + 2 + dashboard::HEADER_BYTES_LIMIT + 2;

struct Shared {
    const DashboardServerOptions& options;
    std::function<FeedSnapshot()> snapshot;
    dashboard::FeedCache& feed;
};

// One connection: handshake (TLS), one request head, one answer, close. Every step runs
// under the connection's deadline; every failure goes to close().
template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(const Shared& shared, Args&&... args)
        : shared(shared), stream(std::forward<Args>(args)...), timer(lowest(stream).get_executor()) {}

    void start() {
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            arm(shared.options.handshake_timeout);
            stream.async_handshake(ssl::stream_base::server, [self = this->shared_from_this()](error_code ec) {
                if (ec) return self->close();
                self->start_reading();
            });
        } else {
            start_reading();
        }
    }

private:
    void arm(std::chrono::milliseconds limit) {
        timer.expires_after(limit);
        timer.async_wait([self = this->shared_from_this()](error_code ec) {
            // A re-armed timer delivers operation_aborted; a late wake-up of an old wait
            // finds the new expiry still ahead.
            if (ec || self->timer.expiry() > asio::steady_timer::clock_type::now()) return;
            self->close();
        });
    }

    void start_reading() {
        arm(shared.options.request_timeout);
        read_more();
    }

    void read_more() {
        stream.async_read_some(asio::buffer(chunk), [self = this->shared_from_this()](error_code ec, std::size_t n) {
            if (ec) return self->close(); // the client went away before its head was complete
            self->received.append(self->chunk.data(), n);
            self->on_bytes();
        });
    }

    void on_bytes() {
        const dashboard::ParseOutcome parsed = dashboard::parse_request_head(received);
        const std::string date = dashboard::http_date(std::chrono::system_clock::now());
        switch (parsed.state) {
        case dashboard::ParseState::incomplete:
            if (received.size() > READ_LIMIT) return answer(dashboard::error_response(431, {}, date));
            return read_more();
        case dashboard::ParseState::failed:
            return answer(dashboard::error_response(parsed.error_status, {}, date));
        case dashboard::ParseState::complete: {
            const dashboard::RequestContext context{date, [] { return load_config(); }, shared.snapshot,
                                                    [this] { return shared.feed.current(); }};
            return answer(dashboard::respond(parsed.request, context));
        }
        }
    }

    void answer(std::string bytes) {
        response = std::move(bytes);
        received.clear();
        received.shrink_to_fit();
        arm(shared.options.write_timeout);
        asio::async_write(stream, asio::buffer(response), [self = this->shared_from_this()](error_code ec, std::size_t) {
            self->response.clear();
            self->response.shrink_to_fit();
            if (ec) return self->close();
            self->finish();
        });
    }

    // The end of the body is the end of the connection, so the close must be orderly: a
    // TLS close_notify, or for plain HTTP a FIN followed by draining what the client still
    // sends (closing with unread bytes would reset the connection and could destroy the
    // answer in flight).
    void finish() {
        arm(shared.options.close_timeout);
        if constexpr (std::is_same_v<Stream, TlsStream>) {
            stream.async_shutdown([self = this->shared_from_this()](error_code) { self->close(); });
        } else {
            error_code ignored;
            stream.shutdown(tcp::socket::shutdown_send, ignored);
            drain();
        }
    }

    void drain() {
        stream.async_read_some(asio::buffer(chunk), [self = this->shared_from_this()](error_code ec, std::size_t) {
            if (ec) return self->close();
            self->drain();
        });
    }

    void close() {
        error_code ignored;
        timer.cancel();
        lowest(stream).close(ignored);
    }

    const Shared& shared;
    Stream stream;
    asio::steady_timer timer;
    std::array<char, 16 * 1024> chunk{};
    std::string received;
    std::string response;
};

} // namespace

struct DashboardServer::Impl {
    explicit Impl(DashboardServerOptions opts)
        : options(std::move(opts)),
          feed(options.snapshot ? options.snapshot : [] { return shared_state().feed_snapshot(); },
               options.snapshot ? options.revision : [] { return shared_state().revision(); }),
          shared{options, options.snapshot ? options.snapshot : [] { return shared_state().feed_snapshot(); }, feed} {}

    DashboardServerOptions options;
    dashboard::FeedCache feed;
    Shared shared;
    std::optional<ssl::context> tls;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry_timer{ioc};
    asio::steady_timer stop_poll{ioc};
    int bound_port = 0;

    bool load_tls() {
        error_code ec;
        tls.emplace(ssl::context::tls_server);
        SSL_CTX* ctx = tls->native_handle();
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
        tls->use_certificate_chain_file(path_utf8(CERT_FILE()), ec);
        if (ec) return false;
        tls->use_private_key_file(path_utf8(KEY_FILE()), ssl::context::pem, ec);
        if (ec) return false;
        return SSL_CTX_check_private_key(ctx) == 1;
    }

    void accept() {
        acceptor.async_accept([this](error_code ec, tcp::socket socket) {
            if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
            if (ec) {
                // Out of descriptors or a connection aborted while queued: pause, then go on.
                retry_timer.expires_after(std::chrono::milliseconds(100));
                retry_timer.async_wait([this](error_code wait_ec) {
                    if (!wait_ec) accept();
                });
                return;
            }
            // The answer goes out as several TLS records; Nagle's algorithm would hold the
            // last small one back until the client's delayed acknowledgement.
            platform::keep_from_children(socket.native_handle());
            error_code ignored;
            socket.set_option(tcp::no_delay(true), ignored);
            if (tls) {
                std::make_shared<Session<TlsStream>>(shared, std::move(socket), *tls)->start();
            } else {
                std::make_shared<Session<tcp::socket>>(shared, std::move(socket))->start();
            }
            accept();
        });
    }

    void poll_stop_flag(const std::atomic<bool>* flag) {
        if (flag->load()) return ioc.stop();
        stop_poll.expires_after(std::chrono::milliseconds(100));
        stop_poll.async_wait([this, flag](error_code ec) {
            if (!ec) poll_stop_flag(flag);
        });
    }
};

DashboardServer::DashboardServer(DashboardServerOptions options) : impl(std::make_unique<Impl>(std::move(options))) {}

DashboardServer::~DashboardServer() = default;

bool DashboardServer::open(int port) {
    generate_local_ssl_certificate();

    error_code ec;
    const auto address = asio::ip::make_address_v4(impl->options.bind_address, ec);
    if (ec) return false;
    tcp::acceptor& acceptor = impl->acceptor;
    acceptor.open(tcp::v4(), ec);
    if (!ec) platform::keep_from_children(acceptor.native_handle());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
    if (!ec) acceptor.listen(5, ec);
    if (ec) {
        acceptor.close(ec);
        return false;
    }

    std::error_code fs_ec;
    const bool have_pair =
        std::filesystem::exists(CERT_FILE(), fs_ec) && std::filesystem::exists(KEY_FILE(), fs_ec);
    // With both files present, TLS or nothing: a pair that does not load never falls back
    // to plain HTTP.
    if (have_pair && !impl->load_tls()) {
        acceptor.close(ec);
        impl->tls.reset();
        return false;
    }
    if (!have_pair) impl->tls.reset();

    impl->bound_port = acceptor.local_endpoint(ec).port();
    return true;
}

int DashboardServer::port() const { return impl->bound_port; }

bool DashboardServer::uses_tls() const { return impl->tls.has_value(); }

void DashboardServer::run(const std::atomic<bool>* stop_flag) {
    if (!impl->acceptor.is_open()) return;
    impl->accept();
    if (stop_flag) impl->poll_stop_flag(stop_flag);
    error_code ec;
    impl->ioc.run(ec);
    // Stopped: release the port now; open connections end with the server object.
    impl->acceptor.close(ec);
}

void DashboardServer::stop() { impl->ioc.stop(); }

void start_secure_web_server(int port, const std::atomic<bool>* stop) {
    DashboardServer server;
    if (!server.open(port)) return;
    server.run(stop);
}

} // namespace vantrel
