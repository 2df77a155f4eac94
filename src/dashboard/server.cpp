#include "dashboard/server.h"
#include "history/index.h"

#include "core/app_files.h"
#include "core/file_io.h"
#include "core/settings.h"
#include "dashboard/basic_auth.h"
#include "dashboard/certificate.h"
#include "dashboard/handler.h"
#include "dashboard/http_request.h"
#include "dashboard/blocklist_page.h"
#include "dashboard/login_throttle.h"
#include "platform/platform.h"

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/thread_pool.hpp>
#include <boost/asio/write.hpp>

#include <openssl/crypto.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <deque>
#include <unordered_map>
#include <cstdio>
#include <filesystem>
#include <optional>
#include <thread>

namespace vantrel {
namespace {

namespace asio = boost::asio;
namespace ssl = boost::asio::ssl;
using tcp = asio::ip::tcp;
using boost::system::error_code;

using TlsStream = ssl::stream<tcp::socket>;

tcp::socket& lowest(TlsStream& s) { return s.next_layer(); }

// The head may be the request line (65,536 bytes and its line end) plus the header lines.
constexpr std::size_t READ_LIMIT =
    dashboard::REQUEST_LINE_LIMIT + 2 + dashboard::HEADER_BYTES_LIMIT + 2;

// TLS 1.2 suites of the common "intermediate" server profile: forward secrecy (ECDHE) and
// an AEAD cipher only. TLS 1.3 keeps the library's own suites.
constexpr const char* TLS12_CIPHERS = "ECDHE-ECDSA-AES128-GCM-SHA256:ECDHE-RSA-AES128-GCM-SHA256:"
                                      "ECDHE-ECDSA-AES256-GCM-SHA384:ECDHE-RSA-AES256-GCM-SHA384:"
                                      "ECDHE-ECDSA-CHACHA20-POLY1305:ECDHE-RSA-CHACHA20-POLY1305";
constexpr const char* TLS_GROUPS = "X25519:P-256:P-384";

// One stderr line, written whole, so an operator's log tools can act on it.
void report(const std::string& line) {
    const std::string text = "Honeypot Vantrel dashboard: " + line + "\n";
    std::fwrite(text.data(), 1, text.size(), stderr);
    std::fflush(stderr);
}

// Everything the sessions share. The password check runs on `checks`, never on the serving
// thread; the throttle is used on the serving thread only.
struct Shared {
    const DashboardServerOptions& options;
    std::function<FeedSnapshot()> snapshot;
    dashboard::FeedCache& feed;
    dashboard::LoginThrottle throttle;
    asio::thread_pool& checks;
    // History queries, off the serving thread.
    asio::thread_pool& queries;
};

// Connections served at once per source address; the rest wait, accepted but untouched, in
// the order they came. A flood from one address then costs each other client at most a few
// handshakes' wait, and a source shut out for failed logins is served one connection at a
// time. The waiting sockets are capped per source and in all, and each waits at most
// `wait_limit`: idle connections from a few addresses cannot take every descriptor of the
// process. Used on the serving thread only.
class SourceLimiter : public std::enable_shared_from_this<SourceLimiter> {
public:
    static constexpr std::size_t PER_SOURCE = 8;
    static constexpr std::size_t PER_SHUT_OUT_SOURCE = 1;
    static constexpr std::size_t WAITING_PER_SOURCE = 512;
    static constexpr std::size_t WAITING_TOTAL = 256;
    using Start = std::function<void(std::string source, tcp::socket socket)>;
    SourceLimiter(asio::io_context& ioc, dashboard::LoginThrottle& throttle, Start start,
                  std::chrono::milliseconds wait_limit)
        : throttle(throttle), start(std::move(start)), sweep_timer(ioc), wait_limit(wait_limit) {}

    void admit(std::string source, tcp::socket socket) {
        Slots& slots = by_source[source];
        if (slots.active < limit(source)) {
            ++slots.active;
            start(std::move(source), std::move(socket));
        } else if (slots.waiting.size() < WAITING_PER_SOURCE && waiting_total < WAITING_TOTAL) {
            slots.waiting.push_back({std::move(socket), Clock::now() + wait_limit});
            ++waiting_total;
            schedule_sweep();
        } else {
            error_code ignored;
            socket.close(ignored);
        }
    }

    // A connection of `source` ended: the next one waiting takes its place.
    void release(const std::string& source) {
        const auto it = by_source.find(source);
        if (it == by_source.end()) return;
        Slots& slots = it->second;
        if (slots.active > 0) --slots.active;
        while (!slots.waiting.empty() && slots.active < limit(source)) {
            tcp::socket next = std::move(slots.waiting.front().socket);
            slots.waiting.pop_front();
            --waiting_total;
            ++slots.active;
            start(source, std::move(next));
        }
        if (slots.active == 0 && slots.waiting.empty()) by_source.erase(it);
    }

    std::size_t waiting() const { return waiting_total; }

private:
    using Clock = std::chrono::steady_clock;
    struct Waiting {
        tcp::socket socket;
        Clock::time_point until;
    };
    struct Slots {
        std::size_t active = 0;
        std::deque<Waiting> waiting; // oldest first, so their deadlines are in order
    };
    std::size_t limit(const std::string& source) {
        return throttle.shut_out(source, dashboard::LoginThrottle::Clock::now()) ? PER_SHUT_OUT_SOURCE : PER_SOURCE;
    }

    // One timer for every waiting socket, running only while any waits.
    void schedule_sweep() {
        if (sweeping)
            return;
        sweeping = true;
        sweep_timer.expires_after(std::min<std::chrono::milliseconds>(wait_limit, std::chrono::milliseconds(500)));
        sweep_timer.async_wait([weak = weak_from_this()](error_code ec) {
            const auto self = weak.lock();
            if (!self)
                return;
            self->sweeping = false;
            if (!ec)
                self->sweep();
        });
    }

    void sweep() {
        const auto now = Clock::now();
        for (auto it = by_source.begin(); it != by_source.end();) {
            Slots& slots = it->second;
            while (!slots.waiting.empty() && slots.waiting.front().until <= now) {
                error_code ignored;
                slots.waiting.front().socket.close(ignored);
                slots.waiting.pop_front();
                --waiting_total;
            }
            if (slots.active == 0 && slots.waiting.empty())
                it = by_source.erase(it);
            else
                ++it;
        }
        if (waiting_total > 0)
            schedule_sweep();
    }

    dashboard::LoginThrottle& throttle;
    Start start;
    asio::steady_timer sweep_timer;
    const std::chrono::milliseconds wait_limit;
    std::unordered_map<std::string, Slots> by_source;
    std::size_t waiting_total = 0;
    bool sweeping = false;
};

// One connection: handshake (TLS), one request head, one answer, close. Every step runs
// under the connection's deadline; every failure goes to close().
template <class Stream> class Session : public std::enable_shared_from_this<Session<Stream>> {
public:
    template <class... Args>
    Session(Shared& shared, std::string source, std::weak_ptr<SourceLimiter> limiter, Args&&... args)
        : shared(shared), source(std::move(source)), limiter(std::move(limiter)), stream(std::forward<Args>(args)...),
          timer(lowest(stream).get_executor()) {}

    // The last handler of the connection is gone: its slot goes to the next client waiting
    // from the same address (not while the server itself is being taken down).
    ~Session() {
        if (const auto l = limiter.lock()) l->release(source);
    }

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
        case dashboard::ParseState::complete:
            request = parsed.request;
            return on_request(date);
        }
    }

    void on_request(const std::string& date) {
        context = dashboard::RequestContext{date, [] { return load_config(); }, shared.snapshot,
                                            [feed = &shared.feed] { return feed->current(); }, {}};
        if (shared.options.history_api) {
            context.history_api = shared.options.history_api;
        } else if (history::Index* index = history::process_index()) {
            // Each query reads the index with a connection of its own, on a query thread.
            context.history_api = [index](std::string_view target) {
                const auto reader = index->reader();
                return dashboard::answer_history_api(target, reader.get(),
                                                     history::eastern_seconds_of(std::chrono::system_clock::now()));
            };
        }
        if (request.method != "GET") return answer(dashboard::respond(request, context));

        const Settings settings = load_config();
        // A firewall fetching the block list with its token needs no login.
        if (dashboard::blocklist_token_admits(request, settings))
            return answer(dashboard::respond_after_login(request, context, true));
        std::optional<std::string> authorization = request.header("Authorization");
        const auto now = dashboard::LoginThrottle::Clock::now();
        if (const auto wait = shared.throttle.shut_out(source, now)) {
            // A source shut out gets no password check at all; a credential this process
            // already admitted costs none, so the operator behind a shared address still
            // gets in.
            if (dashboard::previously_admitted(authorization, settings))
                return respond(true);
            return answer(dashboard::too_many_requests(*wait, date));
        }
        const bool offered = authorization.has_value();
        if (const auto quick = dashboard::authenticate_without_hash(authorization, settings)) {
            shared.throttle.begin_check(source, now);
            return login_checked(*quick, offered);
        }
        // The slow hash goes to the worker pool; the result comes back to this thread.
        shared.throttle.begin_check(source, now);
        asio::post(shared.checks, [self = this->shared_from_this(), authorization = std::move(authorization),
                                   settings, offered]() mutable {
            const bool admitted = dashboard::authenticate(authorization, settings);
            const auto executor = self->timer.get_executor();
            asio::post(executor, [self = std::move(self), admitted, offered] {
                self->login_checked(admitted, offered);
            });
        });
    }

    void login_checked(bool admitted, bool offered) {
        const bool failed = !admitted && offered;
        const bool shut = shared.throttle.end_check(source, failed, dashboard::LoginThrottle::Clock::now());
        if (failed) report("failed login from " + source);
        if (shut) report(source + " shut out for a minute after too many failed logins");
        respond(admitted);
    }

    // A history query may read the index for a while: it runs on a query thread and its
    // answer comes back to this one, so the feed and the other pages are served meanwhile.
    void respond(bool admitted) {
        if (!admitted || !context.history_api || !dashboard::is_history_path(request.target))
            return answer(dashboard::respond_after_login(request, context, admitted));
        arm(shared.options.write_timeout);
        asio::post(shared.queries, [self = this->shared_from_this()]() mutable {
            std::string bytes = dashboard::respond_after_login(self->request, self->context, true);
            const auto executor = self->timer.get_executor();
            asio::post(executor, [self = std::move(self), bytes = std::move(bytes)]() mutable {
                self->answer(std::move(bytes));
            });
        });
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

    Shared& shared;
    const std::string source; // the peer's address
    const std::weak_ptr<SourceLimiter> limiter;
    Stream stream;
    asio::steady_timer timer;
    std::array<char, 16 * 1024> chunk{};
    std::string received;
    std::string response;
    dashboard::HttpRequest request;
    dashboard::RequestContext context;
};

} // namespace

struct DashboardServer::Impl {
    explicit Impl(DashboardServerOptions opts)
        : options(std::move(opts)),
          feed(options.snapshot ? options.snapshot : [] { return shared_state().feed_snapshot(); },
               options.snapshot ? options.revision : [] { return shared_state().revision(); }),
          checks(std::clamp<std::size_t>(options.login_check_threads, 1, 16)),
          queries(std::clamp<std::size_t>(options.query_threads, 1, 16)),
          shared{options, options.snapshot ? options.snapshot : [] { return shared_state().feed_snapshot(); }, feed,
                 dashboard::LoginThrottle(std::max<std::size_t>(options.login_failure_limit, 1)), checks, queries} {}

    ~Impl() {
        // Checks and queries still queued are dropped; one still running finishes and posts
        // into a loop that no longer runs.
        checks.stop();
        queries.stop();
        checks.join();
        queries.join();
    }

    DashboardServerOptions options;
    dashboard::FeedCache feed;
    asio::thread_pool checks;
    asio::thread_pool queries;
    Shared shared;
    std::optional<ssl::context> tls;
    asio::io_context ioc{1};
    tcp::acceptor acceptor{ioc};
    asio::steady_timer retry_timer{ioc};
    asio::steady_timer stop_poll{ioc};
    int bound_port = 0;
    // Declared after the loop, so it is gone before the loop's pending handlers are
    // destroyed: a session ended by the teardown releases nothing.
    std::shared_ptr<SourceLimiter> limiter = std::make_shared<SourceLimiter>(
        ioc, shared.throttle,
        [this](std::string source, tcp::socket socket) {
            std::make_shared<Session<TlsStream>>(shared, std::move(source), limiter, std::move(socket), *tls)->start();
        },
        std::max(options.wait_timeout, std::chrono::milliseconds(1)));

    // From the files, or from the pair made in memory when the files could not be written.
    bool load_tls(const CertificatePem* in_memory) {
        error_code ec;
        tls.emplace(ssl::context::tls_server);
        SSL_CTX* ctx = tls->native_handle();
        if (SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION) != 1) return false;
        if (SSL_CTX_set_cipher_list(ctx, TLS12_CIPHERS) != 1) return false;
        if (SSL_CTX_set1_groups_list(ctx, TLS_GROUPS) != 1) return false;
        tls->set_options(ssl::context::default_workarounds | ssl::context::no_compression, ec);
        SSL_CTX_set_options(ctx, SSL_OP_NO_RENEGOTIATION);
        if (in_memory) {
            tls->use_certificate_chain(asio::buffer(in_memory->cert), ec);
            if (ec) return false;
            tls->use_private_key(asio::buffer(in_memory->key), ssl::context::pem, ec);
        } else {
            // Read without following links, like every file of ours.
            const std::optional<std::string> cert = file_io::read_regular_file(CERT_FILE());
            std::optional<std::string> key = file_io::read_regular_file(KEY_FILE());
            if (!cert || !key) return false;
            tls->use_certificate_chain(asio::buffer(*cert), ec);
            if (!ec) tls->use_private_key(asio::buffer(*key), ssl::context::pem, ec);
            OPENSSL_cleanse(key->data(), key->size());
        }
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
            const auto peer = socket.remote_endpoint(ignored);
            std::string source = ignored ? std::string("unknown") : peer.address().to_string();
            limiter->admit(std::move(source), std::move(socket));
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
    const std::optional<CertificatePem> unsaved = generate_local_ssl_certificate();

    error_code ec;
    const auto address = asio::ip::make_address_v4(impl->options.bind_address, ec);
    if (ec) return false;
    tcp::acceptor& acceptor = impl->acceptor;
    acceptor.open(tcp::v4(), ec);
    if (!ec) platform::keep_from_children(acceptor.native_handle());
    if (!ec) acceptor.set_option(tcp::acceptor::reuse_address(true), ec);
    if (!ec) acceptor.bind(tcp::endpoint(address, static_cast<unsigned short>(port)), ec);
    // A burst of connections waits in the kernel's queue instead of being refused.
    if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
    if (ec) {
        acceptor.close(ec);
        return false;
    }

    // TLS or nothing: the login and the feed never travel in the clear. A pair that could
    // not be written is served from memory; a pair that does not load ends the server.
    if (unsaved) report("cannot write cert.pem and key.pem; serving HTTPS with a certificate kept in memory");
    if (!impl->load_tls(unsaved ? &*unsaved : nullptr)) {
        if (!unsaved) {
            std::error_code fs_ec;
            if (!std::filesystem::exists(CERT_FILE(), fs_ec) || !std::filesystem::exists(KEY_FILE(), fs_ec))
                report("no certificate could be made; the dashboard does not start");
        }
        acceptor.close(ec);
        impl->tls.reset();
        return false;
    }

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
