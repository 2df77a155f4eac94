// UDP decoys over real loopback sockets, in a network namespace of the test's own: real
// clients get the answers a server would give, a flood gets no more answers than the rate
// and none larger than its request, and a source's datagrams to a port become one line per
// window.
#include "decoys/listener_manager.h"

#include "core/shared_state.h"
#include "decoys/decoy_test_util.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <map>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

// Entered once during static initialisation, before any test runs; the text is empty on success
// and otherwise explains why a bind may fail, for the skip messages.
const std::string netns_problem = test::enter_private_netns();

// Casts each value to char, so byte values above 127 are written without narrowing errors in the
// braces.
std::string bytes(std::initializer_list<int> list) {
    std::string out;
    for (const int b : list)
        out += static_cast<char>(b);
    return out;
}

// dig example.com as dig 9.18 sends it.
const std::string DNS_QUERY =
    bytes({0x4f, 0x1e, 0x01, 0x20, 0, 1, 0, 0, 0, 0, 0, 1,    7,    'e',  'x', 'a', 'm', 'p', 'l', 'e',
           3,    'c',  'o',  'm',  0, 0, 1, 0, 1, 0, 0, 0x29, 0x04, 0xd0, 0,   0,   0,   0,   0,   0});

// A UDP socket bound to `source` (any 127/8 address) that talks to 127.0.0.1.
class UdpClient {
public:
    // Binding to a chosen 127/8 address lets each test pick out its own log lines by src_ip; port
    // 0 leaves the source port to the kernel.
    explicit UdpClient(const std::string& source) : fd(::socket(AF_INET, SOCK_DGRAM, 0)) {
        sockaddr_in from{};
        from.sin_family = AF_INET;
        ::inet_pton(AF_INET, source.c_str(), &from.sin_addr);
        ::bind(fd, reinterpret_cast<const sockaddr*>(&from), sizeof from);
    }
    ~UdpClient() { ::close(fd); }
    UdpClient(const UdpClient&) = delete;
    UdpClient& operator=(const UdpClient&) = delete;

    // The send result is ignored; the flood test already allows for dropped datagrams.
    void send(int port, const std::string& datagram) {
        sockaddr_in to{};
        to.sin_family = AF_INET;
        to.sin_port = htons(static_cast<unsigned short>(port));
        ::inet_pton(AF_INET, "127.0.0.1", &to.sin_addr);
        (void)::sendto(fd, datagram.data(), datagram.size(), 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
    }
    // Every datagram that comes until `quiet` passes without one.
    std::vector<std::string> receive_all(std::chrono::milliseconds quiet) {
        std::vector<std::string> got;
        // 65536 bytes hold any UDP datagram whole.
        std::array<char, 65536> buffer;
        pollfd p{fd, POLLIN, 0};
        // Each wait may last up to `quiet`, so the total time grows with the number of datagrams;
        // a timeout or a recv error ends the loop.
        while (::poll(&p, 1, static_cast<int>(quiet.count())) > 0) {
            const ssize_t n = ::recv(fd, buffer.data(), buffer.size(), 0);
            if (n < 0)
                break;
            got.emplace_back(buffer.data(), static_cast<std::size_t>(n));
        }
        return got;
    }

private:
    int fd;
};

// The window is how long one source's datagrams to one port are gathered before their single log
// line is written.
DecoyOptions udp_options(std::chrono::milliseconds window) {
    DecoyOptions options;
    options.mode = decoys::DecoyMode::interactive;
    options.udp.enabled = true;
    options.udp.window = window;
    return options;
}

std::vector<ojson> lines_from(const std::string& source) {
    std::vector<ojson> out;
    for (const auto& line : test::log_lines()) {
        auto json = ojson::parse(line);
        // Lines with no src_ip fall back to "" and match no client address.
        if (json.value("src_ip", "") == source)
            out.push_back(std::move(json));
    }
    return out;
}

// Returns only the command's output, or an empty string if popen fails; the exit status is
// dropped, which is why the NTP check echoes it into the output.
std::string run(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        std::array<char, 4096> buffer;
        std::size_t n;
        while ((n = std::fread(buffer.data(), 1, buffer.size(), pipe)) > 0)
            out.append(buffer.data(), n);
        ::pclose(pipe);
    }
    return out;
}

class UdpDecoys : public ::testing::Test {
protected:
    void open(std::chrono::milliseconds window, std::initializer_list<int> ports) {
        manager = std::make_unique<HoneypotListenerManager>(udp_options(window));
        for (const int port : ports) {
            // GTEST_SKIP only returns from open, so every test checks IsSkipped itself before
            // going on.
            if (!manager->listen_udp_port(port).ok)
                GTEST_SKIP() << "cannot bind UDP port " << port << "; "
                             << (netns_problem.empty() ? "in a private network namespace" : netns_problem);
        }
    }

    test::TempAppDir app_dir{"vantrel-udp-"};
    std::unique_ptr<HoneypotListenerManager> manager;
};

TEST_F(UdpDecoys, OnlyPortsWithADecoyOpen) {
    const std::size_t counted_before = shared_state().active_port_count();
    open(10s, {53});
    if (IsSkipped())
        return;
    // 5353 has no decoy behind it, so binding is refused and the list stays {53}.
    EXPECT_FALSE(manager->listen_udp_port(5353).ok);
    EXPECT_EQ(manager->listening_udp_ports(), std::vector<int>{53});
    // The bound UDP decoy is in the console's and the feed's count, the refused one is not.
    EXPECT_EQ(shared_state().active_port_count(), counted_before + 1);
    // is_port_active answers for TCP listeners, so a UDP port must not show there.
    EXPECT_FALSE(shared_state().is_port_active(53)) << "a UDP decoy taken for a TCP listener";
    // A manager's default UDP ports are those of the persona in its options.
    const auto& persona_udp = udp_options(10s).persona->udp_ports;
    EXPECT_EQ(manager->default_udp_ports(), std::vector<int>(persona_udp.begin(), persona_udp.end()));
    // A default-constructed manager has UDP off: it binds nothing and offers no defaults.
    HoneypotListenerManager banner;
    EXPECT_FALSE(banner.listen_udp_port(53).ok);
    EXPECT_TRUE(banner.default_udp_ports().empty());
}

TEST_F(UdpDecoys, DigIsRefused) {
    open(10s, {53});
    if (IsSkipped())
        return;
    if (::system("command -v dig >/dev/null 2>&1") != 0)
        GTEST_SKIP() << "dig is not installed (bind9-dnsutils)";
    const std::string out = run("dig +tries=1 +time=2 -b 127.0.0.2 @127.0.0.1 example.com TXT 2>&1");
    EXPECT_NE(out.find("status: REFUSED"), std::string::npos) << out;
    // Stopping flushes the still-open 10 s window, so the line is written before the log is read.
    manager->stop();
    const auto lines = lines_from("127.0.0.2");
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(lines[0]["target_port"], 53);
    EXPECT_EQ(lines[0]["protocol"], "dns");
    EXPECT_EQ(lines[0]["query"], "example.com");
    EXPECT_EQ(lines[0]["qtype"], "TXT");
    EXPECT_EQ(lines[0]["datagrams"], 1);
}

TEST_F(UdpDecoys, AFloodGetsFewAnswersNoneLargerThanItsRequest) {
    open(30s, {53});
    if (IsSkipped())
        return;
    constexpr int FLOOD = 200;
    UdpClient flooder("127.0.0.3");
    UdpClient bystander("127.0.0.4");
    const auto started = std::chrono::steady_clock::now();
    for (int i = 0; i < FLOOD; ++i)
        flooder.send(53, DNS_QUERY);
    // The time the sends took bounds how many tokens can refill during the flood.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    const auto answers = flooder.receive_all(300ms);
    // Ten at once, then ten a second for as long as the flood lasted.
    EXPECT_GE(answers.size(), 1u);
    // A bucket of ten plus ten a second, with one spare for rounding; a flood sent in 0.05 s
    // allows at most 10 + 0 + 1 = 11 answers.
    EXPECT_LE(answers.size(), 10 + static_cast<std::size_t>(seconds * 10) + 1) << "flood took " << seconds << " s";
    for (const auto& answer : answers)
        EXPECT_LE(answer.size(), DNS_QUERY.size());
    // Another source is still answered: the flood spent only its own bucket.
    bystander.send(53, DNS_QUERY);
    EXPECT_EQ(bystander.receive_all(500ms).size(), 1u);

    manager->stop();
    const auto lines = lines_from("127.0.0.3");
    ASSERT_EQ(lines.size(), 1u);
    // Loopback may drop a datagram when the socket's buffer is full; never counts one twice.
    EXPECT_GE(lines[0]["datagrams"].get<int>(), FLOOD / 2);
    EXPECT_LE(lines[0]["datagrams"].get<int>(), FLOOD);
    printf("flood of %d datagrams in %.3f s: %zu answers, %d recorded in one line\n", FLOOD, seconds, answers.size(),
           lines[0]["datagrams"].get<int>());
}

TEST_F(UdpDecoys, OneLinePerSourceAndPortPerWindow) {
    // A 700 ms window, short enough to see one close by itself within the 5 s wait below.
    open(700ms, {53});
    if (IsSkipped())
        return;
    UdpClient a("127.0.0.5");
    UdpClient b("127.0.0.6");
    for (int i = 0; i < 3; ++i)
        a.send(53, DNS_QUERY);
    b.send(53, DNS_QUERY);
    std::this_thread::sleep_for(100ms);
    // The window closes on its own once its time is up, without another datagram.
    const auto first = test::wait_for_lines(2, 5s);
    EXPECT_EQ(first.size(), 2u);
    // Lets the first window end fully, so the next two datagrams open a new one.
    std::this_thread::sleep_for(200ms);
    a.send(53, DNS_QUERY);
    a.send(53, DNS_QUERY);
    (void)a.receive_all(300ms); // both read: their answers came
    manager->stop();
    const auto from_a = lines_from("127.0.0.5");
    ASSERT_EQ(from_a.size(), 2u);
    EXPECT_EQ(from_a[0]["datagrams"], 3);
    EXPECT_EQ(from_a[1]["datagrams"], 2);
    const auto from_b = lines_from("127.0.0.6");
    ASSERT_EQ(from_b.size(), 1u);
    EXPECT_EQ(from_b[0]["datagrams"], 1);
}

std::map<int, ojson> lines_by_port(const std::string& source) {
    // A second line for one port inside a test's long window means a window was split, which the
    // expectation reports.
    std::map<int, ojson> by_port;
    for (auto& line : lines_from(source)) {
        const int port = line["target_port"];
        EXPECT_FALSE(by_port.contains(port)) << "two lines for one window: " << line.dump();
        by_port[port] = std::move(line);
    }
    return by_port;
}

bool installed(const char* tool) {
    // The shell's command -v exits 0 only when the tool is found on PATH.
    return ::system(("command -v " + std::string(tool) + " >/dev/null 2>&1").c_str()) == 0;
}

TEST_F(UdpDecoys, RealClientsLeaveTheirLines) {
    open(30s, {53, 123, 161, 5060});
    if (IsSkipped())
        return;
    for (const char* tool : {"snmpget", "sipsak", "ntpdig", "dig"}) {
        if (!installed(tool))
            GTEST_SKIP() << tool << " is not installed (scripts/bootstrap lists it)";
    }
    const std::string snmp = run("snmpget -v2c -c s3cret -r0 -t1 127.0.0.1 1.3.6.1.2.1.1.1.0 2>&1");
    // The unknown community goes unanswered, yet it is recorded as a login with an empty password.
    EXPECT_NE(snmp.find("Timeout: No Response"), std::string::npos) << snmp; // an unknown community: silence
    const std::string sip = run("sipsak -vv -s sip:100@127.0.0.1 2>&1");
    EXPECT_NE(sip.find("SIP/2.0 200 OK"), std::string::npos) << sip;
    EXPECT_NE(sip.find("Server: Asterisk PBX"), std::string::npos) << sip;
    // Success shows only in ntpdig's exit status, captured by the echo since run keeps output
    // alone.
    const std::string ntp = run("ntpdig -t 2 127.0.0.1 2>&1; echo exit=$?");
    EXPECT_NE(ntp.find("exit=0"), std::string::npos) << ntp;
    const std::string dns = run("dig +tries=1 +time=2 @127.0.0.1 version.bind CH TXT 2>&1");
    EXPECT_NE(dns.find("status: REFUSED"), std::string::npos) << dns;

    manager->stop();
    auto lines = lines_by_port("127.0.0.1");
    ASSERT_EQ(lines.size(), 4u);
    EXPECT_EQ(lines[161]["protocol"], "snmp");
    EXPECT_EQ(lines[161]["logins"], ojson::parse(R"([{"user": "s3cret", "password": ""}])"));
    EXPECT_EQ(lines[161]["oids"], ojson::parse(R"(["1.3.6.1.2.1.1.1.0"])"));
    EXPECT_EQ(lines[5060]["protocol"], "sip");
    EXPECT_TRUE(lines[5060]["client"].get<std::string>().starts_with("sipsak ")) << lines[5060].dump();
    EXPECT_EQ(lines[5060]["to_user"], "100");
    EXPECT_EQ(lines[123]["protocol"], "ntp");
    EXPECT_EQ(lines[123]["modes"], ojson::parse("[3]"));
    EXPECT_EQ(lines[53]["query"], "version.bind");
    EXPECT_EQ(lines[53]["qclass"], "CH");
}

TEST_F(UdpDecoys, NmapUdpScriptsAreSeenAndNotAmplified) {
    open(60s, {53, 123, 161, 1900, 5060});
    if (IsSkipped())
        return;
    if (!installed("nmap"))
        GTEST_SKIP() << "nmap is not installed";
    const std::string out =
        run("nmap -n -Pn -sU -p 161,5060,53,123,1900 --script snmp-info,sip-methods,dns-nsid,ntp-info,ntp-monlist,"
            "upnp-info 127.0.0.1 2>&1");
    // The ports that answer show open; nothing answers monlist, SNMP or SSDP.
    EXPECT_NE(out.find("53/udp   open"), std::string::npos) << out;
    EXPECT_NE(out.find("5060/udp open"), std::string::npos) << out;
    EXPECT_NE(out.find("123/udp  open"), std::string::npos) << out;
    EXPECT_EQ(out.find("monlist"), std::string::npos) << out;
    manager->stop();
    auto lines = lines_by_port("127.0.0.1");
    ASSERT_EQ(lines.size(), 5u) << out;
    EXPECT_EQ(lines[161]["protocol"], "snmp");
    // The SNMP script offers the community "public", and the record keeps it as a login.
    EXPECT_NE(lines[161]["logins"].dump().find("public"), std::string::npos) << lines[161].dump();
    EXPECT_EQ(lines[1900]["protocol"], "ssdp");
    EXPECT_EQ(lines[1900]["method"], "M-SEARCH");
    EXPECT_EQ(lines[5060]["client"], "Nmap NSE");
    const auto modes = lines[123]["modes"];
    // Mode 7 is the NTP private mode that monlist requests use; it is recorded but not answered.
    EXPECT_NE(std::find(modes.begin(), modes.end(), 7), modes.end()) << lines[123].dump();
    EXPECT_NE(lines[123]["requests"].dump().find("monlist"), std::string::npos);
    // Every port that was probed has a line counting at least one datagram.
    for (const auto& [port, line] : lines)
        EXPECT_GE(line["datagrams"].get<int>(), 1);
}

} // namespace
} // namespace vantrel
