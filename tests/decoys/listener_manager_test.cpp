#include "decoys/listener_manager.h"

#include "core/metrics.h"
#include "core/shared_state.h"
#include "core/app_files.h"
#include "decoys/decoy_protocol.h"
#include "decoys/decoy_test_util.h"
#include "platform/platform.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <cerrno>
#include <future>
#include <set>
#include <string>
#include <system_error>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/resource.h>
#include <unistd.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using test::PeerMode;

// Before main and before any thread: every test below runs in a namespace of its own when
// the process may make one, where the decoys' low ports are free.
const std::string netns_problem = test::enter_private_netns();

const std::string EMPTY(decoys::EMPTY_CONNECTION_PAYLOAD);

struct Event {
    std::string timestamp;
    std::string src_ip;
    int target_port = 0;
    std::string payload;
};

// Parses one log line and checks its form: the four members in their order, a whole
// port number and a display timestamp.
Event parse_event(const std::string& line) {
    Event event;
    nlohmann::ordered_json json;
    try {
        json = nlohmann::ordered_json::parse(line);
    } catch (const std::exception& e) {
        ADD_FAILURE() << "not JSON: " << line;
        return event;
    }
    std::vector<std::string> keys;
    for (auto it = json.begin(); it != json.end(); ++it)
        keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "src_ip", "target_port", "payload"})) << line;
    EXPECT_TRUE(json["target_port"].is_number_integer()) << line;
    event.timestamp = json.value("timestamp", "");
    event.src_ip = json.value("src_ip", "");
    event.target_port = json.value("target_port", 0);
    event.payload = json.value("payload", "");
    // The timestamp is 28 characters with " @ " at index 10 and " EST" at the end.
    EXPECT_EQ(event.timestamp.size(), 28u) << line;
    EXPECT_EQ(event.timestamp.substr(10, 3), " @ ") << line;
    EXPECT_TRUE(event.timestamp.ends_with(" EST")) << line;
    // The raw line must be printable ASCII throughout, so control bytes in a payload have to reach
    // the log as JSON escapes.
    EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; }))
        << "not printable ASCII: " << line;
    return event;
}

class DecoyListeners : public ::testing::Test {
protected:
    // Opens the listener or skips the test: ports below 1024 need root.
    void listen_or_skip(int port) {
        // Status carries ok and the error text shown in the skip message.
        const Status status = manager.listen_port(port);
        if (!status.ok) {
            GTEST_SKIP() << "cannot listen on port " << port << " (" << status.error << "); "
                         << (netns_problem.empty() ? "in a private network namespace" : netns_problem);
        }
    }

    test::TempAppDir app_dir{"vantrel-decoys-"};
    // Default options, unlike the interactive tests, which pass their own mode and limits.
    HoneypotListenerManager manager;
};

struct ExchangeCase {
    const char* name;
    int port;
    std::string send;
    PeerMode mode;
    // Peers that close at once may get the banner or nothing, depending on timing.
    std::string received; // what the peer gets before the close; unchecked for close_at_once
    std::string payload;
    bool silent = false; // the decoy waits out its read limit
};

// Every row talks at the same time from its own source address, so its line is known by
// src_ip and the two-second waits overlap.
TEST_F(DecoyListeners, BannersRepliesAndPayloads) {
    const std::string ssh(decoys::SSH_BANNER), ftp(decoys::FTP_BANNER), telnet(decoys::TELNET_BANNER);
    const std::string http(decoys::HTTP_REPLY);
    // A port with no protocol of its own: the decoy sends nothing and only records.
    const int plain = test::free_port();
    // Trailing line endings are cut from payloads, white space alone becomes empty, invalid UTF-8
    // bytes are dropped, and port 80 replies only after the peer sent something or ended its
    // stream.
    const std::vector<ExchangeCase> cases = {
        {"ssh_silent_peer", 22, "", PeerMode::keep_open, ssh, EMPTY, true},
        {"ssh_alt_port", 2222, "SSH-2.0-Go\r\n", PeerMode::keep_open, ssh, "SSH-2.0-Go"},
        {"ftp", 21, "USER root\r\n", PeerMode::keep_open, ftp, "USER root"},
        {"telnet", 23, "admin\r\n", PeerMode::keep_open, telnet, "admin"},
        {"web_request_8080", 8080, "GET / HTTP/1.1\r\nHost: decoy\r\n\r\n", PeerMode::keep_open, http,
         "GET / HTTP/1.1\r\nHost: decoy"},
        {"web_silent_peer_gets_no_reply", 80, "", PeerMode::keep_open, "", EMPTY, true},
        {"web_end_of_stream_still_replied", 80, "", PeerMode::half_close, http, EMPTY},
        {"web_peer_closes_at_once", 80, "", PeerMode::close_at_once, "", EMPTY},
        {"white_space_only", 80, " \t\r\n\x0b\x0c", PeerMode::keep_open, http, ""},
        {"invalid_utf8_dropped", plain,
         "\xFF\xFE"
         "abc",
         PeerMode::keep_open, "", "abc"},
        {"silent_port_silent_peer", plain, "", PeerMode::keep_open, "", EMPTY, true},
    };
    // The set removes the repeated ports; GTEST_SKIP in listen_or_skip returns only from the
    // helper, so IsSkipped ends the test here.
    for (const int port : std::set<int>{22, 2222, 21, 23, 8080, 80, plain}) {
        listen_or_skip(port);
        if (IsSkipped())
            return;
    }

    std::vector<std::future<test::Exchange>> exchanges;
    for (std::size_t i = 0; i < cases.size(); ++i) {
        // Row i talks from 127.0.0.(10 + i); i is captured by value so each thread keeps its own
        // row.
        exchanges.push_back(std::async(std::launch::async, [&, i] {
            return test::talk(cases[i].port, cases[i].send, cases[i].mode, "127.0.0." + std::to_string(10 + i));
        }));
    }
    std::vector<test::Exchange> results;
    for (auto& f : exchanges)
        results.push_back(f.get());
    const auto lines = test::wait_for_lines(cases.size(), 5s);
    ASSERT_EQ(lines.size(), cases.size());

    std::map<std::string, Event> by_source;
    for (const auto& line : lines) {
        Event event = parse_event(line);
        // emplace fails when src_ip is already present, which flags two lines for one connection.
        EXPECT_TRUE(by_source.emplace(event.src_ip, event).second) << "two lines from " << event.src_ip;
    }
    for (std::size_t i = 0; i < cases.size(); ++i) {
        const auto& c = cases[i];
        SCOPED_TRACE(c.name);
        const auto& result = results[i];
        ASSERT_TRUE(result.connected);
        if (c.mode != PeerMode::close_at_once) {
            EXPECT_EQ(result.received, c.received);
        }
        if (c.silent) {
            // The read waits out its limit, and not much more; loose bounds on a busy machine.
            EXPECT_GE(result.open_for, 1.8s);
            EXPECT_LT(result.open_for, 8s);
        }
        const auto found = by_source.find("127.0.0." + std::to_string(10 + i));
        ASSERT_NE(found, by_source.end());
        EXPECT_EQ(found->second.target_port, c.port);
        EXPECT_EQ(found->second.payload, c.payload);
    }
}

TEST_F(DecoyListeners, OneReadOfAtMost2048Bytes) {
    const int port = test::free_port();
    ASSERT_TRUE(manager.listen_port(port).ok);
    // 5000 bytes exceed one read, so the payload must be a nonempty run of x no longer than
    // READ_LIMIT.
    const std::string flood(5000, 'x');
    const auto exchange = test::talk(port, flood, PeerMode::keep_open);
    ASSERT_TRUE(exchange.connected);
    const auto lines = test::wait_for_lines(1, 5s);
    ASSERT_EQ(lines.size(), 1u);
    const Event event = parse_event(lines[0]);
    EXPECT_FALSE(event.payload.empty());
    EXPECT_LE(event.payload.size(), decoys::READ_LIMIT);
    EXPECT_EQ(event.payload, std::string(event.payload.size(), 'x'));
}

TEST_F(DecoyListeners, EveryConnectionGivesExactlyOneLineUnderConcurrency) {
    const int port = test::free_port();
    ASSERT_TRUE(manager.listen_port(port).ok);
    constexpr int clients = 200;
    std::vector<std::thread> threads;
    std::atomic<int> connected{0};
    for (int i = 0; i < clients; ++i) {
        threads.emplace_back([&, i] {
            if (test::talk(port, "client-" + std::to_string(i), PeerMode::keep_open).connected)
                ++connected;
        });
    }
    for (auto& t : threads)
        t.join();
    ASSERT_EQ(connected, clients);
    const auto lines = test::wait_for_lines(clients, 10s);
    // Waits after the 200th line so that a duplicate written late would raise the count.
    std::this_thread::sleep_for(100ms); // a duplicate would show up late
    ASSERT_EQ(test::log_lines().size(), static_cast<std::size_t>(clients));
    std::set<std::string> payloads;
    for (const auto& line : lines) {
        const Event event = parse_event(line);
        EXPECT_EQ(event.target_port, port);
        EXPECT_EQ(event.src_ip, "127.0.0.1");
        payloads.insert(event.payload);
    }
    // 200 distinct payloads show that no client's line was lost or written twice.
    EXPECT_EQ(payloads.size(), static_cast<std::size_t>(clients));
    EXPECT_TRUE(payloads.contains("client-0") && payloads.contains("client-199"));
}

// Out of descriptors, accept fails with EMFILE. The listener must pause and try again,
// not end: the waiting connections are served once descriptors are free again.
TEST_F(DecoyListeners, AcceptErrorPausesTheListenerAndNeverEndsIt) {
#if defined(__SANITIZE_ADDRESS__)
    // The sanitizers' runtime probes memory through a pipe; with no descriptor left it
    // reports every dynamic type check as invalid. The plain build runs this case.
    GTEST_SKIP() << "needs a build without sanitizers: the test leaves no file descriptor free";
#endif
    const int port = test::free_port();
    ASSERT_TRUE(manager.listen_port(port).ok);
    // The accept loop must already be running before the descriptor limit is tightened.
    ASSERT_TRUE(manager.wait_until_listening(1, 2s));

    constexpr int clients = 5;
    // The client sockets are made now; no new descriptor can be made once the limit drops.
    std::vector<int> fds;
    for (int i = 0; i < clients; ++i)
        fds.push_back(::socket(AF_INET, SOCK_STREAM, 0));
    rlimit saved{};
    ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &saved), 0);
    // The lowest free descriptor number: with a soft limit equal to it, every number below is
    // taken and none at or above is allowed. With 0 to 9 in use, open gives 10 and a limit of 10
    // blocks any new descriptor.
    const int lowest_free = ::open("/dev/null", O_RDONLY);
    ASSERT_GE(lowest_free, 0);
    ::close(lowest_free);
    rlimit tight = saved;
    tight.rlim_cur = static_cast<rlim_t>(lowest_free); // no new descriptor at all
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &tight), 0);

    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int connected = 0;
    for (int fd : fds) {
        // The kernel completes the connection into the backlog without accept, so connect succeeds
        // while the listener cannot accept.
        if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) == 0)
            ++connected;
    }
    std::this_thread::sleep_for(350ms); // several failed accepts
    // The limit is restored before any assertion, so a failure cannot leave the process without
    // descriptors.
    ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &saved), 0);
    ASSERT_EQ(connected, clients);

    // The payloads are sent only after accepting can work again; each lands in its connection's
    // one read.
    for (int i = 0; i < clients; ++i) {
        const std::string hello = "late-" + std::to_string(i);
        ::send(fds[i], hello.data(), hello.size(), MSG_NOSIGNAL);
    }
    const auto lines = test::wait_for_lines(clients, 6s);
    for (int fd : fds)
        ::close(fd);
    ASSERT_EQ(lines.size(), static_cast<std::size_t>(clients));
    std::set<std::string> payloads;
    for (const auto& line : lines)
        payloads.insert(parse_event(line).payload);
    EXPECT_TRUE(payloads.contains("late-0") && payloads.contains("late-4"));
    // And the listener still takes new connections.
    EXPECT_TRUE(test::talk(port, "after", PeerMode::keep_open).connected);
    // Five earlier lines plus the one from "after".
    EXPECT_EQ(test::wait_for_lines(clients + 1, 5s).size(), static_cast<std::size_t>(clients + 1));
}

TEST_F(DecoyListeners, StopCutsOpenConnectionsShortAndRecordsThem) {
    const int port = test::free_port();
    ASSERT_TRUE(manager.listen_port(port).ok);
    auto silent = std::async(std::launch::async, [&] { return test::talk(port, "", PeerMode::keep_open); });
    // 300 ms lets the connection be accepted and its read start waiting.
    std::this_thread::sleep_for(300ms);
    const auto before = std::chrono::steady_clock::now();
    manager.stop();
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1500ms);
    const auto exchange = silent.get();
    ASSERT_TRUE(exchange.connected);
    // Under the roughly two-second read limit, so stop cut the read short.
    EXPECT_LT(exchange.open_for, 1800ms);
    // stop() wrote every pending event before it returned.
    const auto lines = test::log_lines();
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_event(lines[0]).payload, EMPTY);
    EXPECT_TRUE(test::refused(port));
    EXPECT_TRUE(manager.listening_ports().empty());
    manager.stop(); // twice is harmless
}

// A log folder that cannot be made: the writer tries again, then counts the events it lost and
// says so on stderr; once the folder can be made again, appends go on.
TEST_F(DecoyListeners, EventsThatCannotBeWrittenAreCountedAndNamed) {
    const int port = test::free_port();
    ASSERT_TRUE(manager.listen_port(port).ok);
    // A plain file at the log directory's path makes creating the directory fail.
    test::write_file(LOG_DIR(), "a plain file where the log folder belongs");
    const double before = metrics::value("vantrel_events_dropped_total");
    testing::internal::CaptureStderr();
    ASSERT_TRUE(test::talk(port, "lost", PeerMode::close_at_once).connected);
    const auto until = std::chrono::steady_clock::now() + 10s;
    // Polls up to 10 s for the dropped counter to move, then stops capturing stderr.
    while (metrics::value("vantrel_events_dropped_total") == before && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(20ms);
    const std::string said = testing::internal::GetCapturedStderr();
    // Exactly one more dropped event, and stderr names it.
    EXPECT_EQ(metrics::value("vantrel_events_dropped_total"), before + 1);
    EXPECT_NE(said.find("1 event lost, the log cannot be written"), std::string::npos) << said;

    // With the file gone the directory can be made again, and the next event reaches the log.
    std::filesystem::remove(LOG_DIR());
    ASSERT_TRUE(test::talk(port, "kept", PeerMode::close_at_once).connected);
    const auto lines = test::wait_for_lines(1, 10s);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(parse_event(lines[0]).payload, "kept");
}

TEST_F(DecoyListeners, ListenersAreIpv4Only) {
    const int port = test::free_port();
    ASSERT_TRUE(manager.listen_port(port).ok);
    EXPECT_EQ(manager.listening_ports(), std::vector<int>{port});
    // is_port_active reflects the port in the process-wide shared state.
    EXPECT_TRUE(shared_state().is_port_active(port));
    EXPECT_TRUE(test::talk(port, "v4", PeerMode::keep_open).connected);
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    if (fd >= 0) {
        sockaddr_in6 to{};
        to.sin6_family = AF_INET6;
        to.sin6_port = htons(static_cast<uint16_t>(port));
        to.sin6_addr = in6addr_loopback;
        // With IPv4-only listening, the IPv6 loopback connect must fail.
        EXPECT_NE(::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to), 0);
        ::close(fd);
    }
}

// With listen_ipv6 the port answers on [::1] too, in a socket of its own, and the line
// names the IPv6 peer; IPv4 is served as before.
TEST(DecoyListenersIpv6, ListenIpv6OpensEachPortOnBoth) {
    test::TempAppDir app_dir{"vantrel-decoys-v6-"};
    DecoyOptions options;
    options.listen_ipv6 = true;
    HoneypotListenerManager manager(options);
    const int port = test::free_port();
    ASSERT_TRUE(manager.listen_port(port).ok);
    EXPECT_EQ(manager.listening_ports(), std::vector<int>{port});
    const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
    ASSERT_GE(fd, 0);
    sockaddr_in6 to{};
    to.sin6_family = AF_INET6;
    to.sin6_port = htons(static_cast<uint16_t>(port));
    to.sin6_addr = in6addr_loopback;
    // A host without ::1 cannot run the dual-stack case.
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&to), sizeof to) != 0) {
        ::close(fd);
        GTEST_SKIP() << "no IPv6 loopback here";
    }
    ASSERT_EQ(::send(fd, "over six", 8, MSG_NOSIGNAL), 8);
    ::shutdown(fd, SHUT_WR);
    char drain[4096];
    while (::recv(fd, drain, sizeof drain, 0) > 0) {
    }
    ::close(fd);
    EXPECT_TRUE(test::talk(port, "over four", PeerMode::close_at_once).connected);
    const auto lines = test::wait_for_lines(2, 10s);
    ASSERT_EQ(lines.size(), 2u);
    std::set<std::pair<std::string, std::string>> seen;
    for (const auto& line : lines) {
        const auto event = parse_event(line);
        seen.emplace(event.src_ip, event.payload);
    }
    // The IPv6 peer appears as "::1" in src_ip.
    EXPECT_TRUE(seen.contains({"::1", "over six"}));
    EXPECT_TRUE(seen.contains({"127.0.0.1", "over four"}));
}

class AddPort : public DecoyListeners {
protected:
    void SetUp() override {
        stand_ins.add_recorder("nft");
        platform::forget_firewall_table();
    }

    // Ports named in the allow rules sent so far.
    std::vector<std::string> allowed_ports() const {
        std::vector<std::string> ports;
        for (const auto& argv : stand_ins.calls("nft")) {
            // The port is two elements after "decoy_ports": in [..., "decoy_ports", "{", "4242",
            // "}"] it is "4242"; the bound check keeps set + 2 inside argv.
            const auto set = std::find(argv.begin(), argv.end(), "decoy_ports");
            if (set != argv.end() && set + 2 < argv.end())
                ports.push_back(*(set + 2)); // decoy_ports { PORT }
        }
        return ports;
    }

    test::StandInPath stand_ins;
};

// The blocks share one port and run in order: the second relies on the first having made it
// active.
TEST_F(AddPort, Outcomes) {
    const int port = test::free_port();
    {
        SCOPED_TRACE("success: bound, listening and counted before it returns");
        const auto result = manager.add_port(port);
        EXPECT_TRUE(result.ok);
        EXPECT_EQ(result.message, "Decoy listener successfully started on port " + std::to_string(port) + ".");
        EXPECT_TRUE(shared_state().is_port_active(port));
        EXPECT_EQ(allowed_ports(), std::vector<std::string>{std::to_string(port)});
        EXPECT_EQ(test::talk(port, "hello", PeerMode::keep_open).connected, true);
    }
    {
        SCOPED_TRACE("already active: refused before any firewall script");
        // The active count must not change when add_port refuses.
        const auto count = shared_state().active_port_count();
        const auto result = manager.add_port(port);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, "Port is already actively monitored.");
        EXPECT_EQ(allowed_ports().size(), 1u);
        EXPECT_EQ(shared_state().active_port_count(), count);
    }
    {
        SCOPED_TRACE("in use by another socket: the system's error text, never counted");
        const int held = test::free_port();
        // The holder binds held first, so the manager's bind fails with EADDRINUSE.
        test::PortHolder holder(held);
        ASSERT_TRUE(holder.ok());
        const auto result = manager.add_port(held);
        EXPECT_FALSE(result.ok);
        EXPECT_EQ(result.message, std::system_category().message(EADDRINUSE));
        EXPECT_FALSE(shared_state().is_port_active(held));
        const auto listening = manager.listening_ports();
        EXPECT_EQ(std::count(listening.begin(), listening.end(), held), 0);
        // The allow rule went out before the bind failed, and stays.
        EXPECT_EQ(allowed_ports(), (std::vector<std::string>{std::to_string(port), std::to_string(held)}));
        // The connection reaches the holder's socket, and accept_one shows the other listener
        // still owns the port.
        EXPECT_TRUE(test::talk(held, "", PeerMode::close_at_once).connected);
        EXPECT_TRUE(holder.accept_one(2s)); // the other program still has its port
    }
    // Only the first block's "hello" reaches the decoy; the held port's connection went to the
    // holder and leaves no line.
    EXPECT_EQ(test::wait_for_lines(1, 5s).size(), 1u);
}

} // namespace
} // namespace vantrel
