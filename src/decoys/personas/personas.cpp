#include "decoys/personas/persona.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/elasticsearch.h"
#include "decoys/protocols/memcached.h"
#include "decoys/protocols/mongodb.h"
#include "decoys/protocols/mssql.h"
#include "decoys/protocols/postgres.h"
#include "decoys/protocols/rdp.h"
#include "decoys/protocols/redis.h"
#include "decoys/protocols/smb/smb_identity.h"
#include "decoys/protocols/telnet.h"
#include "decoys/shell/machine.h"

#include <algorithm>
#include <array>
#include <iostream>

// The personas as tables. Every text is what the named package prints with its shipped
// configuration; the SSH lists are OpenSSH's own defaults for that version, in its order,
// with the host keys a stock install makes (RSA, ECDSA P-256, Ed25519).
namespace vantrel::decoys {

namespace {

// OpenSSH's MACs from 6.2 on, and its ciphers from 6.9 on.
constexpr std::string_view OPENSSH_MACS = "umac-64-etm@openssh.com,umac-128-etm@openssh.com,"
                                          "hmac-sha2-256-etm@openssh.com,hmac-sha2-512-etm@openssh.com,"
                                          "hmac-sha1-etm@openssh.com,umac-64@openssh.com,umac-128@openssh.com,"
                                          "hmac-sha2-256,hmac-sha2-512,hmac-sha1";
constexpr std::string_view OPENSSH_CIPHERS = "chacha20-poly1305@openssh.com,aes128-ctr,aes192-ctr,aes256-ctr,"
                                             "aes128-gcm@openssh.com,aes256-gcm@openssh.com";
constexpr std::string_view OPENSSH_COMPRESSION = "none,zlib@openssh.com";

// Apache 2.4's default-ssl site on OpenSSL: "SSLCipherSuite HIGH:!aNULL", the client's
// order, no tickets ("SSLSessionTickets off" in Debian's and Ubuntu's ssl.conf), the server
// name acknowledged (mod_ssl looks at it for its virtual hosts); the distributions' OpenSSL
// refuses TLS 1.0 and 1.1 at its security level.
constexpr TlsProfile APACHE_SNAKEOIL{
    "HIGH:!aNULL",
    "TLS_AES_256_GCM_SHA384:TLS_CHACHA20_POLY1305_SHA256:TLS_AES_128_GCM_SHA256",
    0x0303,
    0x0304,
    false,
    false,
    true,
    CertificateShape::snakeoil,
    "decoy_tls.pem",
};

constexpr std::array<int, 15> LINUX_PORTS{21, 22, 23, 25, 80, 110, 143, 443, 445, 3306, 3389, 5432, 5900, 6379, 11211};
constexpr std::array<int, 7> WINDOWS_PORTS{21, 22, 80, 443, 445, 1433, 3389};
// A Linux server with its resolver, time server, SNMP agent, a PBX and memcached; Windows
// Server with its DNS role, W32Time, the SNMP service and SSDP discovery.
constexpr std::array<int, 6> LINUX_UDP_PORTS{53, 123, 161, 1900, 5060, 11211};
constexpr std::array<int, 4> WINDOWS_UDP_PORTS{53, 123, 161, 1900};

constexpr Persona DEBIAN_12{
    "debian-12",
    "",
    "Debian GNU/Linux 12 (bookworm)",
    {
        "OpenSSH_9.2p1 Debian-2+deb12u10",
        // kex-strict-s-v00@openssh.com ends the real list; libssh adds it itself.
        "sntrup761x25519-sha512,sntrup761x25519-sha512@openssh.com,curve25519-sha256,curve25519-sha256@libssh.org,"
        "ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,diffie-hellman-group-exchange-sha256,"
        "diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,diffie-hellman-group14-sha256",
        "rsa-sha2-512,rsa-sha2-256,ecdsa-sha2-nistp256,ssh-ed25519",
        OPENSSH_CIPHERS,
        OPENSSH_MACS,
        OPENSSH_COMPRESSION,
    },
    APACHE_SNAKEOIL,
    "220 (vsFTPd 3.0.3)\r\n",
    "Apache/2.4.72 (Debian)",
    "ESMTP Postfix (Debian/GNU)",
    "Dovecot (Debian) ready.",
    "Dovecot (Debian) ready.",
    "5.5.5-10.11.19-MariaDB-0+deb12u1",
    telnet_debian_12,
    redis_debian_12,
    postgres_debian_12,
    memcached_debian_12,
    // Neither is a Debian package, so the releases a version scan names: MongoDB 3.6 (6.0
    // refuses nmap's OP_QUERY probe unnamed) and Elasticsearch before its X-elastic-product
    // header.
    mongodb_ubuntu_20_04,
    elasticsearch_7_10,
    mssql_2019,
    smb::samba_debian_12,
    rdp_xrdp_0_9,
    shell::shell_debian_12,
    LINUX_PORTS,
    LINUX_UDP_PORTS,
    "kamailio (5.6.3 (x86_64/linux))",
    "",
};

constexpr Persona UBUNTU_20_04{
    "ubuntu-20.04",
    "",
    "Ubuntu 20.04.4 LTS",
    {
        "OpenSSH_8.2p1 Ubuntu-4ubuntu0.5",
        "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
        "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
        "diffie-hellman-group14-sha256",
        "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp256,ssh-ed25519",
        OPENSSH_CIPHERS,
        OPENSSH_MACS,
        OPENSSH_COMPRESSION,
    },
    APACHE_SNAKEOIL,
    "220 (vsFTPd 3.0.3)\r\n",
    "Apache/2.4.41 (Ubuntu)",
    "ESMTP Postfix (Ubuntu)",
    "Dovecot (Ubuntu) ready.",
    "Dovecot (Ubuntu) ready.",
    "8.0.30-0ubuntu0.20.04.2",
    telnet_ubuntu_20_04,
    redis_ubuntu_20_04,
    postgres_ubuntu_20_04,
    memcached_ubuntu_20_04,
    mongodb_ubuntu_20_04,
    elasticsearch_7_10,
    mssql_2019,
    smb::samba_ubuntu_20_04,
    rdp_windows,
    shell::shell_ubuntu_20_04,
    LINUX_PORTS,
    LINUX_UDP_PORTS,
    "Asterisk PBX 16.2.1~dfsg-2ubuntu1",
    "asterisk",
};

constexpr Persona WINDOWS_SERVER_2019{
    "windows-server-2019",
    "",
    "Windows Server 2019 Standard 10.0.17763",
    {
        "OpenSSH_for_Windows_7.7",
        "curve25519-sha256,curve25519-sha256@libssh.org,ecdh-sha2-nistp256,ecdh-sha2-nistp384,ecdh-sha2-nistp521,"
        "diffie-hellman-group-exchange-sha256,diffie-hellman-group16-sha512,diffie-hellman-group18-sha512,"
        "diffie-hellman-group14-sha256,diffie-hellman-group14-sha1",
        "rsa-sha2-512,rsa-sha2-256,ssh-rsa,ecdsa-sha2-nistp256,ssh-ed25519",
        OPENSSH_CIPHERS,
        OPENSSH_MACS,
        OPENSSH_COMPRESSION,
    },
    // IIS 10 on Schannel: TLS 1.0 to 1.2, the server's order (the RSA suites of Windows
    // Server 2019's default list), no tickets, a binding without SNI.
    {
        "ECDHE-RSA-AES256-GCM-SHA384:ECDHE-RSA-AES128-GCM-SHA256:ECDHE-RSA-AES256-SHA384:ECDHE-RSA-AES128-SHA256:"
        "ECDHE-RSA-AES256-SHA:ECDHE-RSA-AES128-SHA:AES256-GCM-SHA384:AES128-GCM-SHA256:AES256-SHA256:AES128-SHA256:"
        "AES256-SHA:AES128-SHA:DES-CBC3-SHA:@SECLEVEL=0",
        "",
        0x0301,
        0x0303,
        true,
        false,
        false,
        CertificateShape::iis_self_signed,
        "decoy_tls_iis.pem",
    },
    "220 Microsoft FTP Service\r\n",
    "Microsoft-IIS/10.0",
    "Microsoft ESMTP MAIL Service ready",
    "Microsoft Exchange Server POP3 server ready.",
    "The Microsoft Exchange IMAP4 service is ready.",
    "8.0.36",
    telnet_windows_server_2019,
    nullptr,               // no Redis, memcached or MongoDB on this machine
    postgres_ubuntu_20_04, // PostgreSQL 12: the same refusals on Windows
    nullptr,
    nullptr,
    elasticsearch_7_10,
    mssql_2019,
    smb::windows_server_2019,
    rdp_windows,
    nullptr, // no Linux shell to show
    WINDOWS_PORTS,
    WINDOWS_UDP_PORTS,
    "",
    "",
};

// The persona when the settings name none: the build platform's own kind of machine
// (VANTREL_WINDOWS_BUILD comes from the build).
constexpr const Persona* BUILD_DEFAULT = VANTREL_WINDOWS_BUILD ? &WINDOWS_SERVER_2019 : &UBUNTU_20_04;

constexpr std::array<const Persona*, 3> TABLE = [] {
    std::array<const Persona*, 3> all{&UBUNTU_20_04, &DEBIAN_12, &WINDOWS_SERVER_2019};
    // The build's default first.
    for (std::size_t i = 0; i < all.size(); ++i) {
        if (all[i] == BUILD_DEFAULT)
            std::swap(all[0], all[i]);
    }
    return all;
}();

} // namespace

std::string Persona::host() const {
    return host_name.empty() ? decoy_host_name() : std::string(host_name);
}

bool Persona::opens(int port) const {
    return std::find(ports.begin(), ports.end(), port) != ports.end();
}

bool Persona::opens_udp(int port) const {
    return std::find(udp_ports.begin(), udp_ports.end(), port) != udp_ports.end();
}

std::span<const Persona* const> all_personas() {
    return TABLE;
}

const Persona* find_persona(std::string_view name) {
    for (const Persona* persona : TABLE) {
        if (persona->name == name)
            return persona;
    }
    return nullptr;
}

const Persona& default_persona() {
    return *TABLE[0];
}

bool persona_named(const Settings& settings) {
    if (!settings.is_object() || !settings.contains("persona"))
        return false;
    const auto& value = settings["persona"];
    return value.is_string() && find_persona(value.get_ref<const std::string&>()) != nullptr;
}

const Persona& persona_setting(const Settings& settings) {
    if (!settings.is_object() || !settings.contains("persona"))
        return default_persona();
    const auto& value = settings["persona"];
    if (value.is_string()) {
        if (const Persona* persona = find_persona(value.get_ref<const std::string&>()))
            return *persona;
    }
    std::string names;
    for (const Persona* persona : TABLE)
        names += (names.empty() ? "\"" : ", \"") + std::string(persona->name) + "\"";
    std::cerr << "honeypot_config.json: persona must be one of " << names << "; using \"" << default_persona().name
              << "\"\n";
    return default_persona();
}

} // namespace vantrel::decoys
