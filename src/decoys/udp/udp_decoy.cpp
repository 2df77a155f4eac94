/*
 * Dispatches each UDP datagram by its destination port to that protocol's handler, rewrites the
 * resulting record's text as valid UTF-8, and empties any answer longer than the request.
 * AnswerRate keeps one token bucket for all answers and one per source. Each bucket is refilled on
 * every call from the time elapsed since its last refill, so no timer is needed. UdpWindows keys
 * windows by source address and port. The first datagram of a key opens an entry holding its
 * account and bytes; a later one that finds the window open only raises the count and merges its
 * logins and list members in. make_window_event turns a closed entry into its event line.
 */
#include "decoys/udp/udp_decoy.h"

#include "decoys/protocols/common.h"
#include "decoys/protocols/udp/dns.h"
#include "decoys/protocols/udp/ntp.h"
#include "decoys/protocols/udp/sip.h"
#include "decoys/protocols/udp/snmp.h"
#include "decoys/protocols/udp/text_probes.h"

#include <algorithm>
#include <iostream>

namespace vantrel::decoys::udp {

namespace {

using ojson = nlohmann::ordered_json;

// One row per UDP decoy port, searched linearly by udp_protocol. A port listed here is only
// answered if the switch in handle_datagram also names it.
struct UdpPort {
    int port;
    std::string_view protocol;
};
constexpr UdpPort PORTS[] = {
    {53, "dns"}, {123, "ntp"}, {161, "snmp"}, {1900, "ssdp"}, {5060, "sip"}, {11211, "memcached-udp"},
};

// `item` added to the list `into` unless it holds it already or is full.
void add_once(ojson& into, const ojson& item, std::size_t cap) {
    // The cap is checked before the search, so a full list silently drops even new items.
    // std::find compares whole JSON values, so {"user":"a"} and {"user":"a","pass":"b"} count as
    // different items.
    if (into.size() >= cap || std::find(into.begin(), into.end(), item) != into.end())
        return;
    into.push_back(item);
}

// Peer bytes become valid UTF-8 before they reach a record: the windows compare and keep
// them, and every reader of a record takes it as JSON.
void clean_strings(ojson& value) {
    // Only string leaves are rewritten. The recursion walks arrays and object values alike, but it
    // leaves object keys as they are, and numbers, booleans and null pass through untouched.
    if (auto* text = value.get_ptr<std::string*>()) {
        *text = clean_text(*text);
    } else if (value.is_structured()) {
        for (auto& item : value)
            clean_strings(item);
    }
}

// Folds a later datagram's record into the window's record. Logins join up to WINDOW_LOGINS, the
// first non-empty client stays, and truncated stays true once set. Each extra member keeps its
// first value unless both sides are arrays. Example: into.extra {"oid":["1.3"],"v":1} merged with
// {"oid":["1.3","1.4"],"v":2} gives oid ["1.3","1.4"] and v 1.
void merge_record(ConversationRecord& into, const ConversationRecord& from) {
    if (from.logins.is_array()) {
        for (const auto& login : from.logins)
            add_once(into.logins, login, WINDOW_LOGINS);
    }
    if (into.client.empty())
        into.client = from.client;
    into.truncated = into.truncated || from.truncated;
    if (!from.extra.is_object())
        return;
    for (auto it = from.extra.begin(); it != from.extra.end(); ++it) {
        // A member new to the window is copied whole, whatever its type.
        if (!into.extra.contains(it.key())) {
            into.extra[it.key()] = it.value();
            continue;
        }
        auto& mine = into.extra[it.key()];
        // Scalars and objects already present keep the window's first value; only two arrays are
        // combined, item by item.
        if (mine.is_array() && it.value().is_array()) {
            for (const auto& item : it.value())
                add_once(mine, item, WINDOW_LIST_ITEMS);
        }
    }
}

} // namespace

bool udp_decoys_setting(const Settings& settings) {
    // contains is checked first because operator[] on a const JSON object needs the key to be
    // present.
    if (!settings.is_object() || !settings.contains("udp_decoys"))
        return false;
    const auto& value = settings["udp_decoys"];
    if (value.is_boolean())
        return value.get<bool>();
    std::cerr << "honeypot_config.json: udp_decoys must be true or false; using false\n";
    return false;
}

std::string_view udp_protocol(int port) {
    for (const auto& p : PORTS) {
        if (p.port == port)
            return p.protocol;
    }
    return {};
}

// Each case builds a DatagramOutcome. SIP also gets the persona's server name and realm, and the
// realm falls back to the persona's host when it is empty.
std::optional<DatagramOutcome> handle_datagram(int port, std::string_view datagram, const Persona& persona,
                                               std::chrono::system_clock::time_point now) {
    std::optional<DatagramOutcome> out;
    switch (port) {
    case 53:
        out = dns_datagram(datagram);
        break;
    case 123:
        out = ntp_datagram(datagram, now);
        break;
    case 161:
        out = snmp_datagram(datagram);
        break;
    case 1900:
        out = ssdp_datagram(datagram);
        break;
    case 5060:
        out = sip_datagram(
            datagram,
            SipServer{persona.sip_server, persona.sip_realm.empty() ? persona.host() : std::string(persona.sip_realm)});
        break;
    case 11211:
        out = memcached_udp_datagram(datagram);
        break;
    default:
        // Unknown ports return here, before the cleaning below, which dereferences out.
        return std::nullopt;
    }
    // Cleaning happens before the record reaches a window, so merge_record's duplicate checks
    // compare cleaned text.
    clean_strings(out->record.logins);
    clean_strings(out->record.extra);
    out->record.client = clean_text(out->record.client);
    // The one rule that keeps a decoy from being anyone's amplifier: never more bytes out
    // than came in.
    if (out->answer.size() > datagram.size())
        out->answer.clear();
    // An emptied answer still returns the outcome, so the datagram is recorded even when nothing
    // goes back. Example: a 17-byte request whose reply would be 300 bytes yields an empty answer
    // and an intact record.
    return out;
}

// The overall bucket starts full at limits.total with a zero time point, so its first refill
// leaves it full and only moves its time forward.
AnswerRate::AnswerRate(Limits limits) : limits(limits), overall{limits.total, Clock::time_point{}} {}

// Adds the elapsed seconds times rate, capped at rate, so a bucket never holds more than one
// second's worth. With per_source 10, an empty bucket left idle for 0.3 s holds 3 tokens. A time
// earlier than the bucket's own never lowers either at or tokens.
void AnswerRate::refill(Bucket& bucket, double rate, Clock::time_point now) const {
    if (now > bucket.at) {
        const double seconds = std::chrono::duration<double>(now - bucket.at).count();
        bucket.tokens = std::min(rate, bucket.tokens + seconds * rate);
    }
    bucket.at = std::max(bucket.at, now);
}

// Only buckets that have refilled to full are dropped. A full bucket acts exactly like a newly
// created one, so forgetting it changes no later answer.
void AnswerRate::forget_idle(Clock::time_point now) {
    for (auto it = buckets.begin(); it != buckets.end();) {
        refill(it->second, limits.per_source, now);
        if (it->second.tokens >= limits.per_source)
            it = buckets.erase(it);
        else
            ++it;
    }
}

// The overall bucket is refilled even when the call ends in a refusal. A newcomer arriving past
// max_sources triggers one forget_idle pass over every bucket; if no bucket was idle, it is
// refused and gets no bucket. A new bucket starts full, so a fresh source can get up to per_source
// answers at once. Both buckets must hold a whole token, and they are charged only together.
bool AnswerRate::allow(const std::string& source, Clock::time_point now) {
    refill(overall, limits.total, now);
    auto it = buckets.find(source);
    if (it == buckets.end()) {
        if (buckets.size() >= limits.max_sources) {
            forget_idle(now);
            if (buckets.size() >= limits.max_sources)
                return false;
        }
        it = buckets.emplace(source, Bucket{limits.per_source, now}).first;
    }
    refill(it->second, limits.per_source, now);
    if (it->second.tokens < 1 || overall.tokens < 1)
        return false;
    it->second.tokens -= 1;
    overall.tokens -= 1;
    return true;
}

// find_open may close other windows as a side effect, and those are returned in closed. A window
// found open takes this datagram's count and record, but not its bytes.
std::vector<WindowEntry> UdpWindows::add(const std::string& src_ip, int port, Clock::time_point now,
                                         std::string_view datagram, DatagramOutcome outcome) {
    std::vector<WindowEntry> closed;
    auto key = std::make_pair(src_ip, port);
    if (WindowEntry* open = windows.find_open(key, now, closed)) {
        ++open->datagrams;
        merge_record(open->record, outcome.record);
        return closed;
    }
    WindowEntry entry;
    entry.src_ip = src_ip;
    entry.port = port;
    entry.opened = now;
    entry.datagrams = 1;
    // The handler's transcript comes first; only when the handler wrote none does the datagram's
    // readable text stand in, up to TRANSCRIPT_LIMIT.
    entry.first_payload = outcome.record.transcript.text();
    if (entry.first_payload.empty())
        entry.first_payload = readable_text(datagram, TRANSCRIPT_LIMIT);
    // substr clamps to the datagram's length, so a 20-byte datagram keeps all 20 bytes and a
    // 2000-byte one keeps its first 512.
    entry.first_bytes = std::string(datagram.substr(0, FIRST_BYTES_KEPT));
    entry.record = std::move(outcome.record);
    // When too many windows are open, this entry comes back in closed at once instead of waiting
    // for its window to end.
    windows.open(std::move(key), std::move(entry), now, closed);
    return closed;
}

// Works on a copy of the record, so the entry is left unchanged. The two members set here
// overwrite any member the handler gave the same name.
EventRecord make_window_event(std::string timestamp, const WindowEntry& entry) {
    ConversationRecord record = entry.record;
    record.extra["datagrams"] = entry.datagrams;
    record.extra["payload_hex"] = to_hex(entry.first_bytes);
    return make_conversation_event(std::move(timestamp), entry.src_ip, entry.port, entry.first_payload, record);
}

} // namespace vantrel::decoys::udp
