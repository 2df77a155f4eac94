// Serves the conversations with Debian 12's identities on 127.0.0.1 (Telnet 23, PostgreSQL
// 5432, Redis 6379, memcached 11211), one thread per connection, until SIGTERM. The nmap
// fidelity test runs it beside the real Debian daemons: same probes, same answers expected.
#include "decoys/protocols/memcached.h"
#include "decoys/protocols/postgres.h"
#include "decoys/protocols/redis.h"
#include "decoys/protocols/telnet.h"

#include <csignal>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

using namespace vantrel::decoys;
using Factory = std::function<std::unique_ptr<Conversation>()>;

// Set by the signal handlers and read by the accept loop and by every connection thread between
// reads.
volatile std::sig_atomic_t stopping = 0;

// Loops over partial sends and returns false on an error or a zero-byte send. An empty string
// returns true without any syscall.
bool send_all(int fd, const std::string& bytes) {
    std::size_t at = 0;
    while (at < bytes.size()) {
        const ssize_t n = ::send(fd, bytes.data() + at, bytes.size() - at, MSG_NOSIGNAL);
        if (n <= 0)
            return false;
        at += static_cast<std::size_t>(n);
    }
    return true;
}

// Call order per connection: `start` once, `feed` for each received chunk, and `on_close` always,
// even when the first send failed.
void converse(int fd, const Factory& make) {
    auto c = make();
    bool open = send_all(fd, c->start());
    char buffer[4096];
    // As the decoys' own limits: 10 s idle, then the conversation ends.
    while (open && !c->finished() && !stopping) {
        pollfd p{fd, POLLIN, 0};
        // Zero (idle limit reached) and -1 (error or signal) both end the conversation.
        if (::poll(&p, 1, 10'000) <= 0)
            break;
        const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
        // recv returning 0 means the client closed; -1 means an error.
        if (n <= 0)
            break;
        // Chunk boundaries are whatever recv returned, so `feed` must accept partial or combined
        // messages.
        open = send_all(fd, c->feed(std::string_view(buffer, static_cast<std::size_t>(n))));
    }
    c->on_close();
    ::close(fd);
}

// `SO_REUSEADDR` lets a restarted server rebind despite connections in TIME_WAIT. The socket
// listens on loopback only, and any failure is printed and gives -1.
int listen_on(int port) {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    const int one = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in at{};
    at.sin_family = AF_INET;
    at.sin_port = htons(static_cast<std::uint16_t>(port));
    at.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::bind(fd, reinterpret_cast<sockaddr*>(&at), sizeof at) != 0 || ::listen(fd, 64) != 0) {
        std::perror("listen");
        ::close(fd);
        return -1;
    }
    return fd;
}

} // namespace

// If any one port cannot be bound, main exits with 1 before serving anything.
int main() {
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    const std::map<int, Factory> ports = {
        {23, [] { return make_telnet_conversation_for(telnet_debian_12()); }},
        {5432, [] { return make_postgres_conversation_for(postgres_debian_12()); }},
        {6379, [] { return make_redis_conversation_for(redis_debian_12()); }},
        {11211, [] { return make_memcached_conversation_for(memcached_debian_12()); }},
    };
    std::vector<pollfd> listeners;
    // Parallel to `listeners`: index i holds the factory for listener i.
    std::vector<const Factory*> makers;
    for (const auto& [port, make] : ports) {
        const int fd = listen_on(port);
        if (fd < 0)
            return 1;
        listeners.push_back({fd, POLLIN, 0});
        makers.push_back(&make);
    }
    while (!stopping) {
        // The 200 ms timeout makes the loop recheck `stopping`; a signal that interrupts poll
        // gives -1 and also just loops.
        if (::poll(listeners.data(), listeners.size(), 200) <= 0)
            continue;
        for (std::size_t i = 0; i < listeners.size(); ++i) {
            if (!(listeners[i].revents & POLLIN))
                continue;
            const int fd = ::accept(listeners[i].fd, nullptr, nullptr);
            if (fd >= 0)
                std::thread(converse, fd, *makers[i]).detach();
        }
    }
    // Detached conversation threads still running end when the process exits.
    for (const auto& l : listeners)
        ::close(l.fd);
    return 0;
}
