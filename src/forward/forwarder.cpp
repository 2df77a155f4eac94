/*
 * Reads the event log from a saved cursor and delivers each line as an RFC 5424 syslog message to
 * one collector over UDP, TCP or TLS, on a detached background thread. Impl::run loops: it
 * connects with a growing backoff, reads a batch from position, formats and sends it, and records
 * the batch's end as pending. commit saves the cursor only after a pending position has settled
 * for options.settle and the connection still looks healthy. On any failure the connection is
 * dropped and position falls back to committed, so every batch not yet committed is sent again on
 * the next connection. Connection wraps the socket and OpenSSL, using non-blocking I/O with
 * bounded waits.
 */
#include "forward/forwarder.h"

#include "core/app_files.h"
#include "core/eastern_time.h"
#include "core/metrics.h"
#include "platform/platform.h"
#include "platform/threads.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/host_name.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/udp.hpp>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>

#include <deque>
#include <iostream>
#include <thread>

namespace vantrel::forward {

namespace asio = boost::asio;
using asio::ip::tcp;
using asio::ip::udp;
using namespace std::chrono_literals;
using steady = std::chrono::steady_clock;

std::filesystem::path CURSOR_FILE() { return FORWARD_CURSOR_FILE(); }

namespace {

constexpr auto CONNECT_LIMIT = 5s;
constexpr auto HANDSHAKE_LIMIT = 10s;
// A collector that takes nothing for this long is treated as gone; what it had not
// acknowledged is sent again on the next connection.
constexpr auto SEND_LIMIT = 10s;
// The largest message sent over UDP: one datagram within IPv4's and IPv6's limits (65,507
// and 65,527 bytes of payload).
constexpr std::size_t MAX_DATAGRAM = 65000;

// Clamped at zero, so a deadline already past reads as 0 ms.
int ms_left(steady::time_point deadline) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - steady::now()).count();
    return left > 0 ? static_cast<int>(left) : 0;
}

// Takes the oldest queued OpenSSL error and clears the rest, so later calls do not report stale
// errors.
std::string openssl_error(const char* what) {
    const unsigned long e = ERR_get_error();
    ERR_clear_error();
    if (e == 0) return what;
    char buf[256];
    ERR_error_string_n(e, buf, sizeof buf);
    return std::string(what) + ": " + buf;
}

// Each object is one connection attempt. open is called once, and a failed Connection is discarded
// by Impl::fail rather than reopened. It frees its SSL and SSL_CTX. s_ refers to Impl::settings,
// which is declared before Impl::connection and so outlives it.
class Connection {
public:
    explicit Connection(const ForwardSettings& s) : s_(s) {}
    ~Connection() {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
    }

    Status open() {
        boost::system::error_code ec;
        // The UDP socket is connected to the first resolved address, so later sends need no
        // destination.
        if (s_.transport == Transport::udp) {
            udp::resolver resolver(io_);
            const auto found = resolver.resolve(s_.host, std::to_string(s_.port), ec);
            if (ec || found.empty()) return Status::failure("cannot resolve " + s_.host + ": " + ec.message());
            udp_.emplace(io_);
            udp_->connect(*found.begin(), ec);
            if (ec) return Status::failure(ec.message());
            platform::keep_from_children(static_cast<platform::NativeSocket>(udp_->native_handle()));
            udp_->non_blocking(true, ec);
            return Status::success();
        }
        tcp::resolver resolver(io_);
        const auto found = resolver.resolve(s_.host, std::to_string(s_.port), ec);
        if (ec || found.empty()) return Status::failure("cannot resolve " + s_.host + ": " + ec.message());
        tcp_.emplace(io_);
        // connect_ec starts as timed_out, and the connect handler overwrites it when the connect
        // finishes.
        boost::system::error_code connect_ec = asio::error::timed_out;
        asio::async_connect(*tcp_, found, [&](const boost::system::error_code& e, const tcp::endpoint&) {
            connect_ec = e;
        });
        // run_for drives the private io_context, and stopped() is true only once the connect
        // handler has run with no work left; false means 5 s passed. Closing the socket then makes
        // the handler finish with an error, and run() drains it before connect_ec, which the
        // handler captured by reference, goes out of scope.
        io_.run_for(CONNECT_LIMIT);
        if (!io_.stopped()) {
            tcp_->close(ec);
            io_.run();
            return Status::failure("no connection within 5 s");
        }
        // restart lets io_ run again after it has stopped.
        io_.restart();
        if (connect_ec) return Status::failure(connect_ec.message());
        fd_ = static_cast<platform::NativeSocket>(tcp_->native_handle());
        platform::keep_from_children(fd_);
        tcp_->set_option(tcp::no_delay(true), ec);
        // From here on the socket is non-blocking: send, healthy and the handshake wait on fd_
        // through platform::wait_socket.
        tcp_->non_blocking(true, ec);
        if (s_.transport == Transport::tls) return handshake();
        return Status::success();
    }

    // Every byte, or failure. The socket is non-blocking; waits are bounded.
    Status send(std::string_view bytes) {
        const auto deadline = steady::now() + SEND_LIMIT;
        while (!bytes.empty()) {
            std::size_t n = 0;
            bool want_read = false;
            if (ssl_) {
                // SSL_write takes an int length, so each call passes at most 1 GiB. Partial writes
                // are enabled in handshake, so r may be less than that.
                const int r = SSL_write(ssl_, bytes.data(), static_cast<int>(std::min<std::size_t>(bytes.size(), 1 << 30)));
                if (r > 0) {
                    n = static_cast<std::size_t>(r);
                } else {
                    const int e = SSL_get_error(ssl_, r);
                    // TLS may need to read before it can write, so WANT_READ waits for
                    // readability. WANT_WRITE falls through with n at 0 and waits for writability.
                    if (e == SSL_ERROR_WANT_READ) {
                        want_read = true;
                    } else if (e == SSL_ERROR_SYSCALL || e == SSL_ERROR_ZERO_RETURN) {
                        ERR_clear_error();
                        return Status::failure("the collector closed or reset the connection");
                    } else if (e != SSL_ERROR_WANT_WRITE) {
                        return Status::failure(openssl_error("TLS write failed"));
                    }
                }
            } else {
                boost::system::error_code ec;
                n = tcp_->write_some(asio::buffer(bytes.data(), bytes.size()), ec);
                if (ec && ec != asio::error::would_block && ec != asio::error::try_again) {
                    return Status::failure(ec.message());
                }
            }
            // Progress loops again without waiting. The deadline was fixed before the loop, so 10
            // s bounds the whole message, not each wait.
            if (n > 0) {
                bytes.remove_prefix(n);
                continue;
            }
            if (ms_left(deadline) == 0 || !platform::wait_socket(fd_, !want_read, ms_left(deadline))) {
                return Status::failure("the collector took nothing for 10 s");
            }
        }
        return Status::success();
    }

    // Retries a full send buffer every millisecond, up to 1000 times (about one second). Success
    // or any other error ends the loop at once.
    Status send_datagram(std::string_view message) {
        boost::system::error_code ec;
        for (int tries = 0; tries < 1000; ++tries) {
            udp_->send(asio::buffer(message.data(), message.size()), 0, ec);
            if (ec != asio::error::would_block && ec != asio::error::try_again) break;
            std::this_thread::sleep_for(1ms);
        }
        return ec ? Status::failure(ec.message()) : Status::success();
    }

    // Waits until the collector's system has acknowledged every byte sent (where the OS tells),
    // then checks the connection still stands.
    Status wait_acknowledged() {
        if (!tcp_) return Status::success();
        const auto deadline = steady::now() + SEND_LIMIT;
        while (true) {
            // An empty result means the platform cannot tell how many bytes are unacknowledged;
            // the wait then ends at once and only the health check remains.
            const auto left = platform::socket_unacknowledged_bytes(fd_);
            if (!left || *left == 0) break;
            if (steady::now() >= deadline) return Status::failure("the collector acknowledged nothing for 10 s");
            if (!healthy()) return Status::failure("the collector closed the connection");
            std::this_thread::sleep_for(std::chrono::microseconds(500));
        }
        if (!healthy()) return Status::failure("the collector closed the connection");
        return Status::success();
    }

    // A syslog collector never sends: anything readable is its end of the connection (TLS
    // session tickets aside, which are read and dropped).
    bool healthy() {
        if (!tcp_) return true;
        if (!platform::wait_socket(fd_, false, 0)) return true;
        char scratch[4096];
        if (ssl_) {
            while (true) {
                const int r = SSL_read(ssl_, scratch, sizeof scratch);
                if (r > 0) continue;
                const int e = SSL_get_error(ssl_, r);
                ERR_clear_error();
                return e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE;
            }
        }
        boost::system::error_code ec;
        while (true) {
            tcp_->read_some(asio::buffer(scratch), ec);
            if (!ec) continue;
            return ec == asio::error::would_block || ec == asio::error::try_again;
        }
    }

private:
    // Builds a context that requires TLS 1.2 or later and verifies the peer against ca_file or the
    // default paths, and adds the client chain and key when both are set. The name check depends
    // on the host: an IP literal is matched against the certificate's IP addresses, while a name
    // gets SNI and hostname verification. SSL_connect then runs over the non-blocking fd, waiting
    // in whichever direction it asks for, within 10 s overall.
    Status handshake() {
        ERR_clear_error();
        ctx_ = SSL_CTX_new(TLS_client_method());
        if (!ctx_) return Status::failure(openssl_error("TLS setup failed"));
        SSL_CTX_set_min_proto_version(ctx_, TLS1_2_VERSION);
        SSL_CTX_set_verify(ctx_, SSL_VERIFY_PEER, nullptr);
        if (!s_.ca_file.empty()) {
            if (SSL_CTX_load_verify_locations(ctx_, path_utf8(s_.ca_file).c_str(), nullptr) != 1) {
                return Status::failure(openssl_error(("cannot read the CA file " + path_utf8(s_.ca_file)).c_str()));
            }
        } else {
            SSL_CTX_set_default_verify_paths(ctx_);
        }
        if (!s_.cert_file.empty()) {
            if (SSL_CTX_use_certificate_chain_file(ctx_, path_utf8(s_.cert_file).c_str()) != 1 ||
                SSL_CTX_use_PrivateKey_file(ctx_, path_utf8(s_.key_file).c_str(), SSL_FILETYPE_PEM) != 1 ||
                SSL_CTX_check_private_key(ctx_) != 1) {
                return Status::failure(openssl_error(
                    ("cannot use the client certificate " + path_utf8(s_.cert_file) + " with its key").c_str()));
            }
        }
        ssl_ = SSL_new(ctx_);
        if (!ssl_) return Status::failure(openssl_error("TLS setup failed"));
        // Partial writes together with a moving buffer let send call SSL_write again, after a
        // partial write or WANT_WRITE, with the rest of its view from a shifted pointer.
        SSL_set_mode(ssl_, SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER);
        SSL_set_fd(ssl_, static_cast<int>(fd_));
        boost::system::error_code ec;
        asio::ip::make_address(s_.host, ec);
        if (!ec) {
            X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), s_.host.c_str());
        } else {
            SSL_set_tlsext_host_name(ssl_, s_.host.c_str());
            SSL_set1_host(ssl_, s_.host.c_str());
        }
        const auto deadline = steady::now() + HANDSHAKE_LIMIT;
        while (true) {
            const int r = SSL_connect(ssl_);
            if (r == 1) return Status::success();
            const int e = SSL_get_error(ssl_, r);
            if (e != SSL_ERROR_WANT_READ && e != SSL_ERROR_WANT_WRITE) {
                // The verify result is checked first, so a certificate problem is reported by its
                // own reason rather than as a plain handshake failure.
                const long verify = SSL_get_verify_result(ssl_);
                if (verify != X509_V_OK) {
                    ERR_clear_error();
                    return Status::failure(std::string("TLS: the collector's certificate is not trusted: ") +
                                           X509_verify_cert_error_string(verify));
                }
                return Status::failure(openssl_error("TLS handshake failed"));
            }
            if (ms_left(deadline) == 0 || !platform::wait_socket(fd_, e == SSL_ERROR_WANT_WRITE, ms_left(deadline))) {
                return Status::failure("TLS handshake took longer than 10 s");
            }
        }
    }

    const ForwardSettings& s_;
    asio::io_context io_;
    std::optional<tcp::socket> tcp_;
    std::optional<udp::socket> udp_;
    platform::NativeSocket fd_ = 0;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
};

} // namespace

struct Forwarder::Impl {
    ForwardSettings settings;
    ForwarderOptions options;
    std::ostream& err;
    LogReader reader;
    std::unique_ptr<Connection> connection;
    // committed is what the cursor file holds. position runs ahead of it by the batches sent but
    // not yet settled, and each of those is listed in pending with its send time.
    Position committed;
    Position position;
    std::deque<std::pair<Position, steady::time_point>> pending;
    // Makes a run of failures print a single line, and the first successful open after them print
    // one more.
    bool failing = false;
    steady::time_point next_lag_update{};

    Impl(ForwardSettings s, ForwarderOptions o, std::ostream& e)
        : settings(std::move(s)), options(std::move(o)), err(e), reader(options.log_dir) {}

    // Rewinds position to committed and discards pending, so every batch not yet committed is read
    // and sent again.
    void fail(const std::string& why) {
        connection.reset();
        metrics::gauge_set("vantrel_forward_connected", {}, 0);
        metrics::count("vantrel_forward_failures_total");
        position = committed;
        pending.clear();
        if (!failing) {
            failing = true;
            err << "forward: cannot deliver to syslog collector " << collector_name(settings) << " (" << why
                << "); events wait in the log and are sent when it answers" << std::endl;
        }
    }

    // A pending entry settles once options.settle has passed since it was sent, and the newest
    // settled entry becomes the target. The health check comes first, so a collector that has
    // closed the connection leads to fail instead of a commit.
    void commit() {
        if (connection && !connection->healthy()) {
            fail("the collector closed the connection");
            return;
        }
        const auto now = steady::now();
        Position target = committed;
        while (!pending.empty() && now - pending.front().second >= options.settle) {
            target = pending.front().first;
            pending.pop_front();
        }
        // Caught up and settled: whatever the reader passed over (a torn line, a day's end) too.
        if (pending.empty() && target == committed && committed.file != position.file) target = position;
        if (!(target == committed)) save(target);
    }

    // committed changes even when the write fails, so forwarding carries on; only a later restart
    // would start from the older cursor on disk.
    void save(const Position& target) {
        committed = target;
        if (auto st = save_cursor(options.cursor_file, committed); !st) {
            err << "forward: cannot write " << path_utf8(options.cursor_file) << " (" << st.error
                << "); events after it may be sent again after a restart" << std::endl;
        }
    }

    // Runs at most every 2 s. It sets the lag in lines after committed, and in seconds as the age
    // of the first unsent event's timestamp: an event stamped 90.7 s ago gives 90. The seconds
    // stay 0 when nothing is behind or the line or its timestamp cannot be parsed. A separate
    // LogReader does the peek, leaving reader as it is.
    void update_lag() {
        const auto now = steady::now();
        if (now < next_lag_update) return;
        next_lag_update = now + 2s;
        const auto behind = reader.count_lines_after(committed);
        metrics::gauge_set("vantrel_forward_lag_events", {}, static_cast<double>(behind));
        std::int64_t seconds = 0;
        if (behind > 0) {
            LogReader peek(options.log_dir, 0ms);
            const auto first = peek.read(committed, 1, options.batch_bytes);
            if (!first.lines.empty()) {
                const auto doc = nlohmann::json::parse(first.lines.front().text, nullptr, false);
                if (doc.is_object() && doc.contains("timestamp") && doc["timestamp"].is_string()) {
                    if (const auto t = event_time(doc["timestamp"].get<std::string>())) {
                        const auto utc_ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                                std::chrono::system_clock::now().time_since_epoch())
                                                .count();
                        seconds = std::max<std::int64_t>(0, (utc_ms - t->utc_millis) / 1000);
                    }
                }
            }
        }
        metrics::gauge_set("vantrel_forward_lag_seconds", {}, static_cast<double>(seconds));
    }

    void run(const std::atomic<bool>& stop) {
        metrics::gauge_set("vantrel_forward_enabled", {}, 1);
        metrics::gauge_set("vantrel_forward_connected", {}, 0);
        // The counters are registered at zero so they exist before the first event or failure; the
        // two UDP-only ones exist only for udp.
        metrics::count("vantrel_forward_events_sent_total", {}, 0);
        metrics::count("vantrel_forward_failures_total", {}, 0);
        if (settings.transport == Transport::udp) {
            metrics::count("vantrel_forward_events_truncated_total", {}, 0);
            metrics::count("vantrel_forward_dropped_total", {}, 0);
        }
        // Without a saved cursor, forwarding starts at offset 0 of the file log_file_name gives
        // for the current time, not at older files.
        if (const auto saved = load_cursor(options.cursor_file)) {
            committed = *saved;
        } else {
            committed = Position{log_file_name(get_est_now()), 0};
        }
        position = committed;
        // Reconnect waits go 250 ms, 500 ms, 1 s, then 2 s each time, and a successful open resets
        // them to 250 ms. sleep checks stop every 20 ms.
        auto backoff = 250ms;
        const auto sleep = [&](std::chrono::milliseconds d) {
            for (auto until = steady::now() + d; !stop && steady::now() < until;) std::this_thread::sleep_for(20ms);
        };
        std::string wire;
        std::vector<std::string> datagrams;
        while (!stop) {
            update_lag();
            if (!connection) {
                auto c = std::make_unique<Connection>(settings);
                if (auto st = c->open(); !st) {
                    fail(st.error);
                    sleep(backoff);
                    backoff = std::min<std::chrono::milliseconds>(backoff * 2, 2s);
                    continue;
                }
                connection = std::move(c);
                backoff = 250ms;
                metrics::gauge_set("vantrel_forward_connected", {}, 1);
                if (failing) {
                    failing = false;
                    err << "forward: delivering to syslog collector " << collector_name(settings) << " again"
                        << std::endl;
                }
            }
            const auto batch = reader.read(position, options.batch_lines, options.batch_bytes);
            if (batch.lines.empty()) {
                // The same file name with another generation means the file under that name was
                // replaced.
                const bool replaced = batch.next.file == position.file && batch.next.generation != position.generation;
                position = batch.next;
                if (replaced) {
                    // The new file's number is kept as soon as what was sent before it has
                    // settled, so no later file under the name gets it again.
                    if (pending.empty()) {
                        save(position);
                    } else {
                        pending.emplace_back(position, steady::now());
                    }
                }
                commit();
                // With nothing new, the loop polls again in 50 ms. If commit has just failed the
                // connection, it skips the wait and reconnects at once.
                if (connection) sleep(50ms);
                continue;
            }
            wire.clear();
            datagrams.clear();
            std::uint64_t messages = 0, cut = 0, dropped = 0;
            for (const auto& line : batch.lines) {
                // The id is built from sensor, file, offset and generation, so a line sent again
                // after a failure carries the same id.
                const auto id = event_id(settings.context.sensor, batch.file, line.offset, batch.generation);
                const auto m = event_message(line.text, settings.context, id);
                // Lines that event_message rejects are skipped, but position still moves past them
                // with the batch.
                if (!m) continue;
                auto message = rfc5424_message(m->timestamp, settings.context, m->body);
                // Over UDP, a message longer than MAX_DATAGRAM is rebuilt by fitted_syslog_message
                // to fit. If even that fails, the event is logged and dropped, not retried.
                if (settings.transport == Transport::udp && message.size() > MAX_DATAGRAM) {
                    // One datagram per event: a longer one would be refused or lost on the way.
                    auto fitted = fitted_syslog_message(line.text, settings.context, id, MAX_DATAGRAM);
                    if (!fitted) {
                        ++dropped;
                        err << "forward: event " << id << " (" << message.size()
                            << " bytes) cannot be cut to fit one UDP datagram; it is not sent" << std::endl;
                        continue;
                    }
                    message = std::move(*fitted);
                    ++cut;
                }
                ++messages;
                if (settings.transport == Transport::udp) {
                    datagrams.push_back(std::move(message));
                } else {
                    // TCP and TLS frame each message with its length (octet counting), and the
                    // whole batch goes out in one send call.
                    append_octet_counted(wire, message);
                }
            }
            Status st;
            if (settings.transport == Transport::udp) {
                // UDP has no acknowledgement: a batch counts as sent once every datagram has left
                // the socket. A failure partway through sends the whole batch again after
                // reconnecting, including the datagrams that already went.
                for (const auto& d : datagrams) {
                    if (st = connection->send_datagram(d); !st) break;
                }
            } else {
                st = connection->send(wire);
                // TCP and TLS wait until the peer has acknowledged the whole batch before it
                // becomes pending.
                if (st) st = connection->wait_acknowledged();
            }
            if (!st) {
                fail(st.error);
                // fail has cleared connection, so the next pass reconnects straight away; the
                // backoff applies only if that open fails.
                continue;
            }
            metrics::count("vantrel_forward_events_sent_total", {}, messages);
            if (cut) metrics::count("vantrel_forward_events_truncated_total", {}, cut);
            if (dropped) metrics::count("vantrel_forward_dropped_total", {}, dropped);
            position = batch.next;
            // position moves past the batch, and its end waits in pending until it settles.
            pending.emplace_back(position, steady::now());
            commit();
        }
    }
};

Forwarder::Forwarder(ForwardSettings settings, ForwarderOptions options, std::ostream& err)
    : impl_(std::make_unique<Impl>(std::move(settings), std::move(options), err)) {}
Forwarder::~Forwarder() = default;
void Forwarder::run(const std::atomic<bool>& stop) { impl_->run(stop); }

// Returns false and starts nothing when forwarding is off or unusable. The sensor name defaults to
// this host's name, or to empty text when it cannot be read. The thread is detached and its stop
// flag is never set, so the forwarder runs until the process ends.
bool start_forwarder() {
    boost::system::error_code ec;
    auto host = asio::ip::host_name(ec);
    auto settings = forward_settings(load_config(), ec ? std::string() : host, std::cerr);
    if (!settings) return false;
    std::thread([s = std::move(*settings)]() mutable {
        platform::begin_background_thread("forwarder");
        static std::atomic<bool> never{false};
        Forwarder forwarder(std::move(s), ForwarderOptions{LOG_DIR(), CURSOR_FILE()}, std::cerr);
        forwarder.run(never);
    }).detach();
    return true;
}

} // namespace vantrel::forward
