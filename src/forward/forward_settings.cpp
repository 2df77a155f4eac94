/*
 * Turns the settings member forward into ForwardSettings. The syslog URL gives the transport, its
 * default port, the host and an optional port; the other members give TLS files, message format,
 * app name and sensor name. A URL that cannot be used turns forwarding off with one line on err. A
 * bad optional member gives a line and keeps its default.
 */
#include "forward/forward_settings.h"

#include "core/app_files.h"

#include <charconv>

namespace vantrel::forward {

namespace {

constexpr const char* PREFIX = "settings: forward: ";

// Absent and null both mean "not given", silently. A non-text or empty value is reported under its
// key and then also treated as not given.
std::optional<std::string> text_member(const Settings& value, const char* key, std::ostream& err) {
    const auto it = value.find(key);
    if (it == value.end() || it->is_null()) return std::nullopt;
    if (!it->is_string() || it->get_ref<const std::string&>().empty()) {
        err << PREFIX << "\"" << key << "\" must be a non-empty text; it is left out" << std::endl;
        return std::nullopt;
    }
    return it->get<std::string>();
}

// A relative name such as ca.pem becomes APP_DIR()/ca.pem; an absolute path is kept as it is.
std::filesystem::path in_app_dir(const std::string& name) {
    const auto p = path_from_utf8(name);
    return p.is_absolute() ? p : APP_DIR() / p;
}

} // namespace

std::string collector_name(const ForwardSettings& s) {
    // Any colon in the host marks an IPv6 literal, which gets brackets: host ::1 with port 6514
    // gives [::1]:6514.
    const bool v6 = s.host.find(':') != std::string::npos;
    return (v6 ? "[" + s.host + "]" : s.host) + ":" + std::to_string(s.port);
}

std::optional<ForwardSettings> forward_settings(const Settings& settings, const std::string& default_sensor,
                                                std::ostream& err) {
    if (!settings.is_object()) return std::nullopt;
    const auto it = settings.find("forward");
    if (it == settings.end() || it->is_null()) return std::nullopt;
    const auto off = [&](const std::string& why) -> std::optional<ForwardSettings> {
        err << PREFIX << why << "; forwarding is off" << std::endl;
        return std::nullopt;
    };
    if (!it->is_object()) return off("must be an object such as {\"syslog\": \"tls://collector:6514\"}");
    const Settings& value = *it;
    const auto syslog = value.find("syslog");
    if (syslog == value.end() || !syslog->is_string()) {
        return off("\"syslog\" must be a text such as \"tls://collector:6514\"");
    }
    const std::string url = syslog->get<std::string>();
    ForwardSettings s;
    std::string_view rest = url;
    std::uint16_t default_port = 0;
    if (rest.starts_with("tls://")) {
        s.transport = Transport::tls;
        default_port = 6514;
        rest.remove_prefix(6);
    } else if (rest.starts_with("tcp://")) {
        s.transport = Transport::tcp;
        default_port = 514;
        rest.remove_prefix(6);
    } else if (rest.starts_with("udp://")) {
        s.transport = Transport::udp;
        default_port = 514;
        rest.remove_prefix(6);
    } else {
        return off("\"syslog\" must start with tls://, tcp:// or udp:// (got \"" + url + "\")");
    }
    if (!rest.empty() && rest.back() == '/') rest.remove_suffix(1);
    std::string_view port_text;
    if (rest.starts_with("[")) {
        const auto close = rest.find(']');
        if (close == std::string_view::npos) return off("\"syslog\" has an unclosed [ in \"" + url + "\"");
        s.host = std::string(rest.substr(1, close - 1));
        rest.remove_prefix(close + 1);
        if (rest.starts_with(":")) {
            port_text = rest.substr(1);
        } else if (!rest.empty()) {
            return off("\"syslog\" has text after the address in \"" + url + "\"");
        }
    } else {
        const auto colon = rest.rfind(':');
        s.host = std::string(rest.substr(0, colon));
        if (colon != std::string_view::npos) port_text = rest.substr(colon + 1);
    }
    // ':' is allowed so that bracketed IPv6 hosts pass this check; an empty host is caught just
    // after it.
    for (char c : s.host) {
        const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                        c == '-' || c == '_' || c == ':';
        if (!ok) return off("\"syslog\" has a host name that is not one: \"" + url + "\"");
    }
    if (s.host.empty()) return off("\"syslog\" names no host: \"" + url + "\"");
    s.port = default_port;
    // An empty port text, including the one after a trailing colon, keeps the transport's default:
    // 6514 for tls, 514 otherwise. from_chars must use up the whole text, so 65a, 0 and 70000 are
    // all refused.
    if (!port_text.empty()) {
        unsigned port = 0;
        const auto [end, ec] = std::from_chars(port_text.data(), port_text.data() + port_text.size(), port);
        if (ec != std::errc{} || end != port_text.data() + port_text.size() || port == 0 || port > 65535) {
            return off("\"syslog\" has a port that is not 1 to 65535: \"" + url + "\"");
        }
        s.port = static_cast<std::uint16_t>(port);
    }

    if (const auto ca = text_member(value, "ca_file", err)) s.ca_file = in_app_dir(*ca);
    const auto cert = text_member(value, "cert_file", err);
    const auto key = text_member(value, "key_file", err);
    // A cert_file without key_file, or the reverse, is reported and both are dropped.
    if (cert.has_value() != key.has_value()) {
        err << PREFIX << "\"cert_file\" and \"key_file\" go together; without both no client certificate is sent"
            << std::endl;
    } else if (cert) {
        s.cert_file = in_app_dir(*cert);
        s.key_file = in_app_dir(*key);
    }
    // These files are still stored for tcp and udp; the warning is the only effect.
    if (s.transport != Transport::tls && (!s.ca_file.empty() || !s.cert_file.empty())) {
        err << PREFIX << "\"ca_file\", \"cert_file\" and \"key_file\" serve tls:// only; they are not used" << std::endl;
    }

    // json is the default; any format text other than json or cef is warned about and json stays.
    s.context.format = Format::json;
    if (const auto format = text_member(value, "format", err)) {
        if (*format == "cef") {
            s.context.format = Format::cef;
        } else if (*format != "json") {
            err << PREFIX << "\"format\" must be \"json\" or \"cef\" (got \"" << *format << "\"); json is used"
                << std::endl;
        }
    }
    s.context.app_name = "HoneypotVantrel";
    if (const auto app = text_member(value, "app_name", err)) {
        if (valid_header_field(*app, 48)) {
            s.context.app_name = *app;
        } else {
            err << PREFIX << "\"app_name\" must be 1 to 48 printable ASCII characters without spaces; "
                << s.context.app_name << " is used" << std::endl;
        }
    }
    // The host's own name goes through the same check as hostname; a name that fails it, such as
    // an empty one, becomes "-".
    s.context.sensor = valid_header_field(default_sensor, 255) ? default_sensor : std::string("-");
    if (const auto host = text_member(value, "hostname", err)) {
        if (valid_header_field(*host, 255)) {
            s.context.sensor = *host;
        } else {
            err << PREFIX << "\"hostname\" must be 1 to 255 printable ASCII characters without spaces; "
                << s.context.sensor << " is used" << std::endl;
        }
    }
    return s;
}

} // namespace vantrel::forward
