// Run by decoys_interactive_clients_test inside a fresh network namespace: the decoys in
// interactive mode, tried with the real clients an attacker uses (curl, mysql, psql,
// redis-cli, openssl s_client, hydra, xfreerdp), each with a known user and password that
// its event line must hold.
#include "decoys/listener_manager.h"

#include "decoys/decoy_test_util.h"
#include "decoys/protocols/common.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/provider.h>

#include <chrono>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <poll.h>
#include <sys/wait.h>
#include <unistd.h>

namespace vantrel {
namespace {

using namespace std::chrono_literals;
using json = nlohmann::ordered_json;
namespace fs = std::filesystem;

// Looks only in these three fixed directories, not along PATH, so a client installed anywhere else
// counts as absent and its checks further down are skipped.
bool have(const std::string& program) {
    for (const char* dir : {"/usr/bin/", "/usr/sbin/", "/bin/"}) {
        if (::access((std::string(dir) + program).c_str(), X_OK) == 0)
            return true;
    }
    return false;
}

// status holds the raw waitpid status, not an exit code; it stays -1 when run gives up before
// forking because the pipe could not be made.
struct ClientRun {
    int status = -1;
    std::string output;
};

// Starts `argv` with no shell, standard input from /dev/null, output gathered; killed
// (by its own pid) when `limit` passes.
ClientRun run(const std::vector<std::string>& argv, const std::vector<std::string>& env = {},
        std::chrono::seconds limit = 30s, const fs::path& cwd = {}) {
    // Standard output and standard error share this one pipe, so the gathered output interleaves
    // both streams in arrival order.
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0)
        return {};
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::dup2(pipe_fds[1], 1);
        ::dup2(pipe_fds[1], 2);
        // With standard input at end of file, a client that asks for anything on the terminal
        // reads nothing instead of waiting out the limit.
        const int null = ::open("/dev/null", O_RDONLY);
        ::dup2(null, 0);
        ::close(pipe_fds[0]);
        // Exit code 126 marks a failed chdir and 127 a failed exec, so the status printed with
        // each run tells the two apart from the client's own codes.
        if (!cwd.empty() && ::chdir(cwd.c_str()) != 0)
            ::_exit(126);
        // putenv keeps the pointer rather than a copy; the strings live in this process's copy of
        // the vector, which stays valid until exec replaces the image.
        for (const auto& e : env)
            ::putenv(const_cast<char*>(e.c_str()));
        // execvp needs a null-terminated array of char pointers; unlike have, it searches PATH for
        // argv[0].
        std::vector<char*> args;
        for (const auto& a : argv)
            args.push_back(const_cast<char*>(a.c_str()));
        args.push_back(nullptr);
        ::execvp(args[0], args.data());
        ::_exit(127);
    }
    ::close(pipe_fds[1]);
    ClientRun result;
    // The deadline is fixed once, so the limit bounds the whole run, not each read.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buffer[4096];
    for (;;) {
        pollfd p{pipe_fds[0], POLLIN, 0};
        // The remaining time is recomputed on every pass, so a poll interrupted early waits only
        // for what is left.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            ::kill(pid, SIGKILL);
            result.output += "\n[killed after the time limit]";
            break;
        }
        // A poll timeout or interruption reads nothing; the loop goes back and the deadline check
        // decides whether to kill.
        if (::poll(&p, 1, static_cast<int>(left.count())) <= 0)
            continue;
        // read gives 0 only when every holder of the write end has closed it, so a child that
        // leaves a descendant holding the pipe keeps this loop running until the deadline.
        const ssize_t n = ::read(pipe_fds[0], buffer, sizeof buffer);
        if (n <= 0)
            break;
        result.output.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(pipe_fds[0]);
    ::waitpid(pid, &result.status, 0);
    return result;
}

// Every event line, grouped by port.
std::map<int, std::vector<json>> events_by_port() {
    // Each line is parsed as JSON and must have target_port; a malformed line or one without the
    // port throws and fails the test. ordered_json keeps member order for the key-order checks
    // below.
    std::map<int, std::vector<json>> events;
    for (const auto& line : test::log_lines()) {
        const auto event = json::parse(line);
        events[event.at("target_port").get<int>()].push_back(event);
    }
    return events;
}

// Every {"user", "password"} pair recorded on a port.
std::set<std::pair<std::string, std::string>> pairs(const std::vector<json>& events) {
    // Lines without logins add nothing, missing fields become empty strings, and the set folds the
    // repeated attempts a client makes into one entry.
    std::set<std::pair<std::string, std::string>> found;
    for (const auto& e : events) {
        for (const auto& login : e.value("logins", json::array()))
            found.emplace(login.value("user", ""), login.value("password", ""));
    }
    return found;
}

// Gives the raw digest bytes (20 for SHA-1), not hex; size comes back from EVP_Digest.
std::string sha1(const std::string& data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(data.data(), data.size(), digest, &size, EVP_sha1(), nullptr);
    return std::string(reinterpret_cast<const char*>(digest), size);
}

// mysql_native_password: SHA1(password) XOR SHA1(challenge + SHA1(SHA1(password))).
std::string mysql_scramble(const std::string& challenge, const std::string& password) {
    // stage1 and mix are both 20-byte SHA-1 digests, so the XOR runs over 20 bytes.
    const std::string stage1 = sha1(password);
    const std::string mix = sha1(challenge + sha1(stage1));
    std::string out(stage1.size(), '\0');
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<char>(stage1[i] ^ mix[i]);
    return out;
}

// Takes two hex digits per byte and drops a trailing odd digit, so "41ff" gives 'A' then byte
// 0xFF; a non-hex pair makes stoi throw.
std::string from_hex(const std::string& hex) {
    std::string out;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        out += static_cast<char>(std::stoi(hex.substr(i, 2), nullptr, 16));
    return out;
}

// Which candidate password gives a MySQL login's scramble.
std::string mysql_password_of(const json& login, const std::vector<std::string>& candidates) {
    // The event stores challenge and hash as hex; each candidate's scramble is hexed with the same
    // decoys::to_hex before comparing. "?" comes back when no candidate matches and never equals a
    // real password here.
    const std::string challenge = from_hex(login.value("challenge", ""));
    const std::string hash = login.value("hash", "");
    for (const auto& p : candidates) {
        if (decoys::to_hex(mysql_scramble(challenge, p)) == hash)
            return p;
    }
    return "?";
}

// VNC authentication: DES of the challenge with the password's bytes, each bit-reversed.
std::string vnc_response(const std::string& challenge, const std::string& password) {
    // The key is zero-filled: a password shorter than 8 bytes is padded with zeros, a longer one
    // cut to 8. Reversing bits maps 'a' (0x61, 01100001) to 0x86 (10000110).
    unsigned char key[8] = {};
    for (std::size_t i = 0; i < 8 && i < password.size(); ++i) {
        unsigned char b = static_cast<unsigned char>(password[i]), r = 0;
        for (int bit = 0; bit < 8; ++bit)
            r |= ((b >> bit) & 1) << (7 - bit);
        key[i] = r;
    }
    // DES lives only in the legacy provider; without it loaded the fetch fails and an empty string
    // comes back, which matches no recorded hash.
    EVP_CIPHER* des = EVP_CIPHER_fetch(nullptr, "DES-ECB", "provider=legacy");
    if (!des)
        return {};
    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    unsigned char out[32];
    int n = 0, m = 0;
    EVP_EncryptInit_ex(ctx, des, nullptr, key, nullptr);
    EVP_CIPHER_CTX_set_padding(ctx, 0);
    // Exactly 16 challenge bytes go in as two 8-byte ECB blocks; with padding off the output is
    // those 16 bytes.
    EVP_EncryptUpdate(ctx, out, &n, reinterpret_cast<const unsigned char*>(challenge.data()), 16);
    // With padding off, Final adds no bytes, so m stays 0 and the result is n bytes.
    EVP_EncryptFinal_ex(ctx, out + n, &m);
    EVP_CIPHER_CTX_free(ctx);
    EVP_CIPHER_free(des);
    return std::string(reinterpret_cast<char*>(out), static_cast<std::size_t>(n + m));
}

class InteractiveClients : public ::testing::Test {
protected:
    // The outer test sets VANTREL_DECOY_NETNS after making the namespace; a fresh namespace starts
    // with loopback down, and bring_loopback_up gives an empty string on success.
    void SetUp() override {
        if (std::getenv("VANTREL_DECOY_NETNS") == nullptr)
            GTEST_SKIP() << "runs only inside the network namespace decoys_interactive_clients_test makes";
        ASSERT_EQ(test::bring_loopback_up(), "");
    }
};

TEST_F(InteractiveClients, RealClientsHandOverTheirCredentials) {
    test::TempAppDir app_dir{"vantrel-clients-"};
    // The word lists go in work, which is also each hydra run's working directory.
    const fs::path work = app_dir.path() / "work";
    fs::create_directories(work);
    // Three users by three passwords: nine pairs that each multi-user hydra target below must
    // leave in the log.
    const std::vector<std::string> users = {"alice", "bob", "carol"};
    const std::vector<std::string> passwords = {"red1", "green2", "blue3"};
    {
        std::ofstream u(work / "users"), p(work / "passwords");
        for (const auto& x : users)
            u << x << "\n";
        for (const auto& x : passwords)
            p << x << "\n";
    }

    HoneypotListenerManager manager(DecoyOptions{decoys::DecoyMode::interactive, {}, {}});
    // Every port must open; any failure ends the test before a client runs.
    const std::vector<int> ports = {21, 25, 110, 143, 443, 3306, 3389, 5432, 5900, 6379, 8080, 8443};
    for (const int port : ports)
        ASSERT_TRUE(manager.listen_port(port)) << port;

    std::map<std::string, ClientRun> runs;
    const std::string host = "127.0.0.1";
    // The password has a space, and the HTTP one a colon: curl splits --user at the first colon
    // only, so "web:pass" must arrive whole.
    runs["curl ftp"] = run({"curl", "-sS", "--max-time", "10", "--user", "ftpuser:ftp pass", "ftp://127.0.0.1/"});
    runs["curl http"] = run({"curl", "-sS", "--max-time", "10", "--user", "webuser:web:pass",
                             "http://127.0.0.1:8080/manager/html"});
    // --resolve keeps shop.example as the name curl sends in SNI while connecting to loopback; -k
    // accepts whatever certificate the decoy presents.
    runs["curl https"] = run({"curl", "-sSk", "--max-time", "10", "--resolve", "shop.example:443:127.0.0.1", "--user",
                              "tlsuser:tlspass", "https://shop.example/manager/html"});
    // Uploading /dev/null gives curl an empty message to send, so it goes through login and the
    // envelope rather than stopping early.
    runs["curl smtp"] = run({"curl", "-sS", "--max-time", "10", "--user", "mailuser:mailpass", "--mail-from",
                             "a@example.org", "--mail-rcpt", "b@example.org", "-T", "/dev/null", "smtp://127.0.0.1/"});
    runs["curl pop3"] = run({"curl", "-sS", "--max-time", "10", "--user", "popuser:poppass", "pop3://127.0.0.1/"});
    runs["curl imap"] = run({"curl", "-sS", "--max-time", "10", "--user", "imapuser:imappass", "imap://127.0.0.1/"});
    // Optional clients are run only when installed; the checks further down test runs.count, so an
    // absent client skips its expectation.
    if (have("mysql"))
        runs["mysql"] = run({"mysql", "--protocol=tcp", "-h", host, "-P", "3306", "-u", "dbuser", "-pdbpass",
                             "--connect-timeout=10", "-e", "select 1"});
    if (have("psql"))
        runs["psql"] = run({"psql", "host=127.0.0.1 port=5432 user=pguser dbname=pgdb connect_timeout=10", "-c",
                            "select 1"},
                           {"PGPASSWORD=pgpass"});
    if (have("redis-cli"))
        runs["redis-cli"] = run({"redis-cli", "-h", host, "-p", "6379", "--user", "ruser", "--pass", "rpass",
                                 "--no-auth-warning", "ping"});
    // With standard input already at end of file, s_client ends after the handshake; only the SNI
    // and fingerprint it leaves on 8443 are checked.
    runs["openssl s_client"] = run({"openssl", "s_client", "-connect", "127.0.0.1:8443", "-servername", "vpn.example"},
                                   {}, 15s);
    // xfreerdp opens its display even to authenticate only: a virtual one.
    if (have("xfreerdp") && have("xvfb-run"))
        runs["xfreerdp"] = run({"xvfb-run", "-a", "xfreerdp", "/v:127.0.0.1:3389", "/u:rdpuser", "/p:rdppass", "/auth-only",
                                "/cert:ignore", "/timeout:5000"},
                               {}, 20s);
    const bool hydra = have("hydra");
    if (hydra) {
        // -L and -P give hydra the user and password lists; -t and -w set its task count and wait
        // in seconds.
        const std::vector<std::string> common = {"hydra", "-I", "-t", "2", "-w", "5", "-L", (work / "users").string(),
                                                 "-P", (work / "passwords").string()};
        auto hydra_run = [&](std::vector<std::string> target) {
            std::vector<std::string> argv = common;
            argv.insert(argv.end(), target.begin(), target.end());
            return run(argv, {}, 120s, work);
        };
        runs["hydra ftp"] = hydra_run({"ftp://127.0.0.1"});
        runs["hydra http-get"] = hydra_run({"http-get://127.0.0.1:8080/manager/html"});
        runs["hydra mysql"] = hydra_run({"mysql://127.0.0.1"});
        runs["hydra postgres"] = hydra_run({"postgres://127.0.0.1"});
        // Both targets take a password list only, with one task, so the checks below look at
        // recorded passwords and ignore users.
        runs["hydra redis"] = run({"hydra", "-I", "-t", "1", "-w", "5", "-P", (work / "passwords").string(),
                                   "redis://127.0.0.1"}, {}, 120s, work);
        runs["hydra vnc"] = run({"hydra", "-I", "-t", "1", "-w", "5", "-P", (work / "passwords").string(),
                                 "vnc://127.0.0.1"}, {}, 120s, work);
    }
    // Stopping before reading writes every pending event first, so the log is complete when read
    // below.
    manager.stop();

    // Each run's first 2000 bytes, in name order, are attached to every failure below through
    // SCOPED_TRACE.
    std::string outputs;
    for (const auto& [name, r] : runs)
        outputs += "== " + name + " (status " + std::to_string(r.status) + ")\n" + r.output.substr(0, 2000) + "\n";
    SCOPED_TRACE(outputs);
    auto events = events_by_port();
    for (const auto& [port, list] : events) {
        for (const auto& e : list) {
            // The four members first, as every reader expects, then the conversation's own.
            const auto first = e.begin();
            // Only the first and fourth member names are checked here; the second and third are
            // left to the shape tests.
            EXPECT_EQ(first.key(), "timestamp");
            EXPECT_EQ(std::next(first, 3).key(), "payload");
            EXPECT_TRUE(e.contains("protocol")) << e.dump();
            EXPECT_LE(e.at("payload").get<std::string>().size(), 2048u);
        }
    }

    using Pair = std::pair<std::string, std::string>;
    // operator[] inserts an empty list for a port with no lines, so a missing port fails the
    // expectation instead of throwing.
    EXPECT_TRUE(pairs(events[21]).count(Pair{"ftpuser", "ftp pass"}));
    EXPECT_TRUE(pairs(events[8080]).count(Pair{"webuser", "web:pass"}));
    EXPECT_TRUE(pairs(events[443]).count(Pair{"tlsuser", "tlspass"}));
    EXPECT_TRUE(pairs(events[25]).count(Pair{"mailuser", "mailpass"}));
    EXPECT_TRUE(pairs(events[110]).count(Pair{"popuser", "poppass"}));
    EXPECT_TRUE(pairs(events[143]).count(Pair{"imapuser", "imappass"}));

    bool https_sni = false;
    for (const auto& e : events[443])
        https_sni = https_sni || (e.value("sni", "") == "shop.example" && e.contains("ja3_md5"));
    EXPECT_TRUE(https_sni);
    bool s_client = false;
    for (const auto& e : events[8443])
        s_client = s_client || (e.value("sni", "") == "vpn.example" && e.value("ja3_md5", "").size() == 32);
    EXPECT_TRUE(s_client);

    if (runs.count("mysql")) {
        bool found = false;
        for (const auto& e : events[3306]) {
            for (const auto& login : e.value("logins", json::array())) {
                // Each matching login overwrites found, so the last one decides, and that line
                // must also name the client as mysql.
                if (login.value("user", "") == "dbuser" && mysql_password_of(login, {"dbpass"}) == "dbpass")
                    found = e.value("client", "") == "mysql";
            }
        }
        EXPECT_TRUE(found) << "mysql login with a scramble of dbpass";
    }
    if (runs.count("psql")) {
        EXPECT_TRUE(pairs(events[5432]).count(Pair{"pguser", "pgpass"}));
    }
    if (runs.count("redis-cli")) {
        EXPECT_TRUE(pairs(events[6379]).count(Pair{"ruser", "rpass"}));
    }
    if (runs.count("xfreerdp")) {
        // Only the user from the RDP cookie is checked; no password is expected.
        bool cookie = false;
        for (const auto& e : events[3389]) {
            for (const auto& login : e.value("logins", json::array()))
                cookie = cookie || login.value("user", "") == "rdpuser";
        }
        EXPECT_TRUE(cookie) << "mstshash cookie user";
    }

    if (hydra) {
        std::set<Pair> every;
        for (const auto& u : users) {
            for (const auto& p : passwords)
                every.emplace(u, p);
        }
        // True only when all nine user-password pairs are among those found.
        auto contains_all = [&](const std::set<Pair>& found) {
            for (const auto& pair : every) {
                if (!found.count(pair))
                    return false;
            }
            return true;
        };
        EXPECT_TRUE(contains_all(pairs(events[21]))) << "hydra ftp";
        EXPECT_TRUE(contains_all(pairs(events[8080]))) << "hydra http-get";
        EXPECT_TRUE(contains_all(pairs(events[5432]))) << "hydra postgres";
        std::set<Pair> mysql_pairs;
        for (const auto& e : events[3306]) {
            for (const auto& login : e.value("logins", json::array()))
                mysql_pairs.emplace(login.value("user", ""), mysql_password_of(login, passwords));
        }
        EXPECT_TRUE(contains_all(mysql_pairs)) << "hydra mysql";
        std::set<std::string> redis_passwords, vnc_passwords;
        for (const auto& [user, password] : pairs(events[6379]))
            redis_passwords.insert(password);
        for (const auto& p : passwords)
            EXPECT_TRUE(redis_passwords.count(p)) << "hydra redis " << p;
        // Loading a provider by hand stops OpenSSL 3 from loading the default one on its own, so
        // default is loaded too, keeping SHA-1 available alongside legacy's DES.
        OSSL_PROVIDER* legacy = OSSL_PROVIDER_load(nullptr, "legacy");
        OSSL_PROVIDER* base = OSSL_PROVIDER_load(nullptr, "default");
        for (const auto& e : events[5900]) {
            for (const auto& login : e.value("logins", json::array())) {
                const std::string challenge = from_hex(login.value("challenge", ""));
                for (const auto& p : passwords) {
                    if (decoys::to_hex(vnc_response(challenge, p)) == login.value("hash", ""))
                        vnc_passwords.insert(p);
                }
            }
        }
        // VNC passwords are expected only when legacy loaded; otherwise vnc_response gives empty
        // strings and nothing could match.
        if (legacy) {
            for (const auto& p : passwords)
                EXPECT_TRUE(vnc_passwords.count(p)) << "hydra vnc " << p;
            OSSL_PROVIDER_unload(legacy);
        }
        if (base)
            OSSL_PROVIDER_unload(base);
    }
}

} // namespace
} // namespace vantrel
