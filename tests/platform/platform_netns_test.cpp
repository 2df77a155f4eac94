// Tests that act on the real system: the real nft in a network namespace of their own,
// and stop_other_instances in a pid namespace of its own (it kills by name, so it must
// never see a process outside the test). Each test runs itself again inside `unshare`
// and does its work there; outside it only starts that copy and checks its exit code.
#include "platform/platform.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

extern char** environ;

namespace vantrel {
namespace {

constexpr const char* INNER_ENV = "VANTREL_PLATFORM_INNER";

bool is_inner() { return std::getenv(INNER_ENV) != nullptr; }

bool on_path(const std::string& program) {
    const char* path = std::getenv("PATH");
    std::string dirs = path ? path : "";
    std::size_t start = 0;
    while (start <= dirs.size()) {
        auto end = dirs.find(':', start);
        if (end == std::string::npos) {
            end = dirs.size();
        }
        const auto candidate = std::filesystem::path(dirs.substr(start, end - start)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) {
            return true;
        }
        start = end + 1;
    }
    return false;
}

pid_t spawn(const std::vector<std::string>& argv) {
    std::vector<char*> args;
    for (const auto& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
    }
    args.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawnp(&pid, args[0], nullptr, nullptr, args.data(), environ) != 0) {
        return -1;
    }
    return pid;
}

int wait_for(pid_t pid) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Runs this one test again inside `unshare <flags>`, its output going to ours.
int run_inner(const std::vector<std::string>& unshare_flags) {
    const auto* info = ::testing::UnitTest::GetInstance()->current_test_info();
    std::vector<std::string> argv{"unshare"};
    argv.insert(argv.end(), unshare_flags.begin(), unshare_flags.end());
    argv.push_back(platform::executable_path().string());
    argv.push_back(std::string("--gtest_filter=") + info->test_suite_name() + "." + info->name());
    ::setenv(INNER_ENV, "1", 1);
    const pid_t pid = spawn(argv);
    ::unsetenv(INNER_ENV);
    return pid < 0 ? 127 : wait_for(pid);
}

std::string skip_reason(const std::vector<std::string>& programs) {
    if (::geteuid() != 0) {
        return "needs root to make its own namespace (CI runs as root)";
    }
    for (const auto& p : programs) {
        if (!on_path(p)) {
            return p + " is not installed";
        }
    }
    return {};
}

// --- firewall ----------------------------------------------------------------------

bool only_loopback_here() {
    struct if_nameindex* names = ::if_nameindex();
    if (!names) {
        return false;
    }
    int count = 0;
    bool lo = false;
    for (auto* n = names; n->if_index != 0; ++n) {
        ++count;
        lo = lo || std::strcmp(n->if_name, "lo") == 0;
    }
    ::if_freenameindex(names);
    return count == 1 && lo;
}

std::string command_output(const std::string& command) {
    std::string out;
    if (FILE* pipe = ::popen(command.c_str(), "r")) {
        char buffer[512];
        while (std::size_t n = std::fread(buffer, 1, sizeof buffer, pipe)) {
            out.append(buffer, n);
        }
        ::pclose(pipe);
    }
    return out;
}

int family_of(const std::string& address) { return address.find(':') == std::string::npos ? AF_INET : AF_INET6; }

sockaddr_storage make_address(const std::string& address, int port) {
    sockaddr_storage storage{};
    if (family_of(address) == AF_INET) {
        auto* in = reinterpret_cast<sockaddr_in*>(&storage);
        in->sin_family = AF_INET;
        in->sin_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET, address.c_str(), &in->sin_addr);
    } else {
        auto* in6 = reinterpret_cast<sockaddr_in6*>(&storage);
        in6->sin6_family = AF_INET6;
        in6->sin6_port = htons(static_cast<uint16_t>(port));
        ::inet_pton(AF_INET6, address.c_str(), &in6->sin6_addr);
    }
    return storage;
}

socklen_t length_of(const sockaddr_storage& s) {
    return s.ss_family == AF_INET ? sizeof(sockaddr_in) : sizeof(sockaddr_in6);
}

// A listening socket on `address`:0; gives the port.
int listen_on(const std::string& address, int& port) {
    const int fd = ::socket(family_of(address), SOCK_STREAM | SOCK_CLOEXEC, 0);
    auto local = make_address(address, 0);
    if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&local), length_of(local)) != 0 || ::listen(fd, 16) != 0) {
        return -1;
    }
    socklen_t len = sizeof local;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len);
    port = ntohs(local.ss_family == AF_INET ? reinterpret_cast<sockaddr_in*>(&local)->sin_port
                                            : reinterpret_cast<sockaddr_in6*>(&local)->sin6_port);
    return fd;
}

// True when a connection from `source` to `target`:port completes within the limit.
bool connects(const std::string& source, const std::string& target, int port) {
    const int fd = ::socket(family_of(target), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
    auto from = make_address(source, 0);
    auto to = make_address(target, port);
    bool ok = false;
    if (fd >= 0 && ::bind(fd, reinterpret_cast<sockaddr*>(&from), length_of(from)) == 0) {
        if (::connect(fd, reinterpret_cast<sockaddr*>(&to), length_of(to)) == 0) {
            ok = true;
        } else if (errno == EINPROGRESS) {
            pollfd p{fd, POLLOUT, 0};
            if (::poll(&p, 1, 1500) == 1) {
                int err = 0;
                socklen_t len = sizeof err;
                ::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len);
                ok = err == 0;
            }
        }
    }
    if (fd >= 0) {
        ::close(fd);
    }
    return ok;
}

TEST(RealNft, BlockedSourceCanNoLongerConnectWhileAnotherStillCan) {
    if (!is_inner()) {
        if (const auto why = skip_reason({"unshare", "nft", "ip"}); !why.empty()) {
            GTEST_SKIP() << "real nft test skipped: " << why;
        }
        EXPECT_EQ(run_inner({"--net"}), 0) << "the test inside the network namespace failed (output above)";
        return;
    }
    // Inside a fresh network namespace: nothing here is the host's.
    ASSERT_TRUE(only_loopback_here()) << "not in a fresh network namespace; refusing to touch this firewall";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    ASSERT_EQ(std::system("ip -6 addr add fd00:5a::2/128 dev lo nodad && ip -6 addr add fd00:5a::3/128 dev lo nodad"),
              0);
    // Another program's table, which ours must leave alone.
    ASSERT_EQ(std::system("nft add table inet other_program && nft add chain inet other_program input "
                          "'{ type filter hook input priority 0; policy accept; }' && "
                          "nft add rule inet other_program input tcp dport 9 drop"),
              0);
    const std::string other_before = command_output("nft list table inet other_program");

    struct Row {
        const char* name;
        std::string server, blocked, allowed;
    };
    const Row rows[] = {
        {"IPv4", "127.0.0.1", "127.0.0.2", "127.0.0.3"},
        {"IPv6", "::1", "fd00:5a::2", "fd00:5a::3"},
    };
    for (const auto& row : rows) {
        int port = 0;
        const int server = listen_on(row.server, port);
        ASSERT_GE(server, 0) << row.name;
        EXPECT_TRUE(connects(row.blocked, row.server, port)) << row.name << ": reachable before the block";
        ASSERT_TRUE(platform::block_source(row.blocked).ok) << row.name;
        EXPECT_FALSE(connects(row.blocked, row.server, port)) << row.name << ": blocked source still connects";
        EXPECT_TRUE(connects(row.allowed, row.server, port)) << row.name << ": other source is cut off too";
        ::close(server);
    }
    EXPECT_TRUE(platform::allow_decoy_port(2222).ok);

    const std::string ours = command_output("nft list table inet honeypot_vantrel");
    EXPECT_NE(ours.find("127.0.0.2"), std::string::npos) << ours;
    EXPECT_NE(ours.find("fd00:5a::2"), std::string::npos) << ours;
    EXPECT_NE(ours.find("2222"), std::string::npos) << ours;
    EXPECT_EQ(command_output("nft list table inet other_program"), other_before);

    // After an outside flush of the whole ruleset the next block makes the table again.
    ASSERT_EQ(std::system("nft flush ruleset"), 0);
    ASSERT_TRUE(platform::block_source("127.0.0.4").ok);
    EXPECT_NE(command_output("nft list set inet honeypot_vantrel blocked_v4").find("127.0.0.4"), std::string::npos);
}

// --- stopping other instances --------------------------------------------------------

bool running(pid_t pid) {
    int status = 0;
    return ::waitpid(pid, &status, WNOHANG) == 0;
}

// In a fresh network namespace with loopback up and two more IPv6 addresses; refuses to
// run anywhere else.
void enter_fresh_firewall() {
    ASSERT_TRUE(only_loopback_here()) << "not in a fresh network namespace; refusing to touch this firewall";
    ASSERT_EQ(std::system("ip link set lo up"), 0);
    platform::forget_firewall_table();
}

TEST(RealNft, ExpiringBlockLiftsItselfAndUnblockLiftsAtOnce) {
    if (!is_inner()) {
        if (const auto why = skip_reason({"unshare", "nft", "ip"}); !why.empty()) {
            GTEST_SKIP() << "real nft test skipped: " << why;
        }
        EXPECT_EQ(run_inner({"--net"}), 0) << "the test inside the network namespace failed (output above)";
        return;
    }
    enter_fresh_firewall();
    int port = 0;
    const int server = listen_on("127.0.0.1", port);
    ASSERT_GE(server, 0);

    const auto now = std::chrono::system_clock::now();
    ASSERT_TRUE(platform::block_source_until("127.0.0.2", now + std::chrono::seconds(2), now).ok);
    ASSERT_TRUE(platform::block_source("127.0.0.3").ok);
    EXPECT_FALSE(connects("127.0.0.2", "127.0.0.1", port)) << "an expiring block holds until its time";
    EXPECT_FALSE(connects("127.0.0.3", "127.0.0.1", port));
    std::this_thread::sleep_for(std::chrono::milliseconds(2600));
    EXPECT_TRUE(connects("127.0.0.2", "127.0.0.1", port)) << "the element outlived its timeout";
    EXPECT_FALSE(connects("127.0.0.3", "127.0.0.1", port)) << "a permanent block lifted itself";

    ASSERT_TRUE(platform::unblock_source("127.0.0.3").ok);
    EXPECT_TRUE(connects("127.0.0.3", "127.0.0.1", port)) << "unblock left the address blocked";
    EXPECT_TRUE(platform::unblock_source("127.0.0.3").ok) << "an address no longer blocked is no failure";
    ::close(server);
}

TEST(RealNft, RestoreAfterTheRulesetWasFlushedAndUnblockAll) {
    if (!is_inner()) {
        if (const auto why = skip_reason({"unshare", "nft", "ip"}); !why.empty()) {
            GTEST_SKIP() << "real nft test skipped: " << why;
        }
        EXPECT_EQ(run_inner({"--net"}), 0) << "the test inside the network namespace failed (output above)";
        return;
    }
    enter_fresh_firewall();
    ASSERT_EQ(std::system("ip -6 addr add fd00:5b::2/128 dev lo nodad"), 0);
    // A table of an older copy, its sets without the timeout flag, as it lives until reboot.
    ASSERT_EQ(std::system("nft add table inet honeypot_vantrel && "
                          "nft add set inet honeypot_vantrel blocked_v4 '{ type ipv4_addr; }' && "
                          "nft add set inet honeypot_vantrel blocked_v6 '{ type ipv6_addr; }'"),
              0);
    int port = 0, port6 = 0;
    const int server = listen_on("127.0.0.1", port);
    const int server6 = listen_on("::1", port6);
    ASSERT_GE(server, 0);
    ASSERT_GE(server6, 0);

    const auto now = std::chrono::system_clock::now();
    const std::vector<platform::RestoreItem> items{{"127.0.0.2", std::nullopt},
                                                   {"127.0.0.4", now + std::chrono::minutes(5)},
                                                   {"127.0.0.5", now - std::chrono::minutes(5)},
                                                   {"fd00:5b::2", std::nullopt}};
    ASSERT_TRUE(platform::restore_blocks(items, now).ok);
    EXPECT_FALSE(connects("127.0.0.2", "127.0.0.1", port));
    EXPECT_FALSE(connects("127.0.0.4", "127.0.0.1", port));
    EXPECT_TRUE(connects("127.0.0.5", "127.0.0.1", port)) << "an expired entry was restored";
    EXPECT_FALSE(connects("fd00:5b::2", "::1", port6));

    // A reboot, as far as nftables knows: everything gone. The restore puts it back.
    ASSERT_EQ(std::system("nft flush ruleset"), 0);
    platform::forget_firewall_table();
    EXPECT_TRUE(connects("127.0.0.2", "127.0.0.1", port));
    ASSERT_TRUE(platform::restore_blocks(items, now).ok);
    EXPECT_FALSE(connects("127.0.0.2", "127.0.0.1", port));
    const std::string listed = command_output("nft list set inet honeypot_vantrel blocked_v4");
    EXPECT_NE(listed.find("127.0.0.4 timeout"), std::string::npos) << listed;

    ASSERT_TRUE(platform::unblock_all_sources().ok);
    EXPECT_TRUE(connects("127.0.0.2", "127.0.0.1", port));
    EXPECT_TRUE(connects("127.0.0.4", "127.0.0.1", port));
    EXPECT_TRUE(connects("fd00:5b::2", "::1", port6));
    ::close(server);
    ::close(server6);
}

// The ports the scan source handed over, to wait on from the test's thread.
class SeenPorts {
public:
    platform::ScanSource::Sink sink() {
        return [this](platform::ScanPacket packet) {
            std::lock_guard lock(mutex);
            ports.push_back(packet.port);
        };
    }
    // Knocks on `port` of 127.0.0.1 (nothing listens there) and waits up to 3 s for the
    // source to hand it over.
    bool knock_seen(int port) {
        (void)connects("127.0.0.1", "127.0.0.1", port);
        for (int i = 0; i < 150; ++i) {
            {
                std::lock_guard lock(mutex);
                if (std::find(ports.begin(), ports.end(), port) != ports.end())
                    return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return false;
    }

private:
    std::mutex mutex;
    std::vector<int> ports;
};

bool scan_chain_present() {
    return std::system("nft list chain inet honeypot_vantrel scan_watch >/dev/null 2>&1") == 0;
}

// Every way the firewall code sets our table up again keeps the scan chain in it while the
// sensor is on, and leaves it out once the sensor is off.
TEST(RealNft, ScanChainSurvivesEveryRebuildOfTheTable) {
    if (!is_inner()) {
        if (const auto why = skip_reason({"unshare", "nft", "ip"}); !why.empty()) {
            GTEST_SKIP() << "real nft test skipped: " << why;
        }
        EXPECT_EQ(run_inner({"--net"}), 0) << "the test inside the network namespace failed (output above)";
        return;
    }
    enter_fresh_firewall();
    SeenPorts seen;
    std::string error;
    auto source = platform::start_scan_source({}, seen.sink(), error);
    if (!source) {
        GTEST_SKIP() << "the scan source could not start: " << error;
    }
    int server_port = 0;
    const int server = listen_on("127.0.0.1", server_port);
    ASSERT_GE(server, 0);
    ASSERT_TRUE(seen.knock_seen(1001));
    ASSERT_TRUE(platform::block_source("127.0.0.9").ok);
    const auto now = std::chrono::system_clock::now();
    const std::vector<platform::RestoreItem> items{{"127.0.0.9", std::nullopt}};

    struct Rebuild {
        const char* name;
        const char* outside; // what happened to the ruleset behind our back
        std::function<Status()> firewall_call;
        const char* blocked_after; // the address the call leaves blocked
    };
    const Rebuild rebuilds[] = {
        {"a block finds the table gone", "nft flush ruleset", [] { return platform::block_source("127.0.0.10"); },
         "127.0.0.10"},
        {"the drop rules are put back", "nft flush ruleset", [&] { return platform::put_back_blocks(items, now); },
         "127.0.0.9"},
        {"a restore at start meets an older copy's table",
         "nft flush ruleset && nft add table inet honeypot_vantrel && "
         "nft add set inet honeypot_vantrel blocked_v4 '{ type ipv4_addr; }'",
         [&] {
             platform::forget_firewall_table();
             return platform::restore_blocks(items, now);
         },
         "127.0.0.9"},
    };
    int port = 1002;
    for (const auto& rebuild : rebuilds) {
        SCOPED_TRACE(rebuild.name);
        ASSERT_EQ(std::system(rebuild.outside), 0);
        ASSERT_FALSE(scan_chain_present());
        ASSERT_TRUE(rebuild.firewall_call().ok);
        EXPECT_TRUE(scan_chain_present());
        EXPECT_TRUE(seen.knock_seen(port++)) << "a scan went unseen after the table was made anew";
        EXPECT_FALSE(connects(rebuild.blocked_after, "127.0.0.1", server_port)) << "the rebuild lost its block";
    }

    // The chain alone lost: the listing tells the blocker to put our table back.
    ASSERT_EQ(std::system("nft delete chain inet honeypot_vantrel scan_watch"), 0);
    auto listed = platform::list_blocked_sources();
    ASSERT_TRUE(listed.ok());
    EXPECT_FALSE(listed.value->complete);
    ASSERT_TRUE(platform::put_back_blocks({}, now).ok);
    EXPECT_TRUE(scan_chain_present());
    listed = platform::list_blocked_sources();
    ASSERT_TRUE(listed.ok());
    EXPECT_TRUE(listed.value->complete);

    source.reset();
    EXPECT_FALSE(scan_chain_present());
    ASSERT_EQ(std::system("nft flush ruleset"), 0);
    ASSERT_TRUE(platform::put_back_blocks(items, now).ok);
    EXPECT_FALSE(scan_chain_present()) << "the chain outlived the sensor";
    ::close(server);
}

// Reaps `pid` within a few seconds; true when SIGKILL ended it.
bool killed(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        int status = 0;
        const pid_t done = ::waitpid(pid, &status, WNOHANG);
        if (done == pid) {
            return WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
    return false;
}

// The pid (in our namespace) of a process whose executable is `exe`, waiting up to 3 s.
pid_t pid_running(const std::filesystem::path& exe) {
    for (int i = 0; i < 300; ++i) {
        for (const auto& entry : std::filesystem::directory_iterator("/proc")) {
            const auto name = entry.path().filename().string();
            if (name.find_first_not_of("0123456789") != std::string::npos) {
                continue;
            }
            std::error_code ec;
            if (std::filesystem::read_symlink(entry.path() / "exe", ec) == exe) {
                return static_cast<pid_t>(std::stol(name));
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return -1;
}

// Alive (not ended, not a zombie) by /proc, for a process that is not our child.
bool running_in_proc(pid_t pid) {
    std::this_thread::sleep_for(std::chrono::milliseconds(200)); // a SIGKILL takes effect at once
    FILE* stat = std::fopen(("/proc/" + std::to_string(pid) + "/stat").c_str(), "r");
    if (!stat) {
        return false;
    }
    char state = '?';
    [[maybe_unused]] int n = std::fscanf(stat, "%*d %*s %c", &state);
    std::fclose(stat);
    return state != 'Z' && state != 'X';
}

TEST(StopOtherInstances, KillsOnlyProcessesWithOurNames) {
    if (!is_inner()) {
        if (const auto why = skip_reason({"unshare"}); !why.empty()) {
            GTEST_SKIP() << "stop test skipped: " << why;
        }
        EXPECT_EQ(run_inner({"--pid", "--fork", "--mount-proc"}), 0)
            << "the test inside the pid namespace failed (output above)";
        return;
    }
    // Only as the first process of a fresh pid namespace: a kill by name must never reach
    // a process outside this test.
    ASSERT_EQ(::getpid(), 1) << "not in a fresh pid namespace; refusing to kill by name";

    char pattern[] = "/tmp/vantrel-stop-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern), nullptr);
    const std::filesystem::path dir = pattern;

    struct Row {
        const char* name;
        bool stopped;
    };
    const Row rows[] = {
        {"HoneypotQuellor", true},
        {"HoneypotVantrel", true},
        {"HoneypotVantrelHostW", true},  // longer than the kernel's 15-byte short name
        {"HoneypotVantrelTool", false},  // same 15-byte short name as ours, another program
        {"sleep-bystander", false},
    };
    // A copy of ours inside a pid namespace of its own (a container on this machine): it
    // shows in our /proc, yet it is not one of our other copies.
    const auto nested_dir = dir / "container";
    std::filesystem::create_directory(nested_dir);
    const auto nested = nested_dir / "HoneypotVantrel";
    std::filesystem::copy_file("/bin/sleep", nested);
    std::filesystem::permissions(nested, std::filesystem::perms::owner_all);
    const pid_t nested_unshare = spawn({"unshare", "--pid", "--fork", nested.string(), "30"});
    ASSERT_GT(nested_unshare, 0);

    std::vector<pid_t> pids;
    for (const auto& row : rows) {
        const auto copy = dir / row.name;
        std::filesystem::copy_file("/bin/sleep", copy);
        std::filesystem::permissions(copy, std::filesystem::perms::owner_all);
        const pid_t pid = spawn({copy.string(), "30"});
        ASSERT_GT(pid, 0) << row.name;
        pids.push_back(pid);
    }
    // Each copy has exec'd once its /proc entry names its own executable.
    for (const pid_t pid : pids) {
        for (int i = 0; i < 100; ++i) {
            std::error_code ec;
            const auto exe = std::filesystem::read_symlink("/proc/" + std::to_string(pid) + "/exe", ec);
            if (!ec && exe.parent_path() == dir) {
                break;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    }

    const pid_t nested_pid = pid_running(nested);
    ASSERT_GT(nested_pid, 0) << "the copy in the nested pid namespace did not start";

    EXPECT_TRUE(platform::stop_other_instances().ok);

    EXPECT_TRUE(running_in_proc(nested_pid)) << "the copy in another pid namespace was stopped";
    ::kill(nested_pid, SIGKILL);
    wait_for(nested_unshare);

    for (std::size_t i = 0; i < pids.size(); ++i) {
        if (rows[i].stopped) {
            EXPECT_TRUE(killed(pids[i])) << rows[i].name << " was not stopped";
        } else {
            EXPECT_TRUE(running(pids[i])) << rows[i].name << " was stopped";
            ::kill(pids[i], SIGKILL);
            wait_for(pids[i]);
        }
    }
    std::filesystem::remove_all(dir);
}

} // namespace
} // namespace vantrel
