#pragma once

#include "core/event_log.h"
#include "core/settings.h"
#include "decoys/personas/persona.h"
#include "decoys/protocols/udp/datagram.h"
#include "decoys/source_windows.h"

#include <chrono>
#include <cstddef>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

// UDP decoys apart from sockets: which protocol a port speaks, the rules every answer obeys
// (never larger than its request, a rate per source and in all), and the window that turns
// a stream of datagrams from one source into one event line.
namespace vantrel::decoys::udp {

// `udp_decoys`: true opens the persona's UDP ports in interactive mode. Absent gives false
// silently; anything but true or false gives one line on stderr and false.
bool udp_decoys_setting(const Settings& settings);

// The protocol name of a UDP decoy port ("dns", "snmp", ...); empty for a port without one.
std::string_view udp_protocol(int port);

// One datagram to `port` as that port's protocol takes it, speaking as `persona`; `now` is
// the wall clock (NTP's timestamps). nullopt for a port without a UDP decoy. The answer is
// already cut to nothing when it would be larger than `datagram`.
std::optional<DatagramOutcome> handle_datagram(int port, std::string_view datagram, const Persona& persona,
                                               std::chrono::system_clock::time_point now);

// Answers per source and in all, as token buckets refilled continuously: a burst up to the
// rate, then the rate. Sources seen are bounded: an idle full bucket is forgotten, and past
// `max_sources` a newcomer gets no answer until room comes back.
class AnswerRate {
public:
    using Clock = std::chrono::steady_clock;
    struct Limits {
        double per_source = 10; // answers per second
        double total = 1000;    // answers per second
        std::size_t max_sources = 16384;
    };
    AnswerRate() : AnswerRate(Limits{}) {}
    explicit AnswerRate(Limits limits);

    // True, taking one answer from both buckets, when `source` may be answered now.
    bool allow(const std::string& source, Clock::time_point now);
    std::size_t sources() const { return buckets.size(); }

private:
    struct Bucket {
        double tokens;
        Clock::time_point at;
    };
    void refill(Bucket& bucket, double rate, Clock::time_point now) const;
    void forget_idle(Clock::time_point now);

    Limits limits;
    Bucket overall;
    std::unordered_map<std::string, Bucket> buckets;
};

// The datagrams of one source to one port within a window, as one event: the count, the
// first datagram's account and bytes, the logins of all of them (each once) and the members
// they named (the first value of each; lists joined, each item once).
struct WindowEntry {
    std::string src_ip;
    int port = 0;
    std::chrono::steady_clock::time_point opened;
    std::size_t datagrams = 0;
    std::string first_payload; // the first datagram's account, or its readable bytes
    std::string first_bytes;   // up to FIRST_BYTES_KEPT of the first datagram
    ConversationRecord record;
};

inline constexpr std::chrono::seconds UDP_WINDOW{10};
inline constexpr std::size_t FIRST_BYTES_KEPT = 512;
// Logins and list items one window keeps; a brute force past them is still counted.
inline constexpr std::size_t WINDOW_LOGINS = 32;
inline constexpr std::size_t WINDOW_LIST_ITEMS = 32;

class UdpWindows {
public:
    using Clock = std::chrono::steady_clock;
    explicit UdpWindows(Clock::duration length = UDP_WINDOW, std::size_t max_open = 16384)
        : windows(length, max_open) {}

    // Counts a datagram into its source's window; a window that was full (too many open)
    // comes back closed at once, so nothing is lost.
    std::vector<WindowEntry> add(const std::string& src_ip, int port, Clock::time_point now, std::string_view datagram,
                                 DatagramOutcome outcome);
    // Windows open for their whole length by `now`.
    std::vector<WindowEntry> take_expired(Clock::time_point now) { return windows.take_expired(now); }
    std::vector<WindowEntry> take_all() { return windows.take_all(); }
    std::size_t open() const { return windows.size(); }

private:
    SourceWindows<std::pair<std::string, int>, WindowEntry> windows;
};

// The event line of a closed window: as make_conversation_event makes it, with
// `datagrams` and the first datagram's bytes in hex (`payload_hex`) after the record's
// members.
EventRecord make_window_event(std::string timestamp, const WindowEntry& entry);

} // namespace vantrel::decoys::udp
