#include "decoys/conversation.h"

#include "core/json_text.h"
#include "core/text_util.h"

#include <algorithm>
#include <array>
#include <iostream>
#include <vector>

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

bool listen_ipv6_setting(const Settings& settings) {
    if (!settings.is_object() || !settings.contains("listen_ipv6"))
        return false;
    const auto& value = settings["listen_ipv6"];
    if (value.is_boolean())
        return value.get<bool>();
    std::cerr << "honeypot_config.json: listen_ipv6 must be true or false; using false\n";
    return false;
}

std::string readable_text(std::string_view bytes, std::size_t limit) {
    bool cut = false;
    return readable_text(bytes, limit, cut);
}

std::string readable_text(std::string_view bytes, std::size_t limit, bool& cut) {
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
        if (out.size() + encoded.size() > limit) {
            cut = true;
            break;
        }
        out += encoded;
    }
    return out;
}

void Transcript::append_part(std::string& section, bool& full, std::string_view part) {
    if (full)
        return;
    const std::string clean = readable_text(part, TRANSCRIPT_LIMIT);
    if (clean.empty())
        return;
    std::string piece = section.empty() ? std::string{} : std::string(TRANSCRIPT_SEPARATOR);
    piece += clean;
    const std::size_t room = TRANSCRIPT_LIMIT - section.size();
    if (piece.size() > room) {
        full = true;
        piece = std::string(fitting_prefix(piece, room));
    }
    section += piece;
    if (section.size() >= TRANSCRIPT_LIMIT)
        full = true;
}

void Transcript::join() {
    if (logins.empty() || steps.empty()) {
        joined = logins.empty() ? steps : logins;
        return;
    }
    const std::string both = logins + std::string(TRANSCRIPT_SEPARATOR) + steps;
    joined = std::string(fitting_prefix(both, TRANSCRIPT_LIMIT));
}

void Transcript::add(std::string_view part) {
    if (steps_full)
        return;
    append_part(steps, steps_full, part);
    join();
}

void Transcript::add_login(std::string_view part) {
    if (logins_full)
        return;
    append_part(logins, logins_full, part);
    join();
}

void Transcript::add_all(const Transcript& other) {
    if (!other.logins.empty())
        append_part(logins, logins_full, other.logins);
    if (!other.steps.empty())
        append_part(steps, steps_full, other.steps);
    join();
}

void ConversationRecord::add_password_login(std::string_view user, std::string_view password) {
    // Bounded on the way in: a megabyte "user name" is cut here.
    const std::string u = readable_text(user, LOGIN_FIELD_LIMIT, truncated);
    const std::string p = readable_text(password, LOGIN_FIELD_LIMIT, truncated);
    nlohmann::ordered_json login = nlohmann::ordered_json::object();
    login["user"] = u;
    login["password"] = p;
    logins.push_back(std::move(login));
    // Shorter in the transcript, so that several attempts fit ahead of the rest.
    constexpr std::size_t SHOWN = 128;
    transcript.add_login("login " + readable_text(u, SHOWN) + " / " + readable_text(p, SHOWN));
}

namespace {

using ojson = nlohmann::ordered_json;

// The bound of a captured text by the name of its member.
std::size_t member_limit(std::string_view key) {
    if (key == "user" || key == "password" || key == "hash" || key == "challenge" || key == "user_agent")
        return LOGIN_FIELD_LIMIT;
    // The SSH offer cut short would no longer match its HASSH.
    if (key == "request" || key == "target" || key == "ja3" || key == "key" || key == "hassh_algorithms" ||
        key == "commands" || key == "downloads" || key == "payload_hex")
        return LONG_MEMBER_LIMIT;
    // A challenge-response line is only worth keeping whole: a cracker cannot use half of one.
    if (key == "ntlmv2" || key == "ntlmv1" || key == "nt_response")
        return RESPONSE_LIMIT;
    return NAME_LIMIT;
}

// Every text within a captured value cleaned and bounded; member names too.
// `cut` turns true when a text did not fit its bound.
ojson cleaned(const ojson& value, std::size_t limit, bool& cut) {
    if (value.is_string())
        return readable_text(value.get_ref<const std::string&>(), limit, cut);
    if (value.is_array()) {
        ojson out = ojson::array();
        for (const auto& item : value)
            out.push_back(cleaned(item, limit, cut));
        return out;
    }
    if (value.is_object()) {
        ojson out = ojson::object();
        for (auto it = value.begin(); it != value.end(); ++it) {
            const std::string key = readable_text(it.key(), NAME_LIMIT, cut);
            if (!out.contains(key))
                out[key] = cleaned(it.value(), member_limit(key), cut);
        }
        return out;
    }
    return value;
}

// The size of a character in the event line: printable ASCII as itself, quotation mark,
// reverse solidus and the short escapes as two, everything else as \uXXXX (two of them
// above U+FFFF).
std::size_t escaped_size(char32_t cp) {
    if (cp == '"' || cp == '\\' || cp == '\b' || cp == '\f' || cp == '\n' || cp == '\r' || cp == '\t')
        return 2;
    if (cp >= 0x20 && cp < 0x7F)
        return 1;
    return cp > 0xFFFF ? 12 : 6;
}

std::size_t escaped_size(std::string_view text) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        char32_t cp = 0;
        decode_utf8_at(text, i, cp);
        n += escaped_size(cp);
    }
    return n;
}

// The longest prefix whose line form takes at most `room` bytes, cut between characters.
std::string cut_escaped(std::string_view text, std::size_t room) {
    std::size_t n = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        std::size_t next = i;
        char32_t cp = 0;
        decode_utf8_at(text, next, cp);
        const std::size_t size = escaped_size(cp);
        if (n + size > room)
            break;
        n += size;
        i = next;
    }
    return std::string(text.substr(0, i));
}

void collect_texts(ojson& value, std::vector<std::string*>& out) {
    if (auto* text = value.get_ptr<std::string*>()) {
        out.push_back(text);
    } else if (value.is_structured()) {
        for (auto& item : value)
            collect_texts(item, out);
    }
}

// Cuts the longest of `texts` to one common length, no shorter than `floor`, so that the
// line loses at least `excess` bytes where it can. Gives the bytes it took away.
std::size_t cut_longest(const std::vector<std::string*>& texts, std::size_t excess, std::size_t floor) {
    std::vector<std::size_t> sizes;
    std::size_t longest = 0;
    for (const auto* text : texts) {
        sizes.push_back(escaped_size(*text));
        longest = std::max(longest, sizes.back());
    }
    auto removed_at = [&](std::size_t cap) {
        std::size_t removed = 0;
        for (const std::size_t size : sizes)
            removed += size > cap ? size - cap : 0;
        return removed;
    };
    if (longest <= floor)
        return 0;
    // The largest cap that takes enough away (or the floor when none does).
    std::size_t low = floor, high = longest;
    if (removed_at(floor) < excess) {
        high = floor;
    } else {
        while (low < high) {
            const std::size_t mid = low + (high - low + 1) / 2;
            if (removed_at(mid) >= excess)
                low = mid;
            else
                high = mid - 1;
        }
    }
    const std::size_t cap = high;
    std::size_t removed = 0;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (sizes[i] <= cap)
            continue;
        *texts[i] = cut_escaped(*texts[i], cap);
        removed += sizes[i] - escaped_size(*texts[i]);
    }
    return removed;
}

// Brings an event line within EVENT_LINE_LIMIT, in the order the record's comment gives.
void fit_line(EventRecord& event, bool cut) {
    std::size_t size = json_text(event).size();
    if (size <= EVENT_LINE_LIMIT) {
        if (cut)
            event["truncated"] = true;
        return;
    }
    event["truncated"] = true;
    size += std::string_view(R"(, "truncated": true)").size();
    auto excess = [&] { return size > EVENT_LINE_LIMIT ? size - EVENT_LINE_LIMIT : 0; };

    auto& payload = event["payload"].get_ref<std::string&>();
    const std::size_t payload_size = escaped_size(payload);
    payload = cut_escaped(payload, payload_size > excess() ? payload_size - excess() : 0);
    size -= payload_size - escaped_size(payload);
    if (excess() == 0)
        return;

    std::vector<std::string*> learnt;
    for (auto it = event.begin(); it != event.end(); ++it) {
        if (it.key() != "timestamp" && it.key() != "src_ip" && it.key() != "payload" && it.key() != "protocol" &&
            it.key() != "logins")
            collect_texts(it.value(), learnt);
    }
    constexpr std::size_t KEEP_OF_EACH = 64;
    size -= cut_longest(learnt, excess(), KEEP_OF_EACH);
    if (excess() == 0)
        return;

    auto& logins = event["logins"];
    while (excess() > 0 && logins.size() > 1) {
        size -= json_text(logins.back()).size() + 2; // and its ", "
        logins.erase(logins.size() - 1);
    }
    if (excess() == 0)
        return;

    std::vector<std::string*> all;
    for (auto it = event.begin(); it != event.end(); ++it) {
        if (it.key() != "timestamp" && it.key() != "src_ip" && it.key() != "payload" && it.key() != "protocol")
            collect_texts(it.value(), all);
    }
    size -= cut_longest(all, excess(), 0);
}

} // namespace

void deliver_event(const ConversationRecord& record, EventRecord event, const std::function<void(EventRecord)>& sink) {
    if (record.deliver)
        record.deliver(std::move(event), sink);
    else
        sink(std::move(event));
}

EventRecord make_conversation_event(std::string timestamp, std::string src_ip, int port, std::string payload,
                                    const ConversationRecord& record) {
    EventRecord event = EventRecord::object();
    event["timestamp"] = std::move(timestamp);
    event["src_ip"] = std::move(src_ip);
    event["target_port"] = port;
    event["payload"] = readable_text(payload, TRANSCRIPT_LIMIT);
    event["protocol"] = record.protocol;
    bool cut = record.truncated;
    if (!record.client.empty())
        event["client"] = readable_text(record.client, NAME_LIMIT, cut);
    event["logins"] = record.logins.is_array() ? cleaned(record.logins, LOGIN_FIELD_LIMIT, cut) : ojson::array();
    if (record.extra.is_object()) {
        for (auto it = record.extra.begin(); it != record.extra.end(); ++it) {
            const std::string key = readable_text(it.key(), NAME_LIMIT);
            // The alert rules read these two from an event: a peer must never set them. The
            // last one is ours, to say the line was cut.
            if (key == "threat_type" || key == "severity" || key == "truncated")
                continue;
            if (!event.contains(key))
                event[key] = cleaned(it.value(), member_limit(key), cut);
        }
    }
    fit_line(event, cut);
    return event;
}

} // namespace vantrel::decoys
