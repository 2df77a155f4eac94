#pragma once

#include "core/settings.h"
#include "forward/syslog_format.h"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <ostream>
#include <string>

namespace vantrel::forward {

enum class Transport { tcp, tls, udp };

struct ForwardSettings {
    Transport transport = Transport::tls;
    std::string host;
    std::uint16_t port = 0;
    std::filesystem::path ca_file;   // empty: the system's trusted roots (SSL_CERT_FILE honoured)
    std::filesystem::path cert_file; // client certificate for mutual TLS, with key_file
    std::filesystem::path key_file;
    MessageContext context;
};

// The settings key `forward`, e.g. {"syslog": "tls://collector.example:6514", "ca_file": "ca.pem"}.
// Absent gives nullopt silently (forwarding off). A value that cannot be used gives one line
// on `err` and nullopt; a bad optional member gives one line and that member's default.
// Relative file names are taken in the application directory. `default_sensor` is this
// host's name, used without a `hostname` member.
std::optional<ForwardSettings> forward_settings(const Settings& settings, const std::string& default_sensor,
                                                std::ostream& err);

// "host:port" as stderr lines show it.
std::string collector_name(const ForwardSettings& settings);

} // namespace vantrel::forward
