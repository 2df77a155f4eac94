// The interactive SSH and Telnet decoys against the real clients of those protocols
// (OpenSSH's ssh driven by sshpass, ssh-keyscan, hydra, telnet on a pty), all on loopback
// inside a network namespace of this process's own.
#include "decoys/listener_manager.h"

#include "decoys/decoy_test_util.h"
#include "decoys/protocols/ssh/ssh_decoy.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cctype>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::ordered_json;

// Computed once during static initialization, before any test runs. SetUp only uses it to word its
// skip message: empty means the namespace was entered, otherwise it holds the problem text.
const std::string netns_problem = test::enter_private_netns();

// When the pipe cannot be made, run returns this with status still -1, so a run that never started
// looks like a killed one.
struct Ran {
    int status = -1;    // exit code, or -1 when killed or not started
    std::string output; // stdout and stderr
};

// Runs `argv` with its output collected, killed (by its own pid) after `limit`.
Ran run(const std::vector<std::string>& argv, std::chrono::seconds limit = 30s) {
    // The child gets the pipe's write end as both stdout and stderr and /dev/null as stdin, so a
    // tool that asks for input reads end-of-file instead of waiting. If exec fails it exits with
    // 127.
    Ran result;
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return result;
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(out[1], 1);
        ::dup2(out[1], 2);
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(out[1]);
    // The deadline is fixed once, so the limit bounds the whole run, not each read. Each poll
    // waits only for what remains: with a 30s limit and 12s spent, poll gets 18000 ms.
    const auto end = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    for (;;) {
        pollfd p{out[0], POLLIN, 0};
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left <= 0ms) {
            ::kill(pid, SIGKILL);
            break;
        }
        // A poll timeout or interruption loops back to the deadline check, which kills the child
        // once the time is used up.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        const ssize_t n = ::read(out[0], buf, sizeof buf);
        // A read of zero means every holder of the write end has closed it. The parent closed its
        // own copy above, so this normally means the child and anything it spawned have exited.
        if (n <= 0)
            break;
        result.output.append(buf, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    // The child is reaped even after SIGKILL. A child ended by a signal reports -1, the same as a
    // timeout.
    int status = 0;
    ::waitpid(pid, &status, 0);
    result.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return result;
}

// Relies on the shell's command -v, which exits 0 only when the program resolves on PATH.
bool have(const char* program) {
    return run({"sh", "-c", std::string("command -v ") + program}).status == 0;
}

// Parses into ordered_json, so key order is kept and tests can compare member names in sequence.
std::vector<Json> events() {
    std::vector<Json> all;
    for (const auto& line : test::log_lines()) {
        // Each raw log line must be printable ASCII, so non-ASCII input such as the é in the
        // passwords has to appear in escaped form.
        EXPECT_TRUE(std::all_of(line.begin(), line.end(), [](char c) { return c >= 0x20 && c < 0x7f; })) << line;
        all.push_back(Json::parse(line));
    }
    return all;
}

// Waits until `count` lines are in the log.
std::vector<Json> wait_events(std::size_t count, std::chrono::seconds limit = 15s) {
    (void)test::wait_for_lines(count, limit);
    // The wait's own result is ignored; callers check the count of what comes back.
    return events();
}

// A throwaway known_hosts with no strict checking lets ssh accept the decoy's host key without
// storing or refusing it. ConnectTimeout bounds a connect that would hang.
const std::vector<std::string> SSH_OPTIONS = {"-o", "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null",
                                              "-o", "LogLevel=ERROR",           "-o", "ConnectTimeout=5"};

class RealClients : public ::testing::Test {
protected:
    // Skips rather than fails when a client tool is missing or a port cannot be bound, since ports
    // 22 and 23 need the private namespace.
    void SetUp() override {
        for (const char* tool : {"ssh", "sshpass", "ssh-keyscan", "ssh-keygen", "hydra", "telnet"}) {
            if (!have(tool))
                GTEST_SKIP() << tool << " is missing (scripts/bootstrap installs it)";
        }
        // The manager must exist before listen_port, and every test starts with all three ports
        // listening.
        start();
        for (const int port : {22, 2222, 23}) {
            if (!manager->listen_port(port).ok)
                GTEST_SKIP() << "cannot listen on port " << port << "; "
                             << (netns_problem.empty() ? "in a private network namespace" : netns_problem);
        }
    }

    // Builds a fresh manager from the current caps. A test that changes caps must reset the old
    // manager and call this again.
    void start() {
        DecoyOptions options;
        options.mode = decoys::DecoyMode::interactive;
        options.limits.overall = 20s;
        options.limits.idle = 5s;
        options.caps = caps;
        manager = std::make_unique<HoneypotListenerManager>(options);
    }

    // Argument order is ssh, -p port, the shared options, the extra options, the destination, then
    // the remote command id.
    std::vector<std::string> ssh(const std::string& destination, int port, std::vector<std::string> extra) {
        std::vector<std::string> argv = {"ssh", "-p", std::to_string(port)};
        argv.insert(argv.end(), SSH_OPTIONS.begin(), SSH_OPTIONS.end());
        argv.insert(argv.end(), extra.begin(), extra.end());
        argv.push_back(destination);
        argv.push_back("id");
        return argv;
    }

    // The host key test expects the decoy's key files under this directory.
    test::TempAppDir app_dir{"vantrel-ssh-"};
    decoys::DecoyCaps caps;
    // Reset destroys the manager to simulate a restart, or to free the ports before start is
    // called with new caps.
    std::unique_ptr<HoneypotListenerManager> manager;
};

// The password attempt goes to port 2222 and the key offers to port 22, so the two log lines can
// be told apart by target_port.
TEST_F(RealClients, OpenSshPasswordAndKeysAreRecordedAndDenied) {
    auto with_password = ssh("alice@127.0.0.1", 2222,
                             {"-o", "PreferredAuthentications=password", "-o", "PubkeyAuthentication=no", "-o",
                              "NumberOfPasswordPrompts=1"});
    // sshpass is put in front of ssh to answer the password prompt. The password ends in a UTF-8 é
    // to check how non-ASCII input is recorded.
    with_password.insert(with_password.begin(), {"sshpass", "-p", "hunter2 \xC3\xA9"});
    const Ran denied = run(with_password);
    EXPECT_NE(denied.status, 0) << denied.output;

    // Seven keys offered: six are recorded, then the decoy ends the connection as OpenSSH does.
    const auto keys = app_dir.path() / "keys";
    std::filesystem::create_directories(keys);
    std::vector<std::string> offer = {
        "-o", "PreferredAuthentications=publickey", "-o", "IdentitiesOnly=yes", "-o", "BatchMode=yes"};
    std::vector<std::string> fingerprints;
    // For each key, ssh-keygen -l prints a line like "256 SHA256:xyz comment (ED25519)". The code
    // takes up to 50 characters from "SHA256:", then cuts at the first space, leaving
    // "SHA256:xyz".
    for (int i = 0; i < 7; ++i) {
        const std::string file = (keys / ("id" + std::to_string(i))).string();
        ASSERT_EQ(run({"ssh-keygen", "-q", "-t", "ed25519", "-N", "", "-f", file}).status, 0);
        const Ran fp = run({"ssh-keygen", "-l", "-E", "sha256", "-f", file + ".pub"});
        fingerprints.push_back(fp.output.substr(fp.output.find("SHA256:"), 50));
        fingerprints.back() = fingerprints.back().substr(0, fingerprints.back().find(' '));
        // With IdentitiesOnly, only these files are offered, in this order. That lets logins be
        // matched to fingerprints by index.
        offer.insert(offer.end(), {"-i", file});
    }
    const Ran too_many = run(ssh("bob@127.0.0.1", 22, offer));
    EXPECT_NE(too_many.status, 0);
    // This is the message ssh prints when a server drops it for too many failed authentications.
    EXPECT_NE(too_many.output.find("Too many authentication failures"), std::string::npos) << too_many.output;

    // The client's own lists, as its KEXINIT carries them (HASSH).
    std::map<std::string, std::string> configured;
    // ssh -G prints the effective configuration as "key value" lines. The value starts
    // key.size()+2 past the newline and runs to the next newline: for "\nmacs a,b\n" found at 0,
    // that is "a,b", starting at offset 6.
    for (const std::string key : {"kexalgorithms", "ciphers", "macs"}) {
        const std::string text = run({"ssh", "-G", "127.0.0.1"}).output;
        const auto at = text.find("\n" + key + " ");
        ASSERT_NE(at, std::string::npos) << text;
        configured[key] = text.substr(at + key.size() + 2, text.find('\n', at + 1) - at - key.size() - 2);
    }
    // Two lines are expected, one per connection.
    const auto all = wait_events(2);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& event : all) {
        std::vector<std::string> names;
        for (auto it = event.begin(); it != event.end(); ++it)
            names.push_back(it.key());
        // Member names are compared in order, which depends on ordered_json keeping insertion
        // order.
        EXPECT_EQ(names, (std::vector<std::string>{"timestamp", "src_ip", "target_port", "payload", "protocol",
                                                   "client", "logins", "hassh", "hassh_algorithms"}));
        const std::string hassh = event.value("hassh", "");
        // The HASSH value is checked as exactly 32 lowercase hex digits.
        EXPECT_EQ(hassh.size(), 32u);
        EXPECT_EQ(hassh.find_first_not_of("0123456789abcdef"), std::string::npos) << hassh;
        const std::string algorithms = event.value("hassh_algorithms", "");
        // The algorithm string must start with the key exchange list, and carry the cipher and MAC
        // lists between semicolons.
        EXPECT_TRUE(algorithms.starts_with(configured["kexalgorithms"])) << algorithms;
        EXPECT_NE(algorithms.find(";" + configured["ciphers"] + ";" + configured["macs"] + ";"), std::string::npos)
            << algorithms;
        EXPECT_EQ(event["protocol"], "ssh");
        EXPECT_TRUE(event["client"].get<std::string>().starts_with("SSH-2.0-OpenSSH_")) << event.dump();
        EXPECT_EQ(event["src_ip"], "127.0.0.1");
    }
    // Log order is not fixed, so the two events are told apart by target port.
    const Json& password = all[0]["target_port"] == 2222 ? all[0] : all[1];
    const Json& key = all[0]["target_port"] == 2222 ? all[1] : all[0];
    EXPECT_EQ(password["logins"], Json::parse(R"([{"user": "alice", "password": "hunter2 \u00e9"}])"));
    // The logins go first in the transcript, ahead of the client's version.
    EXPECT_EQ(password["payload"], "login alice / hunter2 \xC3\xA9 | " + password["client"].get<std::string>());
    // Exactly SSH_MAX_ATTEMPTS keys are recorded. Each is stored as its type plus fingerprint, in
    // the order ssh offered them.
    ASSERT_EQ(key["logins"].size(), static_cast<std::size_t>(decoys::SSH_MAX_ATTEMPTS)) << key.dump();
    for (int i = 0; i < decoys::SSH_MAX_ATTEMPTS; ++i) {
        EXPECT_EQ(key["logins"][i]["user"], "bob");
        EXPECT_EQ(key["logins"][i]["key"], "ssh-ed25519 " + fingerprints[i]);
    }
}

TEST_F(RealClients, HostKeyIsMadeOnceAndSurvivesARestart) {
    // Gathers ssh-keyscan output into a set of lines, so the comparison after the restart ignores
    // order.
    const auto scan = [] {
        const Ran r = run({"ssh-keyscan", "-p", "2222", "-t", "ed25519,rsa", "127.0.0.1"}, 20s);
        std::set<std::string> lines;
        std::size_t at = 0;
        // A last line with no trailing newline is still taken, because find returns npos and
        // substr runs to the end.
        while (at < r.output.size()) {
            const std::size_t end = r.output.find('\n', at);
            lines.insert(r.output.substr(at, end - at));
            at = end == std::string::npos ? r.output.size() : end + 1;
        }
        return lines;
    };
    const auto before = scan();
    // ssh-keyscan prints the server's banner as a comment line.
    EXPECT_TRUE(before.contains("# 127.0.0.1:2222 SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5"))
        << testing::PrintToString(before);
    const auto has_type = [](const std::set<std::string>& lines, const std::string& type) {
        return std::any_of(lines.begin(), lines.end(),
                           [&](const std::string& l) { return l.starts_with("[127.0.0.1]:2222 " + type + " "); });
    };
    EXPECT_TRUE(has_type(before, "ssh-ed25519"));
    EXPECT_TRUE(has_type(before, "ssh-rsa"));
    for (const char* name : {decoys::SSH_ED25519_KEY_FILE, decoys::SSH_RSA_KEY_FILE}) {
        struct stat st {};
        // Each generated key file must exist and be readable and writable by its owner only.
        ASSERT_EQ(::stat((app_dir.path() / name).c_str(), &st), 0) << name;
        EXPECT_EQ(st.st_mode & 0777, 0600u) << name;
    }
    // The first field of ssh-keygen -l is the key size in bits, so an RSA key of 3072 bits starts
    // with "3072 ".
    EXPECT_EQ(run({"ssh-keygen", "-l", "-f", (app_dir.path() / decoys::SSH_RSA_KEY_FILE).string()}).output.substr(0, 5),
              "3072 ");

    // The old manager is destroyed before the new one binds port 2222 on the same app directory.
    // An identical scan shows the keys were loaded, not made again.
    manager.reset();
    start();
    ASSERT_TRUE(manager->listen_port(2222).ok);
    EXPECT_EQ(scan(), before);
}

TEST_F(RealClients, HydraEveryPairOneLinePerConnection) {
    const auto users = app_dir.path() / "users.txt";
    const auto passwords = app_dir.path() / "passwords.txt";
    test::write_file(users, "root\nadmin\noracle\n");
    test::write_file(passwords, "123456\npassword\ntoor\n");
    std::set<std::string> all_pairs;
    // There are nine user/password pairs, the full cross product of both lists.
    for (const char* user : {"root", "admin", "oracle"}) {
        for (const char* password : {"123456", "password", "toor"})
            all_pairs.insert(std::string(user) + "/" + password);
    }
    std::map<std::string, Ran> ran;
    for (const auto& [service, port] : std::vector<std::pair<std::string, int>>{{"ssh", 22}, {"telnet", 23}}) {
        // One task for telnet, so its debug dump is one stream of connections.
        ran[service] = run({"hydra", "-d", "-I", "-t", service == "ssh" ? "3" : "1", "-L", users.string(), "-P",
                            passwords.string(), "-s", std::to_string(port), "127.0.0.1", service},
                           90s);
        // Hydra's summary must report no valid password, since the decoys deny every login.
        EXPECT_NE(ran[service].output.find("0 valid password found"), std::string::npos) << ran[service].output;
    }
    manager->stop();                                                      // every open connection is recorded now
    std::map<std::string, std::vector<std::multiset<std::string>>> lines; // protocol -> pairs of each line
    std::string dump;
    // Each log line is one connection. Its logins become a multiset of "user/password" strings
    // under its protocol.
    for (const auto& event : events()) {
        ASSERT_TRUE(event.contains("protocol")) << event.dump();
        dump += event.dump() + "\n";
        auto& pairs = lines[event["protocol"]].emplace_back();
        for (const auto& login : event["logins"])
            pairs.insert(login["user"].get<std::string>() + "/" + login["password"].get<std::string>());
    }

    // SSH: hydra's libssh client; every one of the nine pairs is in the log.
    std::multiset<std::string> ssh_pairs;
    // SSH lines are merged, because how hydra's tasks spread pairs over connections is not
    // checked.
    for (const auto& pairs : lines["ssh"])
        ssh_pairs.insert(pairs.begin(), pairs.end());
    for (const auto& pair : all_pairs)
        EXPECT_TRUE(ssh_pairs.contains(pair)) << pair << "\n" << dump;

    // Telnet: one line per connection hydra made. Hydra's telnet module books pairs it never
    // sends once a server closes after its last attempt, so its count of tries is not what
    // went out (the last user is sometimes never sent at all); what it did send is there,
    // pair by pair, from its lists.
    const std::string& said = ran["telnet"].output;
    std::size_t connects = 0;
    // Each DEBUG_CONNECT_OK in hydra's debug output counts as one connection. Searching again from
    // at+1 moves past the match just found.
    for (std::size_t at = said.find("DEBUG_CONNECT_OK"); at != std::string::npos;
         at = said.find("DEBUG_CONNECT_OK", at + 1))
        ++connects;
    EXPECT_EQ(lines["telnet"].size(), connects) << dump;
    std::set<std::string> telnet_pairs, telnet_users;
    for (const auto& pairs : lines["telnet"]) {
        // No telnet connection may carry more than three pairs.
        EXPECT_LE(pairs.size(), 3u) << dump;
        for (const auto& pair : pairs) {
            EXPECT_TRUE(all_pairs.contains(pair)) << pair << "\n" << dump;
            telnet_pairs.insert(pair);
            telnet_users.insert(pair.substr(0, pair.find('/')));
        }
    }
    // At least four distinct pairs must arrive, including both root and admin.
    EXPECT_TRUE(telnet_users.contains("root") && telnet_users.contains("admin")) << dump;
    EXPECT_GE(telnet_pairs.size(), 4u) << dump;
}

TEST_F(RealClients, TelnetClientOnAPty) {
    int master = -1;
    // forkpty gives telnet a terminal of its own, so it runs interactively. TERM is set so the
    // terminal type it reports is known.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    ASSERT_GE(pid, 0);
    if (pid == 0) {
        ::setenv("TERM", "xterm", 1);
        ::execlp("telnet", "telnet", "127.0.0.1", "23", static_cast<char*>(nullptr));
        ::_exit(127);
    }
    std::string screen;
    // Reads the pty in 100 ms polls, for at most 10 seconds, until the text appears. It reports
    // whether the text is in the screen, even after end-of-file.
    const auto wait_for = [&](const std::string& text) {
        const auto end = std::chrono::steady_clock::now() + 10s;
        while (screen.find(text) == std::string::npos && std::chrono::steady_clock::now() < end) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) == 1) {
                char buf[512];
                const ssize_t n = ::read(master, buf, sizeof buf);
                if (n <= 0)
                    break;
                screen.append(buf, static_cast<std::size_t>(n));
            }
        }
        return screen.find(text) != std::string::npos;
    };
    // Each byte is sent with its own write and a 5 ms pause between them.
    const auto type = [&](const std::string& keys) {
        for (const char c : keys) { // a keystroke at a time, as a person types
            ASSERT_EQ(::write(master, &c, 1), 1);
            std::this_thread::sleep_for(5ms);
        }
    };
    EXPECT_TRUE(wait_for("login: ")) << screen;
    type("administrator\r");
    EXPECT_TRUE(wait_for("Password: ")) << screen;
    // The screen length at the password prompt marks where the echo check for the password starts.
    const std::size_t after_prompt = screen.size();
    type("s3cr\xC3\xA9t!\r");
    EXPECT_TRUE(wait_for("Login incorrect")) << screen;
    // The password must not be echoed back, but the user name must be.
    EXPECT_EQ(screen.find("s3cr", after_prompt), std::string::npos) << "the password was echoed: " << screen;
    EXPECT_NE(screen.find("administrator"), std::string::npos) << "the user name was not echoed: " << screen;
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
    ::close(master);

    const auto all = wait_events(1);
    ASSERT_EQ(all.size(), 1u);
    const Json& event = all[0];
    EXPECT_EQ(event["protocol"], "telnet");
    EXPECT_EQ(event["logins"], Json::parse(R"([{"user": "administrator", "password": "s3cr\u00e9t!"}])"));
    EXPECT_EQ(event["payload"], "login administrator / s3cr\xC3\xA9t!");
    // TERM was set to xterm, and the event records the terminal type in upper case.
    EXPECT_EQ(event.value("terminal", ""), "XTERM");
    const std::string line = test::log_lines().at(0);
    // The raw log line must not contain the escaped code point U+00FF.
    EXPECT_EQ(line.find("\\u00ff"), std::string::npos) << line;
}

// Key exchanges under way are capped per address and in all; a connection past a cap gets the
// banner-mode treatment (the SSH banner, one read, a four-member line), and the place of a
// session that ended is taken again.
TEST_F(RealClients, KeyExchangesPastTheirCapAreServedAsInBannerMode) {
    // The old manager must go before the new one can bind port 22 with the new caps.
    manager.reset();
    // In the trace below, the first number works as the per-address key exchange cap and the
    // second as the overall one.
    caps.ssh_key_exchanges = {1, 2};
    caps.ssh_sessions = {2, 3};
    start();
    ASSERT_TRUE(manager->listen_port(22).ok);
    const std::string banner = "SSH-2.0-OpenSSH_8.2p1 Ubuntu-4ubuntu0.5\r\n";

    // A full scan needs a real key exchange, so one place is in use until its session is recorded.
    const Ran scanned = run({"ssh-keyscan", "-T", "5", "-t", "ed25519", "-p", "22", "127.0.0.1"});
    EXPECT_NE(scanned.output.find("ssh-ed25519 "), std::string::npos) << scanned.output;
    // The scan's places are given back when its session is recorded; a slow build may still
    // hold them when the scanner has already gone.
    ASSERT_EQ(wait_events(1).size(), 1u);

    const auto banner_mode = [&](const std::string& source) {
        // Sends a probe version from the given source and keeps its side open. Banner mode must
        // send the banner alone and close in under a second.
        const auto exchange = test::talk(22, "SSH-2.0-probe\r\n", test::PeerMode::keep_open, source);
        EXPECT_EQ(exchange.received, banner) << source;
        EXPECT_LT(exchange.open_for.count(), 1.0) << source << ": closed after its one read";
    };
    // Stalled right after the versions: a key exchange under way each.
    const int stalled_a = test::connect_from("127.0.0.2", 22);
    const int stalled_b = test::connect_from("127.0.0.4", 22);
    ASSERT_GE(stalled_a, 0);
    ASSERT_GE(stalled_b, 0);
    // Each stalled connection gets the banner and then sends nothing, holding one key exchange
    // place. That fills the overall cap of two.
    EXPECT_EQ(test::read_some(stalled_a), banner);
    EXPECT_EQ(test::read_some(stalled_b), banner);
    banner_mode("127.0.0.2"); // per address
    banner_mode("127.0.0.5"); // in all
    ::close(stalled_a);
    ::close(stalled_b);
    (void)wait_events(5);
    // Both places are free again: a client from a new address gets the real server.
    const Ran again = run({"ssh-keyscan", "-T", "5", "-t", "ed25519", "-p", "22", "127.0.0.1"});
    // The second scan succeeds only if both places were given back when the stalled connections
    // closed.
    EXPECT_NE(again.output.find("ssh-ed25519 "), std::string::npos) << again.output;
    // Stopping the manager ensures every connection has been recorded before the log is read.
    manager->stop();

    std::map<std::string, std::vector<Json>> by_source;
    for (const auto& event : events())
        by_source[event["src_ip"]].push_back(event);
    // A banner-mode line has just these four members and no SSH fields.
    const std::vector<std::string> plain = {"timestamp", "src_ip", "target_port", "payload"};
    const auto members = [](const Json& event) {
        std::vector<std::string> names;
        for (auto it = event.begin(); it != event.end(); ++it)
            names.push_back(it.key());
        return names;
    };
    ASSERT_EQ(by_source["127.0.0.5"].size(), 1u);
    EXPECT_EQ(members(by_source["127.0.0.5"][0]), plain);
    EXPECT_EQ(by_source["127.0.0.5"][0]["payload"], "SSH-2.0-probe");
    ASSERT_EQ(by_source["127.0.0.2"].size(), 2u);
    EXPECT_EQ(members(by_source["127.0.0.2"][0]), plain); // ended first
    EXPECT_EQ(by_source["127.0.0.2"][1]["protocol"], "ssh");
    ASSERT_EQ(by_source["127.0.0.4"].size(), 1u);
    EXPECT_EQ(by_source["127.0.0.4"][0]["protocol"], "ssh");
    EXPECT_EQ(by_source["127.0.0.1"].size(), 2u);
}

} // namespace
} // namespace vantrel
