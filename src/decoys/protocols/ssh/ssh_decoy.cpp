#include "decoys/protocols/ssh/ssh_decoy.h"

#include "core/app_files.h"
#include "core/eastern_time.h"
#include "core/file_io.h"
#include "decoys/decoy_protocol.h"
#include "decoys/protocols/ssh/kexinit.h"
#include "platform/sockets.h"

#include <libssh/callbacks.h>
#include <libssh/libssh.h>
#include <libssh/server.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>
#include <list>
#include <mutex>
#include <thread>
#include <vector>

// The message callbacks are how libssh 0.10 hands a server the auth requests without a
// blocking loop per connection; their accessors are marked deprecated in its headers.
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"

namespace vantrel::decoys {

namespace {

using Clock = std::chrono::steady_clock;
using platform::INVALID_NATIVE_SOCKET;
using platform::NativeSocket;

constexpr const char* TOO_MANY = "Too many authentication failures";
constexpr int POLL_MS = 50;
// How long a new connection's bytes are only looked at, for the client's KEXINIT, before
// libssh reads them anyway. Clients send it right after their version line.
constexpr std::chrono::milliseconds KEXINIT_WAIT{500};
// At most this much is looked at: a KEXINIT packet is far smaller.
constexpr std::size_t KEXINIT_PEEK_LIMIT = 36 * 1024;

std::once_flag libssh_ready;

// "ssh-ed25519 SHA256:..." for an offered public key.
std::string describe_key(ssh_key key) {
    if (key == nullptr)
        return "unknown";
    std::string text = ssh_key_type_to_char(ssh_key_type(key)) ? ssh_key_type_to_char(ssh_key_type(key)) : "unknown";
    unsigned char* hash = nullptr;
    size_t length = 0;
    if (ssh_get_publickey_hash(key, SSH_PUBLICKEY_HASH_SHA256, &hash, &length) == 0) {
        if (char* fingerprint = ssh_get_fingerprint_hash(SSH_PUBLICKEY_HASH_SHA256, hash, length)) {
            text += " ";
            text += fingerprint;
            ssh_string_free_char(fingerprint);
        }
        ssh_clean_pubkey_hash(&hash);
    }
    return text;
}

// The host key in `dir`/`name`: loaded when it exists, else made and kept there. The new
// file is written under a name of its own and linked into place, so a reader never sees
// half a key and a copy starting at the same moment never replaces one already made.
ssh_key host_key(const std::filesystem::path& dir, const char* name, ssh_keytypes_e type, int bits) {
    const std::filesystem::path path = dir / name;
    ssh_key key = nullptr;
    std::error_code ec;
    for (int round = 0; round < 2; ++round) {
        if (file_io::is_symlink(path) || std::filesystem::exists(path, ec)) {
            (void)file_io::tighten_to_owner_only(path);
            const auto text = file_io::read_regular_file(path);
            if (text && ssh_pki_import_privkey_base64(text->c_str(), nullptr, nullptr, nullptr, &key) == SSH_OK)
                return key;
            std::cerr << path_utf8(path) << ": not a usable SSH host key; left as it is, using a key for this run\n";
            break;
        }
        if (ssh_pki_generate(type, bits, &key) != SSH_OK)
            return nullptr;
        char* encoded = nullptr;
        if (ssh_pki_export_privkey_base64(key, nullptr, nullptr, nullptr, &encoded) != SSH_OK)
            return key;
        const std::string bytes(encoded);
        ssh_string_free_char(encoded);
        const std::filesystem::path temporary = dir / (std::string(name) + ".new-" + std::to_string(::getpid()));
        if (!file_io::write_new_file(temporary, bytes, file_io::OWNER_ONLY_MODE)) {
            std::cerr << path_utf8(path) << ": cannot be written; using a key for this run\n";
            return key;
        }
        std::filesystem::create_hard_link(temporary, path, ec);
        std::filesystem::remove(temporary, ec);
        if (std::filesystem::exists(path, ec) && !file_io::is_symlink(path)) {
            const auto written = file_io::read_regular_file(path);
            if (written && *written == bytes)
                return key;
        }
        // Another copy made it first: take that one.
        ssh_key_free(key);
        key = nullptr;
    }
    if (key == nullptr && ssh_pki_generate(type, bits, &key) != SSH_OK)
        return nullptr;
    return key;
}

struct Session {
    ssh_session session = nullptr;
    std::string src_ip;
    int port = 0;
    ConversationRecord record;
    // libssh's counts: bytes on the socket, and packets with their payload bytes.
    ssh_counter_struct socket_counts{};
    ssh_counter_struct packet_counts{};
    std::uint64_t last_in = 0;
    Clock::time_point started = Clock::now();
    Clock::time_point last_activity = started;
    int attempts = 0;
    // Places under the caps, given back when the key exchange is done and when it ends.
    bool holds_session = false;
    bool holds_key_exchange = false;
    bool too_many = false;
    bool client_noted = false;
    std::string kbdint_user;
    // Until libssh is let read: the descriptor whose bytes are looked at for the KEXINIT.
    NativeSocket peek_fd = INVALID_NATIVE_SOCKET;
    // libssh polls the session with the worker's other sessions.
    bool in_event = false;
    // The client's offer has nothing the server takes: answered without libssh, then closed.
    bool refused = false;
    Kexinit kexinit;

    // The emulated shell, when a login was let in.
    ShellService* shell = nullptr;
    bool authenticated = false;
    bool holds_shell_place = false; // taken at the login, handed to the terminal
    std::string shell_user;
    ssh_channel channel = nullptr;
    ssh_channel_callbacks_struct channel_callbacks{};
    bool pty = false;
    unsigned width = 0, height = 0;
    std::string term;
    std::unique_ptr<ShellTerminal> terminal;
    bool channel_closed = false;
    Clock::time_point closed_at{};

    // A login the shell's rule takes: a place for it, and success.
    bool let_in(const std::string& user, std::string_view password) {
        if (shell == nullptr || authenticated || !shell->accepts(user, password, attempts + 1) || !shell->take(src_ip))
            return false;
        authenticated = holds_shell_place = true;
        shell_user = user;
        return true;
    }

    void write(const std::string& bytes) {
        if (channel != nullptr && !channel_closed && !bytes.empty())
            (void)ssh_channel_write(channel, bytes.data(), static_cast<uint32_t>(bytes.size()));
    }

    // The shell is over: its status, the end of its data, the channel's close.
    void close_channel() {
        if (channel == nullptr || channel_closed)
            return;
        (void)ssh_channel_request_send_exit_status(channel, terminal ? terminal->status() : 0);
        (void)ssh_channel_send_eof(channel);
        (void)ssh_channel_close(channel);
        channel_closed = true;
        closed_at = Clock::now();
    }

    bool start_terminal() {
        if (terminal || !holds_shell_place)
            return false;
        terminal = std::make_unique<ShellTerminal>(*shell, shell_user, src_ip, pty, width, height, term);
        holds_shell_place = false;
        return true;
    }

    // Looks at what the client sent so far; true once libssh may read it.
    bool peek_kexinit(Clock::time_point now) {
        if (kexinit.status == Kexinit::complete)
            return true; // seen before libssh read it
        std::string bytes(KEXINIT_PEEK_LIMIT, '\0');
        const long long n = platform::receive_now(peek_fd, bytes.data(), bytes.size(), true);
        if (n > 0) {
            bytes.resize(static_cast<std::size_t>(n));
            kexinit = parse_kexinit(bytes);
        }
        const bool closed = n == 0 || n == platform::FAILED;
        return kexinit.status != Kexinit::need_more || closed ||
               static_cast<std::size_t>(std::max<long long>(n, 0)) >= KEXINIT_PEEK_LIMIT ||
               now - started >= KEXINIT_WAIT;
    }

    // The client's offer, HASSH-fingerprinted, after every other member of the record.
    void note_kexinit() {
        if (kexinit.status != Kexinit::complete || record.extra.contains("hassh"))
            return;
        record.extra["hassh"] = kexinit.hassh();
        record.extra["hassh_algorithms"] = readable_text(kexinit.hassh_algorithms(), LONG_MEMBER_LIMIT);
    }

    void note_client() {
        if (client_noted || session == nullptr)
            return;
        const char* banner = ssh_get_clientbanner(session);
        if (banner == nullptr && !kexinit.version.empty())
            banner = kexinit.version.c_str(); // libssh never read it
        if (banner != nullptr) {
            client_noted = true;
            record.client = readable_text(banner, 255);
            record.transcript.add(record.client);
        }
    }

    // What OpenSSH does when a client offers nothing it takes: its own KEXINIT goes out
    // (sent as soon as the client's version line was in), the client's is read, and the
    // connection closes without a word. libssh would close with its KEXINIT still unsent
    // whenever the client's version line and KEXINIT came in one read, which a scanner sees.
    // `version`: the server's version line when libssh has not sent it.
    void refuse(const std::string& version, const std::string& packet) {
        std::string out = version;
        if (packet_counts.out_packets == 0) // libssh's own KEXINIT is not out yet
            out += packet;
        else
            (void)ssh_blocking_flush(session, 100);
        if (!out.empty() && platform::send_now(peek_fd, out.data(), out.size()) > 0)
            socket_counts.out_bytes += out.size();
        // Read what was looked at: a close with bytes unread would reset the connection.
        std::string read(kexinit.size, '\0');
        const long long n = platform::receive_now(peek_fd, read.data(), read.size());
        if (n > 0) {
            socket_counts.in_bytes += static_cast<std::uint64_t>(n);
            packet_counts.in_bytes += static_cast<std::uint64_t>(n);
            ++packet_counts.in_packets;
        }
        refused = true;
    }

    // After a denied attempt: true when it was the last one allowed.
    bool count_attempt() {
        if (++attempts >= SSH_MAX_ATTEMPTS)
            too_many = true;
        return too_many;
    }
};

// Every message after the key exchange. 1 lets libssh give its default answer (service
// accepted, authentication denied listing our methods, channel and requests refused).
int on_channel_data(ssh_session, ssh_channel, void* bytes, uint32_t length, int is_stderr, void* data) {
    auto* s = static_cast<Session*>(data);
    if (is_stderr || !s->terminal || s->channel_closed)
        return static_cast<int>(length);
    const std::string_view in(static_cast<const char*>(bytes), length);
    if (s->terminal->transferring()) {
        s->write(s->terminal->transfer(in));
        if (s->terminal->transfer_over())
            s->close_channel();
        return static_cast<int>(length);
    }
    s->write(s->terminal->keys(in));
    if (s->terminal->ended())
        s->close_channel();
    return static_cast<int>(length);
}

void on_channel_eof(ssh_session, ssh_channel, void* data) {
    static_cast<Session*>(data)->close_channel();
}

void on_channel_close(ssh_session, ssh_channel, void* data) {
    auto* s = static_cast<Session*>(data);
    if (!s->channel_closed) {
        s->channel_closed = true;
        s->closed_at = Clock::now();
    }
}

// A session channel and its requests, once a login was let in: pty-req, env and
// window-change taken, then a shell or one exec command. Anything else gets libssh's refusal.
int on_channel_message(Session* s, ssh_message message) {
    const int type = ssh_message_type(message);
    if (type == SSH_REQUEST_CHANNEL_OPEN) {
        if (!s->authenticated || s->channel != nullptr || ssh_message_subtype(message) != SSH_CHANNEL_SESSION)
            return 1;
        s->channel = ssh_message_channel_request_open_reply_accept(message);
        if (s->channel == nullptr)
            return 0;
        s->channel_callbacks.userdata = s;
        s->channel_callbacks.channel_data_function = on_channel_data;
        s->channel_callbacks.channel_eof_function = on_channel_eof;
        s->channel_callbacks.channel_close_function = on_channel_close;
        ssh_callbacks_init(&s->channel_callbacks);
        (void)ssh_set_channel_callbacks(s->channel, &s->channel_callbacks);
        return 0;
    }
    if (s->channel == nullptr || ssh_message_channel_request_channel(message) != s->channel || s->channel_closed)
        return 1;
    switch (ssh_message_subtype(message)) {
    case SSH_CHANNEL_REQUEST_PTY: {
        const char* term = ssh_message_channel_request_pty_term(message);
        s->term = term ? readable_text(term, 64) : "";
        s->width = static_cast<unsigned>(std::max(0, ssh_message_channel_request_pty_width(message)));
        s->height = static_cast<unsigned>(std::max(0, ssh_message_channel_request_pty_height(message)));
        s->pty = true;
        if (!s->term.empty())
            s->record.extra["terminal"] = s->term;
        (void)ssh_message_channel_request_reply_success(message);
        return 0;
    }
    case SSH_CHANNEL_REQUEST_ENV:
    case SSH_CHANNEL_REQUEST_WINDOW_CHANGE:
        (void)ssh_message_channel_request_reply_success(message);
        return 0;
    case SSH_CHANNEL_REQUEST_SHELL:
        if (!s->start_terminal())
            return 1;
        (void)ssh_message_channel_request_reply_success(message);
        s->write(s->terminal->start());
        return 0;
    case SSH_CHANNEL_REQUEST_EXEC: {
        if (!s->start_terminal())
            return 1;
        (void)ssh_message_channel_request_reply_success(message);
        const char* command = ssh_message_channel_request_command(message);
        // `scp -t` receives files (`scp -O`); any other command runs in the shell.
        if (auto ready = s->terminal->start_scp(command ? command : "")) {
            s->write(*ready);
            return 0;
        }
        s->write(s->terminal->exec(command ? command : ""));
        s->close_channel();
        return 0;
    }
    case SSH_CHANNEL_REQUEST_SUBSYSTEM: {
        const char* name = ssh_message_channel_request_subsystem(message);
        if (name == nullptr || std::string_view(name) != "sftp" || !s->start_terminal())
            return 1;
        (void)ssh_message_channel_request_reply_success(message);
        s->write(s->terminal->start_sftp());
        return 0;
    }
    default:
        return 1; // other subsystems, X11, agent forwarding: refused
    }
}

int on_message(ssh_session session, ssh_message message, void* data) {
    auto* s = static_cast<Session*>(data);
    s->note_client();
    if (ssh_message_type(message) == SSH_REQUEST_CHANNEL_OPEN || ssh_message_type(message) == SSH_REQUEST_CHANNEL)
        return on_channel_message(s, message);
    if (ssh_message_type(message) != SSH_REQUEST_AUTH)
        return 1;
    if (s->authenticated)
        return 1;
    if (s->too_many)
        return 0; // no answer; the worker disconnects
    const char* user = ssh_message_auth_user(message);
    const std::string name = user ? user : "";
    switch (ssh_message_subtype(message)) {
    case SSH_AUTH_METHOD_PASSWORD: {
        const char* password = ssh_message_auth_password(message);
        s->record.add_password_login(name, password ? password : "");
        if (s->let_in(name, password ? password : "")) {
            (void)ssh_message_auth_reply_success(message, 0);
            return 0;
        }
        break;
    }
    case SSH_AUTH_METHOD_PUBLICKEY: {
        const std::string key = describe_key(ssh_message_auth_pubkey(message));
        const std::string clean = readable_text(name, 512);
        nlohmann::ordered_json login = nlohmann::ordered_json::object();
        login["user"] = clean;
        login["key"] = key;
        s->record.logins.push_back(std::move(login));
        s->record.transcript.add_login("key " + clean + " " + key);
        break;
    }
    case SSH_AUTH_METHOD_INTERACTIVE:
        if (ssh_message_auth_kbdint_is_response(message)) {
            const char* answer =
                ssh_userauth_kbdint_getnanswers(session) > 0 ? ssh_userauth_kbdint_getanswer(session, 0) : nullptr;
            s->record.add_password_login(s->kbdint_user, answer ? answer : "");
            if (s->let_in(s->kbdint_user, answer ? answer : "")) {
                (void)ssh_message_auth_reply_success(message, 0);
                return 0;
            }
            break;
        } else {
            s->kbdint_user = name;
            const char* prompts[] = {"Password: "};
            char echo[] = {0};
            if (ssh_message_auth_interactive_request(message, "", "", 1, prompts, echo) != SSH_OK)
                return 1;
            return 0;
        }
    default:
        return 1; // "none" and the rest: denied, not counted
    }
    return s->count_attempt() ? 0 : 1;
}

} // namespace

struct SshDecoy::Impl {
    explicit Impl(DecoyCaps caps) : session_caps(caps.ssh_sessions), key_exchange_caps(caps.ssh_key_exchanges) {}

    struct Pending {
        NativeSocket fd;
        std::string src_ip;
        int port;
    };

    struct Worker {
        Impl* owner = nullptr;
        ssh_event event = nullptr;
        NativeSocket wake[2] = {INVALID_NATIVE_SOCKET, INVALID_NATIVE_SOCKET};
        std::mutex lock;
        std::vector<Pending> pending;
        bool stopping = false;
        std::list<Session> sessions;
        std::thread thread;

        void run();
        void start(Pending p);
        void housekeeping(bool stopping_now);
        void end(Session& s);
    };

    ~Impl() {
        stop();
        for (auto& w : workers) {
            if (w->event) {
                if (w->wake[0] != INVALID_NATIVE_SOCKET) // frees the handle ssh_event_free leaves
                    ssh_event_remove_fd(w->event, static_cast<socket_t>(w->wake[0]));
                ssh_event_free(w->event);
            }
            for (NativeSocket fd : w->wake)
                platform::close_socket(fd);
        }
        if (bind)
            ssh_bind_free(bind);
    }

    void stop() {
        for (auto& w : workers) {
            {
                std::lock_guard guard(w->lock);
                w->stopping = true;
            }
            const char byte = 1;
            (void)platform::send_now(w->wake[1], &byte, 1);
        }
        for (auto& w : workers) {
            if (w->thread.joinable())
                w->thread.join();
        }
    }

    void give_back(Session& s) {
        if (s.holds_key_exchange)
            key_exchange_caps.give_back(s.src_ip);
        if (s.holds_session)
            session_caps.give_back(s.src_ip);
        s.holds_key_exchange = s.holds_session = false;
    }

    void record(Session& s) {
        s.note_client();
        s.note_kexinit();
        std::string payload =
            s.packet_counts.in_bytes == 0 ? std::string(EMPTY_CONNECTION_PAYLOAD) : s.record.transcript.text();
        deliver_event(s.record,
                      make_conversation_event(est_timestamp_now(), s.src_ip, s.port, std::move(payload), s.record),
                      sink);
    }

    // What libssh's KEXINIT offers, and a packet of it for the connections libssh is spared.
    bool learn_offer();
    bool refuses(const Kexinit& client) const {
        return client.status == Kexinit::complete && !offer_packet.empty() && !negotiable(client, offer);
    }
    Kexinit offer;
    std::string offer_packet;

    ssh_bind bind = nullptr;
    std::mutex bind_lock;
    std::string compression;
    ConversationLimits limits;
    std::shared_ptr<ShellService> shell;
    SourceCaps session_caps;
    SourceCaps key_exchange_caps;
    Sink sink;
    std::vector<std::unique_ptr<Worker>> workers;
    std::atomic<unsigned> next{0};
};

void SshDecoy::Impl::Worker::run() {
    for (;;) {
        std::vector<Pending> arrived;
        bool stop_now = false;
        {
            std::lock_guard guard(lock);
            arrived.swap(pending);
            stop_now = stopping;
        }
        for (auto& p : arrived)
            start(std::move(p));
        if (stop_now) {
            housekeeping(true);
            return;
        }
        const auto now = Clock::now();
        for (auto& s : sessions) {
            if (s.peek_fd == INVALID_NATIVE_SOCKET || !s.peek_kexinit(now))
                continue;
            if (owner->refuses(s.kexinit))
                s.refuse({}, owner->offer_packet);
            else {
                ssh_event_add_session(event, s.session);
                s.in_event = true;
            }
            s.peek_fd = INVALID_NATIVE_SOCKET;
        }
        (void)ssh_event_dopoll(event, POLL_MS);
        housekeeping(false);
    }
}

bool SshDecoy::Impl::learn_offer() {
    NativeSocket pair[2];
    if (!platform::socket_pair(pair))
        return false;
    ssh_session session = ssh_new();
    if (session == nullptr || ssh_bind_accept_fd(bind, session, static_cast<socket_t>(pair[0])) != SSH_OK) {
        ssh_free(session);
        platform::close_socket(pair[0]);
        platform::close_socket(pair[1]);
        return false;
    }
    ssh_set_blocking(session, 0);
    (void)ssh_options_set(session, SSH_OPTIONS_COMPRESSION_C_S, compression.c_str());
    (void)ssh_options_set(session, SSH_OPTIONS_COMPRESSION_S_C, compression.c_str());
    constexpr std::string_view HELLO = "SSH-2.0-OpenSSH_9.2p1\r\n";
    (void)platform::send_now(pair[1], HELLO.data(), HELLO.size());
    std::string bytes;
    for (int round = 0; round < 100 && offer.status == Kexinit::need_more; ++round) {
        if (ssh_handle_key_exchange(session) == SSH_ERROR)
            break;
        char chunk[4096];
        long long n;
        while ((n = platform::receive_now(pair[1], chunk, sizeof chunk)) > 0)
            bytes.append(chunk, static_cast<std::size_t>(n));
        offer = parse_kexinit(bytes);
        if (offer.status == Kexinit::need_more)
            (void)platform::wait_socket(pair[1], false, 10);
    }
    ssh_free(session); // closes its end
    platform::close_socket(pair[1]);
    if (offer.status != Kexinit::complete)
        return false;
    offer_packet = kexinit_packet(offer);
    return !offer_packet.empty();
}

void SshDecoy::Impl::Worker::start(Pending p) {
    Session& s = sessions.emplace_back();
    s.holds_session = s.holds_key_exchange = true; // reserved before the connection came here
    s.src_ip = std::move(p.src_ip);
    s.port = p.port;
    s.record.protocol = "ssh";
    s.shell = owner->shell.get();
    s.session = ssh_new();
    if (s.session == nullptr) {
        platform::close_socket(p.fd);
        return; // recorded by the next housekeeping as a session that never started
    }
    int accepted;
    {
        std::lock_guard guard(owner->bind_lock);
        accepted = ssh_bind_accept_fd(owner->bind, s.session, static_cast<socket_t>(p.fd));
    }
    if (accepted != SSH_OK) {
        platform::close_socket(p.fd);
        return;
    }
    ssh_set_blocking(s.session, 0);
    ssh_set_counters(s.session, &s.socket_counts, &s.packet_counts);
    (void)ssh_session_set_disconnect_message(s.session, "Bye");
    ssh_set_auth_methods(s.session, SSH_AUTH_METHOD_PASSWORD | SSH_AUTH_METHOD_PUBLICKEY | SSH_AUTH_METHOD_INTERACTIVE);
    ssh_set_message_callback(s.session, on_message, &s);
    // The server has no option for it: each session gets its compression offer here.
    (void)ssh_options_set(s.session, SSH_OPTIONS_COMPRESSION_C_S, owner->compression.c_str());
    (void)ssh_options_set(s.session, SSH_OPTIONS_COMPRESSION_S_C, owner->compression.c_str());
    // libssh reads what is there as soon as it has sent its version line: a client that sent
    // its own and its KEXINIT at once is looked at first.
    s.peek_fd = p.fd;
    (void)s.peek_kexinit(Clock::now());
    if (owner->refuses(s.kexinit)) {
        s.refuse(owner->offer.version + "\r\n", owner->offer_packet);
        s.peek_fd = INVALID_NATIVE_SOCKET;
        return;
    }
    if (ssh_handle_key_exchange(s.session) == SSH_ERROR) {
        s.peek_fd = INVALID_NATIVE_SOCKET;
        return; // the housekeeping sees it closed
    }
    // libssh has sent the version line; the client's KEXINIT is looked at before it is let in.
}

void SshDecoy::Impl::Worker::housekeeping(bool stopping_now) {
    const auto now = Clock::now();
    for (auto it = sessions.begin(); it != sessions.end();) {
        Session& s = *it;
        if (s.packet_counts.in_bytes != s.last_in) {
            s.last_in = s.packet_counts.in_bytes;
            s.last_activity = now;
        }
        // Keys in use: the worker's costly part is over, its place goes to the next one.
        if (s.holds_key_exchange && s.session != nullptr && ssh_get_cipher_in(s.session) != nullptr) {
            owner->key_exchange_caps.give_back(s.src_ip);
            s.holds_key_exchange = false;
        }
        // A login let into the shell: the shell's limits; its time up, the channel closes.
        const ConversationLimits limits =
            s.authenticated ? owner->shell->limits_for_shell(owner->limits) : owner->limits;
        if (s.terminal && s.terminal->ended())
            s.close_channel();
        // The client closes once the channel did; one that does not is let go shortly after.
        constexpr std::chrono::seconds CLOSE_GRACE{2};
        const bool over =
            stopping_now || s.session == nullptr || s.too_many || s.refused || !ssh_is_connected(s.session) ||
            (s.holds_key_exchange && now - s.started >= KEY_EXCHANGE_TIME_LIMIT) ||
            (ssh_get_status(s.session) & (SSH_CLOSED | SSH_CLOSED_ERROR)) != 0 || now - s.started >= limits.overall ||
            now - s.last_activity >= limits.idle || s.packet_counts.in_bytes >= limits.read_bytes ||
            (s.channel_closed && now - s.closed_at >= CLOSE_GRACE);
        if (!over) {
            ++it;
            continue;
        }
        end(s);
        it = sessions.erase(it);
    }
}

void SshDecoy::Impl::Worker::end(Session& s) {
    if (s.session != nullptr) {
        s.note_client();
        if (s.in_event)
            ssh_event_remove_session(event, s.session);
        s.in_event = false;
        s.peek_fd = INVALID_NATIVE_SOCKET;
        if (s.too_many)
            (void)ssh_session_set_disconnect_message(s.session, TOO_MANY);
        if (ssh_is_connected(s.session) && !s.refused)
            ssh_disconnect(s.session);
        ssh_free(s.session); // closes the connection
        s.session = nullptr;
    }
    owner->give_back(s);
    if (s.terminal) {
        s.terminal->finish(s.record, s.port);
        s.terminal.reset(); // gives the shell's place back
    }
    if (s.holds_shell_place) // let in, but no shell was asked for
        owner->shell->give_back(s.src_ip);
    s.holds_shell_place = false;
    owner->record(s); // the timestamp is taken after the close
}

SshDecoy::SshDecoy(std::unique_ptr<Impl> impl) : impl(std::move(impl)) {}

SshDecoy::~SshDecoy() = default;

std::unique_ptr<SshDecoy> SshDecoy::create(const std::filesystem::path& key_dir, ConversationLimits limits,
                                           DecoyCaps caps, Sink sink, std::string& error, int threads,
                                           const SshProfile& profile, std::shared_ptr<ShellService> shell) {
    std::call_once(libssh_ready, [] { ssh_init(); });
    auto impl = std::make_unique<Impl>(caps);
    impl->limits = limits;
    impl->sink = std::move(sink);
    impl->shell = std::move(shell);
    impl->compression = profile.compression;
    impl->bind = ssh_bind_new();
    if (impl->bind == nullptr) {
        error = "libssh cannot make a server";
        return nullptr;
    }
    ssh_key ed25519 = host_key(key_dir, SSH_ED25519_KEY_FILE, SSH_KEYTYPE_ED25519, 0);
    ssh_key rsa = host_key(key_dir, SSH_RSA_KEY_FILE, SSH_KEYTYPE_RSA, 3072);
    ssh_key ecdsa = host_key(key_dir, SSH_ECDSA_KEY_FILE, SSH_KEYTYPE_ECDSA_P256, 256);
    if (ed25519 == nullptr || rsa == nullptr || ecdsa == nullptr) {
        ssh_key_free(ed25519);
        ssh_key_free(rsa);
        ssh_key_free(ecdsa);
        error = "no SSH host key could be made";
        return nullptr;
    }
    // The server takes the keys over.
    if (ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, ed25519) != SSH_OK ||
        ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, rsa) != SSH_OK ||
        ssh_bind_options_set(impl->bind, SSH_BIND_OPTIONS_IMPORT_KEY, ecdsa) != SSH_OK) {
        error = ssh_get_error(impl->bind);
        return nullptr;
    }
    // libssh keeps the names it implements, in the order given, and ends the key exchanges
    // with kex-strict-s-v00@openssh.com itself. An empty list would leave its defaults.
    const std::pair<ssh_bind_options_e, std::string_view> lists[] = {
        {SSH_BIND_OPTIONS_BANNER, profile.version},
        {SSH_BIND_OPTIONS_KEY_EXCHANGE, profile.key_exchanges},
        {SSH_BIND_OPTIONS_HOSTKEY_ALGORITHMS, profile.host_keys},
        {SSH_BIND_OPTIONS_CIPHERS_C_S, profile.ciphers},
        {SSH_BIND_OPTIONS_CIPHERS_S_C, profile.ciphers},
        {SSH_BIND_OPTIONS_HMAC_C_S, profile.macs},
        {SSH_BIND_OPTIONS_HMAC_S_C, profile.macs},
    };
    for (const auto& [option, value] : lists) {
        if (ssh_bind_options_set(impl->bind, option, std::string(value).c_str()) != SSH_OK) {
            error = ssh_get_error(impl->bind);
            return nullptr;
        }
    }

    // Without it every client goes to libssh, as before.
    if (!impl->learn_offer())
        std::cerr << "SSH decoy: libssh's own offer could not be read; every client goes to libssh\n";

    for (int i = 0; i < std::max(1, threads); ++i) {
        auto worker = std::make_unique<Impl::Worker>();
        worker->owner = impl.get();
        worker->event = ssh_event_new();
        if (worker->event == nullptr || !platform::socket_pair(worker->wake)) {
            error = "cannot start the SSH workers";
            return nullptr;
        }
        ssh_event_add_fd(
            worker->event, static_cast<socket_t>(worker->wake[0]), platform::readable_poll_event(),
            [](socket_t fd, int, void*) {
                char drain[64];
                while (platform::receive_now(static_cast<NativeSocket>(fd), drain, sizeof drain) > 0) {
                }
                return 0;
            },
            nullptr);
        impl->workers.push_back(std::move(worker));
    }
    for (auto& worker : impl->workers)
        worker->thread = std::thread([w = worker.get()] { w->run(); });
    return std::unique_ptr<SshDecoy>(new SshDecoy(std::move(impl)));
}

bool SshDecoy::reserve(const std::string& src_ip) {
    if (!impl->session_caps.try_take(src_ip))
        return false;
    if (impl->key_exchange_caps.try_take(src_ip))
        return true;
    impl->session_caps.give_back(src_ip);
    return false;
}

std::size_t SshDecoy::sessions() const {
    return impl->session_caps.held();
}

std::size_t SshDecoy::key_exchanges() const {
    return impl->key_exchange_caps.held();
}

void SshDecoy::adopt(platform::NativeSocket fd, std::string src_ip, int port) {
    auto& worker = *impl->workers[impl->next++ % impl->workers.size()];
    bool taken = false;
    if (fd != INVALID_NATIVE_SOCKET) {
        std::lock_guard guard(worker.lock);
        if (!worker.stopping) {
            worker.pending.push_back({fd, src_ip, port});
            taken = true;
        }
    }
    if (taken) {
        const char byte = 1;
        (void)platform::send_now(worker.wake[1], &byte, 1);
        return;
    }
    // Stopped already, or lost on its way here: still a connection seen.
    platform::close_socket(fd);
    Session s;
    s.holds_session = s.holds_key_exchange = true;
    s.src_ip = std::move(src_ip);
    s.port = port;
    s.record.protocol = "ssh";
    impl->give_back(s);
    impl->record(s);
}

void SshDecoy::stop() {
    impl->stop();
}

} // namespace vantrel::decoys
