// Run by decoys_smb_tns_clients_test inside a fresh network namespace: the SMB and Oracle
// decoys of interactive mode tried with smbclient and nmap (service detection and the
// scripts that read a server's identity), and a raw TNS CONNECT. Every tool's output goes
// to the test log.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "decoys/ntlm_test_util.h"

#include "decoys/listener_manager.h"
#include "decoys/protocols/smb/smb_conversation.h"

#include "decoys/decoy_test_util.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;

bool have(const std::string& program) {
    return ::access(("/usr/bin/" + program).c_str(), X_OK) == 0;
}

// Runs `argv` without a shell, stdin from /dev/null, output gathered, killed by its pid
// when `limit` passes.
std::string run(const std::vector<std::string>& argv, std::chrono::seconds limit = 60s) {
    int fds[2];
    if (::pipe(fds) != 0)
        return "[pipe failed]";
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(fds[1], 1);
        ::dup2(fds[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::close(fds[0]);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string output;
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            output += "\n[killed after the time limit]";
            break;
        }
        pollfd p{fds[0], POLLIN, 0};
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::read(fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    std::string command;
    for (const auto& a : argv)
        command += (command.empty() ? "" : " ") + a;
    std::cout << "==== " << command << "\n" << output << "\n" << std::flush;
    return output;
}

std::vector<json> events_on(int port) {
    std::vector<json> events;
    for (const auto& line : test::log_lines()) {
        auto e = json::parse(line);
        if (e.value("target_port", 0) == port)
            events.push_back(std::move(e));
    }
    return events;
}

// The NetNTLMv2 logins recorded on 445 whose line `password` answers, for `user`.
bool cracked(const std::vector<json>& events, const std::string& user, const std::string& domain,
             const std::string& password) {
    for (const auto& e : events) {
        for (const auto& login : e.value("logins", json::array())) {
            if (login.value("user", "") != user || login.value("domain", "") != domain)
                continue;
            const auto line = decoys::test::parse_netntlmv2_line(login.value("ntlmv2", ""));
            if (line && decoys::test::netntlmv2_matches(*line, password))
                return true;
        }
    }
    return false;
}

// The nmap output line of a port, e.g. "445/tcp  open  netbios-ssn Samba smbd 3.X - 4.X".
std::string port_line(const std::string& output, int port) {
    const std::string start = std::to_string(port) + "/tcp";
    const auto at = output.find("\n" + start);
    if (at == std::string::npos)
        return {};
    const auto end = output.find('\n', at + 1);
    return output.substr(at + 1, end - at - 1);
}

std::string tns_connect(const std::string& data) {
    std::string p(8, '\0');
    p[4] = '\x01';
    for (const int v : {318, 300, 0x0c41, 8192, 65535, 0x7f08, 0, 0x0100})
        decoys::put_be16(p, static_cast<std::uint16_t>(v));
    decoys::put_be16(p, static_cast<std::uint16_t>(data.size()));
    decoys::put_be16(p, 58);
    p.resize(58, '\0');
    p += data;
    p[0] = static_cast<char>(p.size() >> 8);
    p[1] = static_cast<char>(p.size() & 0xff);
    return p;
}

class SmbTnsClients : public ::testing::Test {
protected:
    void SetUp() override {
        if (std::getenv("VANTREL_DECOY_NETNS") == nullptr)
            GTEST_SKIP() << "runs only inside the network namespace decoys_smb_tns_clients_test makes";
        ASSERT_EQ(test::bring_loopback_up(), "");
    }
};

TEST_F(SmbTnsClients, SmbclientNmapAndRawConnect) {
    test::TempAppDir app_dir{"vantrel-smbtns-"};
    HoneypotListenerManager manager(DecoyOptions{decoys::DecoyMode::interactive, {}});
    ASSERT_TRUE(manager.listen_port(445));
    ASSERT_TRUE(manager.listen_port(1521));

    const bool smbclient = have("smbclient");
    const bool nmap = have("nmap");
    std::string list, share, anonymous, version_scan, smb_scripts, tns_script;
    if (smbclient) {
        list = run({"smbclient", "-L", "//127.0.0.1", "-U", "alice%Password1", "-t", "10"});
        share = run({"smbclient", "//127.0.0.1/share", "-U", "CORP\\bob%Secret-2", "-t", "10", "-c", "ls"});
        anonymous = run({"smbclient", "-L", "//127.0.0.1", "-N", "-t", "10"});
    }
    if (nmap) {
        version_scan = run({"nmap", "-Pn", "-n", "-sV", "-p445,1521", "127.0.0.1"}, 180s);
        smb_scripts =
            run({"nmap", "-Pn", "-n", "--script", "smb-os-discovery,smb2-security-mode", "-p445", "127.0.0.1"}, 120s);
        // A version script: it runs with service detection only.
        tns_script = run({"nmap", "-Pn", "-n", "-sV", "--script", "oracle-tns-version", "-p1521", "127.0.0.1"}, 120s);
    }
    const std::string descriptor = "(DESCRIPTION=(CONNECT_DATA=(SERVICE_NAME=PRODPDB)(CID=(PROGRAM=sqlplus@kali)"
                                   "(HOST=kali)(USER=oracle)))(ADDRESS=(PROTOCOL=TCP)(HOST=127.0.0.1)(PORT=1521)))";
    const auto raw = test::talk(1521, tns_connect(descriptor), test::PeerMode::keep_open);
    manager.stop();

    for (const auto& line : test::log_lines())
        std::cout << "event: " << line << "\n";

    EXPECT_TRUE(raw.connected);
    EXPECT_NE(raw.received.find("(ERR=12514)"), std::string::npos) << raw.received;
    bool connect_data = false;
    for (const auto& e : events_on(1521)) {
        connect_data =
            connect_data || (e.value("service_name", "") == "PRODPDB" && e.value("program", "") == "sqlplus@kali" &&
                             e.value("client_host", "") == "kali" && e.value("os_user", "") == "oracle");
    }
    EXPECT_TRUE(connect_data) << "the raw CONNECT's descriptor in an event";

    if (smbclient) {
        EXPECT_NE(list.find("NT_STATUS_LOGON_FAILURE"), std::string::npos) << list;
        const auto events = events_on(445);
        // smbclient names the workgroup it is configured with when no domain is given.
        EXPECT_TRUE(cracked(events, "alice", "WORKGROUP", "Password1")) << "smbclient -L line answers Password1";
        EXPECT_TRUE(cracked(events, "bob", "CORP", "Secret-2")) << "smbclient //share line answers Secret-2";
        EXPECT_FALSE(cracked(events, "bob", "CORP", "Secret-3"));
        // The null session is granted as Samba grants it; the share list behind it is not.
        EXPECT_NE(anonymous.find("NT_STATUS_ACCESS_DENIED"), std::string::npos) << anonymous;
        bool null_session = false;
        for (const auto& e : events)
            null_session = null_session || e.value("payload", "").find("anonymous session") != std::string::npos;
        EXPECT_TRUE(null_session);
    }
    if (nmap) {
        const std::string smb = port_line(version_scan, 445);
        const std::string tns = port_line(version_scan, 1521);
        EXPECT_NE(smb.find("Samba"), std::string::npos) << smb;
        EXPECT_TRUE(smb.find("netbios-ssn") != std::string::npos || smb.find("microsoft-ds") != std::string::npos)
            << smb;
        EXPECT_EQ(smb.find('?'), std::string::npos) << smb;
        EXPECT_NE(tns.find("oracle-tns"), std::string::npos) << tns;
        EXPECT_NE(tns.find("Oracle TNS"), std::string::npos) << tns;
        EXPECT_EQ(tns.find('?'), std::string::npos) << tns;
        EXPECT_EQ(version_scan.find("tcpwrapped"), std::string::npos);

        EXPECT_NE(smb_scripts.find("Windows 6.1 (Samba 4.11.6-Ubuntu)"), std::string::npos) << smb_scripts;
        EXPECT_NE(smb_scripts.find("Message signing enabled but not required"), std::string::npos) << smb_scripts;
        // From the NTLMSSP challenge of the anonymous session: the host's own name.
        EXPECT_NE(smb_scripts.find("Computer name: "), std::string::npos) << smb_scripts;
        EXPECT_NE(tns_script.find("19.0.0.0.0"), std::string::npos) << tns_script;
        bool version_probe = false;
        for (const auto& e : events_on(1521))
            version_probe = version_probe || e.value("command", "") == "version";
        EXPECT_TRUE(version_probe) << "nmap's (COMMAND=version) recorded";
    }
    if (!smbclient || !nmap)
        std::cout << "smbclient or nmap missing: install them (scripts/bootstrap) for the whole check\n";
}

// One SMB identity on a port of its own, outside the listener manager (which serves the
// default), so nmap can be shown each server the decoy can be.
class IdentityServer {
public:
    IdentityServer(const decoys::smb::SmbServerIdentity& id, int port) : identity(id) {
        fd = ::socket(AF_INET, SOCK_STREAM, 0);
        const int one = 1;
        ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
        sockaddr_in a{};
        a.sin_family = AF_INET;
        a.sin_port = htons(static_cast<std::uint16_t>(port));
        a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(fd, 16) == 0;
        worker = std::thread([this] { serve(); });
    }
    ~IdentityServer() {
        stopping = true;
        worker.join();
        ::close(fd);
    }
    bool ok = false;

private:
    void serve() {
        while (!stopping) {
            pollfd p{fd, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0)
                continue;
            const int c = ::accept(fd, nullptr, nullptr);
            if (c < 0)
                continue;
            auto conversation = decoys::smb::make_smb_conversation(identity);
            char buffer[4096];
            while (!stopping && !conversation->finished()) {
                pollfd q{c, POLLIN, 0};
                if (::poll(&q, 1, 5000) <= 0)
                    break;
                const ssize_t n = ::read(c, buffer, sizeof buffer);
                if (n <= 0)
                    break;
                const std::string out = conversation->feed(std::string_view(buffer, static_cast<std::size_t>(n)));
                if (!out.empty() && ::write(c, out.data(), out.size()) < 0)
                    break;
            }
            ::close(c);
        }
    }
    const decoys::smb::SmbServerIdentity& identity;
    int fd = -1;
    std::atomic<bool> stopping{false};
    std::thread worker;
};

TEST_F(SmbTnsClients, OtherSmbIdentitiesAsNmapNamesThem) {
    if (!have("nmap"))
        GTEST_SKIP() << "nmap is not installed";
    IdentityServer debian(decoys::smb::samba_debian_12(), 4451);
    IdentityServer windows(decoys::smb::windows_server_2019(), 4452);
    ASSERT_TRUE(debian.ok && windows.ok);
    const std::string scan = run({"nmap", "-Pn", "-n", "-sV", "-p4451,4452", "127.0.0.1"}, 180s);
    // Samba with SMB1 off answers an SMB1-only client "no dialect"; nmap's table calls that
    // 4.6.2 whatever the version, as it does for a real Debian 12 server.
    EXPECT_NE(port_line(scan, 4451).find("Samba smbd 4.6.2"), std::string::npos) << scan;
    EXPECT_NE(port_line(scan, 4452).find("microsoft-ds Microsoft Windows"), std::string::npos) << scan;
    EXPECT_EQ(scan.find('?'), std::string::npos) << scan;
}

} // namespace
} // namespace vantrel
