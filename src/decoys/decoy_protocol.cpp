/*
 * Chooses what a decoy port sends and how a peer's bytes become an event. Banners are picked by
 * port, the HTTP reply goes out only on 80 and 8080, and payload text has its invalid UTF-8
 * dropped and is then trimmed.
 */
#include "decoys/decoy_protocol.h"

#include "core/text_util.h"

namespace vantrel::decoys {

std::string_view banner_for_port(int port) {
    switch (port) {
    case 22:
    case 2222:
        return SSH_BANNER;
    case 21:
        return FTP_BANNER;
    case 23:
        return TELNET_BANNER;
    default:
        // Every other port gets an empty view, which marks it as a silent port.
        return {};
    }
}

bool sends_http_reply(int port) {
    return port == 80 || port == 8080;
}

std::string decode_payload(std::string_view bytes) {
    return trim_unicode(utf8_drop_invalid(bytes));
}

EventRecord make_event(std::string timestamp, std::string src_ip, int port, std::string payload) {
    EventRecord event = EventRecord::object();
    event["timestamp"] = std::move(timestamp);
    event["src_ip"] = std::move(src_ip);
    event["target_port"] = port;
    event["payload"] = std::move(payload);
    return event;
}

} // namespace vantrel::decoys
