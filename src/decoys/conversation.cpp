#include "decoys/conversation.h"

#include "core/text_util.h"

#include <array>
#include <iostream>

namespace vantrel::decoys {

namespace {

// The longest prefix of valid UTF-8 `text` that fits in `limit` bytes and ends between
// characters.
std::string_view fitting_prefix(std::string_view text, std::size_t limit) {
    if (text.size() <= limit)
        return text;
    std::size_t cut = limit;
    while (cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80)
        --cut;
    return text.substr(0, cut);
}

} // namespace

DecoyMode decoy_mode_setting(const Settings& settings) {
    if (!settings.is_object() || !settings.contains("decoy_mode"))
        return DecoyMode::banner;
    const auto& value = settings["decoy_mode"];
    if (value.is_string()) {
        const auto& text = value.get_ref<const std::string&>();
        if (text == "banner")
            return DecoyMode::banner;
        if (text == "interactive")
            return DecoyMode::interactive;
    }
    std::cerr << "honeypot_config.json: decoy_mode must be \"banner\" or \"interactive\"; using \"banner\"\n";
    return DecoyMode::banner;
}

std::string readable_text(std::string_view bytes, std::size_t limit) {
    std::string out;
    out.reserve(std::min(bytes.size(), limit));
    std::size_t i = 0;
    while (i < bytes.size()) {
        char32_t cp = 0;
        decode_utf8_at(bytes, i, cp); // an invalid sequence gives U+FFFD
        if (cp == U'\t')
            cp = U' ';
        else if (cp < 0x20 || (cp >= 0x7F && cp <= 0x9F))
            continue;
        std::string encoded;
        append_utf8(encoded, cp);
        if (out.size() + encoded.size() > limit)
            break;
        out += encoded;
    }
    return out;
}

void Transcript::add(std::string_view part) {
    if (full)
        return;
    std::string piece = joined.empty() ? std::string{} : std::string(TRANSCRIPT_SEPARATOR);
    const std::string clean = readable_text(part, TRANSCRIPT_LIMIT);
    if (clean.empty())
        return;
    piece += clean;
    const std::size_t room = TRANSCRIPT_LIMIT - joined.size();
    if (piece.size() > room) {
        full = true;
        piece = std::string(fitting_prefix(piece, room));
    }
    joined += piece;
    if (joined.size() >= TRANSCRIPT_LIMIT)
        full = true;
}

void ConversationRecord::add_password_login(std::string_view user, std::string_view password) {
    // Kept whole in the transcript's terms, but bounded: a megabyte "user name" is cut here.
    constexpr std::size_t FIELD_LIMIT = 512;
    const std::string u = readable_text(user, FIELD_LIMIT);
    const std::string p = readable_text(password, FIELD_LIMIT);
    nlohmann::ordered_json login = nlohmann::ordered_json::object();
    login["user"] = u;
    login["password"] = p;
    logins.push_back(std::move(login));
    transcript.add("login " + u + " / " + p);
}

EventRecord make_conversation_event(std::string timestamp, std::string src_ip, int port, std::string payload,
                                    const ConversationRecord& record) {
    EventRecord event = EventRecord::object();
    event["timestamp"] = std::move(timestamp);
    event["src_ip"] = std::move(src_ip);
    event["target_port"] = port;
    event["payload"] = std::move(payload);
    event["protocol"] = record.protocol;
    if (!record.client.empty())
        event["client"] = record.client;
    event["logins"] = record.logins.is_array() ? record.logins : nlohmann::ordered_json::array();
    if (record.extra.is_object()) {
        for (auto it = record.extra.begin(); it != record.extra.end(); ++it) {
            // The alert rules read these two from an event: a peer must never set them.
            if (it.key() == "threat_type" || it.key() == "severity")
                continue;
            if (!event.contains(it.key()))
                event[it.key()] = it.value();
        }
    }
    return event;
}

} // namespace vantrel::decoys
