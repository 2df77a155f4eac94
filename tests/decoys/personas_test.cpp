/*
 * Checks the persona tables and that the decoys speak as the persona they are given. Settings
 * choose a persona by exact name, and any other value falls back to the default with one warning
 * line on standard error. Each persona's ports, SSH algorithm lists and FTP greeting are checked
 * for shape. Conversations made with `make_conversation(port, persona)` are then probed: greetings
 * and server headers must carry the persona's product strings. Services a persona lacks get no
 * conversation, and Telnet shows its greeting only after the test refuses every option the daemon
 * raised.
 */
#include "core/app_files.h"
#include "decoys/conversation.h"
#include "decoys/decoy_protocol.h"
#include "decoys/personas/persona.h"
#include "decoys/protocols/common.h"
#include "decoys/protocols/elasticsearch.h"
#include "decoys/protocols/memcached.h"
#include "decoys/protocols/mongodb.h"
#include "decoys/protocols/mssql.h"
#include "decoys/protocols/postgres.h"
#include "decoys/protocols/redis.h"
#include "decoys/protocols/smb/smb_identity.h"
#include "decoys/protocols/telnet.h"

#include "decoys/conversation_test_util.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace vantrel::decoys {
namespace {

using json = nlohmann::ordered_json;

// Each case gives the settings object, the persona name expected back, and whether exactly one
// warning line must appear on standard error.
TEST(Personas, SettingPicksOneOrFallsBackToTheDefaultWithOneLine) {
    struct Case {
        const char* name;
        Settings settings;
        std::string_view expected;
        bool warns;
    };
    // Only an exact, case-sensitive string naming a known persona picks it. A missing key or a
    // settings value that is not an object falls back silently, while a wrong value of any type,
    // null included, falls back with a warning.
    const std::vector<Case> cases = {
        {"absent", json::object(), default_persona().name, false},
        {"not an object", json::array(), default_persona().name, false},
        {"debian", {{"persona", "debian-12"}}, "debian-12", false},
        {"ubuntu", {{"persona", "ubuntu-20.04"}}, "ubuntu-20.04", false},
        {"windows", {{"persona", "windows-server-2019"}}, "windows-server-2019", false},
        {"unknown", {{"persona", "debian-13"}}, default_persona().name, true},
        {"case matters", {{"persona", "Debian-12"}}, default_persona().name, true},
        {"not a string", {{"persona", 12}}, default_persona().name, true},
        {"null", {{"persona", nullptr}}, default_persona().name, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Standard error is captured around the single call so the warning can be counted for this
        // case alone.
        testing::internal::CaptureStderr();
        const Persona& persona = persona_setting(c.settings);
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(persona.name, c.expected);
        if (c.warns) {
            // One newline means one warning line; the text must also name the setting so the
            // operator can tell what was ignored.
            EXPECT_EQ(std::count(err.begin(), err.end(), '\n'), 1) << err;
            EXPECT_NE(err.find("persona"), std::string::npos) << err;
        } else {
            // A valid or absent setting must leave standard error empty.
            EXPECT_EQ(err, "");
        }
    }
}

TEST(Personas, TablesAreCoherent) {
    // Exactly three personas are expected, and the default one comes first in the list.
    ASSERT_EQ(all_personas().size(), 3u);
    EXPECT_EQ(all_personas()[0], &default_persona());
    for (const Persona* p : all_personas()) {
        SCOPED_TRACE(std::string(p->name));
        // Looking a persona up by its own name must return the same table entry, not a copy.
        EXPECT_EQ(find_persona(p->name), p);
        // A persona may only open ports the listener already knows as defaults.
        for (const int port : p->ports)
            EXPECT_NE(std::find(DEFAULT_PORTS.begin(), DEFAULT_PORTS.end(), port), DEFAULT_PORTS.end()) << port;
        // Every list as a real sshd sends it: no empty name, no group1, an ECDSA host key.
        for (const std::string_view list :
             {p->ssh.key_exchanges, p->ssh.host_keys, p->ssh.ciphers, p->ssh.macs, p->ssh.compression}) {
            // Each list is comma-separated, so an empty list, a leading or trailing comma, or two
            // commas together would send an empty algorithm name.
            EXPECT_FALSE(list.empty());
            EXPECT_FALSE(list.starts_with(",") || list.ends_with(",") || list.find(",,") != std::string_view::npos)
                << list;
        }
        EXPECT_EQ(p->ssh.key_exchanges.find("diffie-hellman-group1-sha1"), std::string_view::npos);
        EXPECT_EQ(p->ssh.key_exchanges.find("kex-strict"), std::string_view::npos) << "libssh adds it itself";
        EXPECT_NE(p->ssh.host_keys.find("ecdsa-sha2-nistp256"), std::string_view::npos);
        EXPECT_TRUE(p->ftp_greeting.starts_with("220 ") && p->ftp_greeting.ends_with("\r\n"));
    }
    // The default Linux persona is the machine the banner-mode SSH banner names.
    const Persona& ubuntu = *find_persona("ubuntu-20.04");
    // The banner line is "SSH-2.0-" plus the version, ending in CR LF, and must equal the constant
    // banner byte for byte.
    EXPECT_EQ("SSH-2.0-" + std::string(ubuntu.ssh.version) + "\r\n", SSH_BANNER);
    // A Windows server has no Unix mail, cache or document store ports.
    const Persona& windows = *find_persona("windows-server-2019");
    // `opens(port)` must refuse these on the Windows persona and accept the Windows services
    // listed on the next line.
    for (const int port : {23, 25, 110, 143, 6379, 11211, 27017, 5432})
        EXPECT_FALSE(windows.opens(port)) << port;
    for (const int port : {22, 80, 443, 445, 1433, 3389})
        EXPECT_TRUE(windows.opens(port)) << port;
}

// Each conversation that names a product names the persona's, whatever the persona.
TEST(Personas, ConversationsSpeakAsThePersona) {
    // Kept for the whole test so decoys that write files under the application directory have one
    // to write to.
    vantrel::test::TempAppDir app_dir; // the TLS decoy keeps its certificate there
    for (const Persona* p : all_personas()) {
        SCOPED_TRACE(std::string(p->name));
        struct Probe {
            int port;
            std::string send;
            std::string expected;
        };
        // Each expected text is searched for as a substring of the whole output. The IMAP check
        // therefore starts after a closing bracket, and the MySQL check needs the version followed
        // by its NUL terminator.
        const std::vector<Probe> probes = {
            {21, "", std::string(p->ftp_greeting)},
            {25, "", "220 " + p->host() + " " + std::string(p->smtp_product) + "\r\n"},
            {110, "", "+OK " + std::string(p->pop3_greeting) + "\r\n"},
            {143, "", "] " + std::string(p->imap_greeting) + "\r\n"},
            {3306, "", std::string(p->mysql_version) + std::string(1, '\0')},
            {80, "GET / HTTP/1.1\r\nHost: h\r\n\r\n", "\r\nServer: " + std::string(p->http_server) + "\r\n"},
            {8080, "GET /nothing HTTP/1.1\r\nHost: h\r\n\r\n", "<address>" + std::string(p->http_server) + " Server"},
        };
        for (const auto& probe : probes) {
            SCOPED_TRACE(probe.port);
            auto c = make_conversation(probe.port, *p);
            ASSERT_TRUE(c);
            std::string out = c->start();
            // Probes with nothing to send check only what `start()` writes before the client
            // speaks; the HTTP ones add the reply to one request.
            if (!probe.send.empty())
                out += c->feed(probe.send);
            // The first 300 characters are printed on failure to keep the report short.
            EXPECT_NE(out.find(probe.expected), std::string::npos) << out.substr(0, 300);
        }
    }
}

// The servers with identities of their own are the persona's releases, and a service its
// machine does not run leaves the port to its banner.
TEST(Personas, PickTheReleasesOfTheirMachine) {
    // One row per persona: the release each service must report, with nullptr where the persona
    // runs no such service.
    struct Expected {
        std::string_view persona;
        const char* memcached; // nullptr: none on this machine
        const char* redis;
        const char* mongodb;
        std::string_view smb;
        std::string_view telnet_greeting; // in the banner, once the options are answered
    };
    // The two Linux personas ship different releases, while Windows runs none of memcached, Redis
    // or MongoDB.
    const std::vector<Expected> table = {
        {"ubuntu-20.04", "1.5.22", "5.0.7", "3.6.8", "samba-4.11-ubuntu-20.04", "Linux 5.4.0"},
        {"debian-12", "1.6.18", "7.0.15", "3.6.8", "samba-4.17-debian-12", "Linux 6.1.0"},
        {"windows-server-2019", nullptr, nullptr, nullptr, "windows-10.0.17763", "Microsoft Telnet Service"},
    };
    for (const auto& e : table) {
        SCOPED_TRACE(std::string(e.persona));
        const Persona* p = find_persona(e.persona);
        ASSERT_NE(p, nullptr);
        // These service tables must be present on every persona, so the checks stop before calling
        // a null one.
        ASSERT_NE(p->smb, nullptr);
        EXPECT_EQ(p->smb().name, e.smb);
        ASSERT_NE(p->telnet, nullptr);
        ASSERT_NE(p->postgres, nullptr);
        ASSERT_NE(p->elasticsearch, nullptr);
        ASSERT_NE(p->mssql, nullptr);
        // Every persona carries the same SQL Server major version, 15.
        EXPECT_EQ(p->mssql().major, 15) << "SQL Server 2019";
        // A service is absent exactly when the expected row has nullptr for it.
        EXPECT_EQ(p->memcached == nullptr, e.memcached == nullptr);
        EXPECT_EQ(p->redis == nullptr, e.redis == nullptr);
        EXPECT_EQ(p->mongodb == nullptr, e.mongodb == nullptr);
        if (e.memcached != nullptr) {
            EXPECT_EQ(p->memcached().version, e.memcached);
            EXPECT_EQ(p->redis().version, e.redis);
            // Only the prefix is compared, so the persona's MongoDB version may carry a longer
            // patch suffix.
            EXPECT_TRUE(p->mongodb().version.starts_with(e.mongodb)) << p->mongodb().version;
            auto memcached = make_conversation(11211, *p);
            ASSERT_TRUE(memcached);
            memcached->start();
            // The memcached decoy answers `version` with the persona's release, which ties the
            // table to the wire reply.
            EXPECT_EQ(memcached->feed("version\r\n"), "VERSION " + std::string(e.memcached) + "\r\n");
        } else {
            // With no service on the machine, `make_conversation` gives nothing for that port.
            for (const int port : {6379, 11211, 27017})
                EXPECT_FALSE(make_conversation(port, *p)) << port;
        }
        // These services exist on every persona, whatever its system.
        for (const int port : {23, 445, 1433, 5432, 9200})
            EXPECT_TRUE(make_conversation(port, *p)) << port;

        // The Telnet daemon greets once every option it asked about is answered (refused).
        auto telnet = make_conversation(23, *p);
        std::string out = telnet->start();
        // At most four rounds of negotiation; the loop stops early once the greeting appears in
        // the latest output.
        for (int round = 0; round < 4 && out.find(e.telnet_greeting) == std::string::npos; ++round) {
            std::string refusals;
            // Scans for three-byte IAC, verb, option sequences. `i + 2 < out.size()` keeps the
            // option byte in range.
            for (std::size_t i = 0; i + 2 < out.size(); ++i) {
                const auto verb = static_cast<unsigned char>(out[i + 1]);
                // Each DO is refused with WONT and each WILL with DONT, on the same option byte.
                if (static_cast<unsigned char>(out[i]) == telnet::IAC && (verb == telnet::DO || verb == telnet::WILL))
                    refusals +=
                        std::string{static_cast<char>(telnet::IAC),
                                    static_cast<char>(verb == telnet::DO ? telnet::WONT : telnet::DONT), out[i + 2]};
            }
            // Only the reply to this round is kept, so the greeting is looked for in the newest
            // output.
            out = telnet->feed(refusals);
        }
        EXPECT_NE(out.find(e.telnet_greeting), std::string::npos) << out;
    }
}

} // namespace
} // namespace vantrel::decoys
