#pragma once

#include "core/settings.h"

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

// One coherent machine for interactive mode: what every decoy service says about itself, so
// that a scanner comparing versions, key-exchange lists and TLS answers sees one host. The
// protocols read their texts from here and never ask which persona they serve.
namespace vantrel::decoys {

namespace smb {
struct SmbServerIdentity;
}
namespace shell {
struct ShellMachine;
}
struct ElasticsearchIdentity;
struct MemcachedIdentity;
struct MongoIdentity;
struct MssqlIdentity;
struct PostgresIdentity;
struct RdpIdentity;
struct RedisIdentity;
struct TelnetIdentity;

// The server's half of the SSH key exchange, each list comma-separated in the order the
// named OpenSSH sends it. Names libssh does not implement are dropped when the server is set
// up; docs/fidelity-ssh.md lists them.
struct SshProfile {
    std::string_view version; // after "SSH-2.0-"
    std::string_view key_exchanges;
    std::string_view host_keys;
    std::string_view ciphers;
    std::string_view macs;
    std::string_view compression;
};

// How the self-signed certificate of the web server is made.
enum class CertificateShape {
    // Debian/Ubuntu's make-ssl-cert ("snakeoil"): CN=<host>, DNS:<host>, CA:FALSE, ten years.
    snakeoil,
    // IIS Manager's "Create Self-Signed Certificate": CN=<host>, one year, server auth.
    iis_self_signed,
};

// The web server's TLS as it answers with its shipped configuration.
struct TlsProfile {
    std::string_view cipher_list;  // TLS 1.2 and below, OpenSSL's syntax
    std::string_view ciphersuites; // TLS 1.3; empty with max_version below 0x0304
    std::uint16_t min_version;     // wire versions: 0x0301 TLS 1.0 ... 0x0304 TLS 1.3
    std::uint16_t max_version;
    bool server_order;    // the server's cipher order wins over the client's
    bool session_tickets; // RFC 5077 tickets offered
    bool acknowledge_sni; // an empty server_name in the ServerHello when the client sent one
    CertificateShape certificate;
    std::string_view certificate_file; // in the application directory
};

struct Persona {
    std::string_view name;
    std::string_view host_name; // empty: this machine's own name
    std::string_view os;        // as the machine describes itself, e.g. in /etc/issue
    SshProfile ssh;
    TlsProfile tls;

    // Per-service texts, each as the product prints it.
    std::string_view ftp_greeting;  // the whole 220 line with CRLF
    std::string_view http_server;   // Server header
    std::string_view smtp_product;  // after "220 <host> "
    std::string_view pop3_greeting; // after "+OK "
    std::string_view imap_greeting; // after "* OK [CAPABILITY ...] "
    std::string_view mysql_version; // the handshake's server version

    // The servers whose behaviour is data of their own, each the release this machine runs;
    // nullptr where it runs none (the port then keeps its banner behaviour).
    const TelnetIdentity& (*telnet)();
    const RedisIdentity& (*redis)();
    const PostgresIdentity& (*postgres)();
    const MemcachedIdentity& (*memcached)();
    const MongoIdentity& (*mongodb)();
    const ElasticsearchIdentity& (*elasticsearch)();
    const MssqlIdentity& (*mssql)();
    const smb::SmbServerIdentity& (*smb)();
    const RdpIdentity& (*rdp)();
    // What the emulated shell behind an accepted login shows; nullptr: no shell (every
    // login refused whatever `shell_logins` says).
    const shell::ShellMachine& (*shell)();

    // The default decoy ports this machine opens in interactive mode.
    std::span<const int> ports;
    // The UDP ports it opens when `udp_decoys` is on.
    std::span<const int> udp_ports;
    // The SIP server's Server header; empty where the machine runs none.
    std::string_view sip_server;
    // The realm of its Digest challenges; empty: the host name.
    std::string_view sip_realm;

    // host_name, or this machine's name when the persona leaves it empty.
    std::string host() const;
    bool opens(int port) const;
    bool opens_udp(int port) const;
};

// Every persona there is, the platform's default first.
std::span<const Persona* const> all_personas();
// The persona called `name`; nullptr when there is none.
const Persona* find_persona(std::string_view name);
// ubuntu-20.04 on Linux, windows-server-2019 in the Windows build.
const Persona& default_persona();

// `persona`: absent gives the default silently; an unknown name or a value that is not a
// string gives one line on stderr and the default.
const Persona& persona_setting(const Settings& settings);
// True when `persona` names a persona there is (the only case where its ports replace the
// full default list).
bool persona_named(const Settings& settings);

} // namespace vantrel::decoys
