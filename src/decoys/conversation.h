#pragma once

#include "core/event_log.h"
#include "core/settings.h"
#include "decoys/personas/persona.h"

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

// The interactive decoys: a protocol as a conversation apart from any socket (bytes in,
// bytes out), and what one conversation leaves in the event log.
namespace vantrel::decoys {

// `decoy_mode`: "banner" (the default) greets, reads once and closes; "interactive" lets
// the ports that have a conversation talk until the peer is done.
enum class DecoyMode { banner, interactive };

// Absent gives banner silently; any other value than the two gives one line on stderr and
// banner.
DecoyMode decoy_mode_setting(const Settings& settings);
// `listen_ipv6`: false when absent; anything but true or false gets one stderr line.
bool listen_ipv6_setting(const Settings& settings);

// How long and how much one interactive connection may take.
struct ConversationLimits {
    std::chrono::milliseconds overall{30'000};
    std::chrono::milliseconds idle{10'000};
    std::size_t read_bytes = 64 * 1024;
};

inline constexpr std::size_t TRANSCRIPT_LIMIT = 2048;
inline constexpr std::string_view TRANSCRIPT_SEPARATOR = " | ";
// The longest event line a conversation may leave, line end not counted.
inline constexpr std::size_t EVENT_LINE_LIMIT = 16 * 1024;
// What one captured text member may hold, in bytes of UTF-8: names and versions, login
// fields, request targets and fingerprints, and challenge-response lines for crackers.
inline constexpr std::size_t NAME_LIMIT = 256;
inline constexpr std::size_t LOGIN_FIELD_LIMIT = 512;
inline constexpr std::size_t LONG_MEMBER_LIMIT = 1024;
inline constexpr std::size_t RESPONSE_LIMIT = 4096;

// Text from a peer made fit for a record: invalid UTF-8 as U+FFFD, tab as a blank, other
// control characters (C0, DEL, C1) dropped, at most `limit` bytes, cut between characters.
std::string readable_text(std::string_view bytes, std::size_t limit);
// The same; `cut` turns true when the text did not fit in `limit`.
std::string readable_text(std::string_view bytes, std::size_t limit, bool& cut);

// A readable account of a conversation: parts joined by " | ", at most 2048 bytes. The
// logins come first, in the order tried, then the other steps in order, so no amount of
// other talk can push a login out. Parts are cleaned as readable_text does; what does not
// fit is cut between characters and the rest is dropped.
class Transcript {
public:
    void add(std::string_view part);
    // A login attempt, shown ahead of every other step.
    void add_login(std::string_view part);
    // The logins of `other` after ours, its other steps after ours.
    void add_all(const Transcript& other);
    const std::string& text() const { return joined; }

private:
    static void append_part(std::string& section, bool& full, std::string_view part);
    void join();

    std::string logins;
    std::string steps;
    std::string joined;
    bool logins_full = false;
    bool steps_full = false;
};

// What a conversation learnt about its peer. `logins` holds {"user", "password"} or
// {"user", "key"} objects in the order tried; the members of `extra` (e.g. "request",
// "sni") follow `logins` in the record, in the order they were set.
struct ConversationRecord {
    std::string protocol;
    std::string client;
    nlohmann::ordered_json logins = nlohmann::ordered_json::array();
    nlohmann::ordered_json extra = nlohmann::ordered_json::object();
    Transcript transcript;
    // A captured text was cut to its bound on the way in; the line will say so.
    bool truncated = false;
    // When set, the finished event goes through it to the sink: it may add to the event and
    // hand it on later (the shell's fetches still under way). Unset: straight to the sink.
    std::function<void(EventRecord, std::function<void(EventRecord)>)> deliver;

    // Adds a login to `logins` and "login <user> / <password>" to the transcript's logins.
    void add_password_login(std::string_view user, std::string_view password);
};

// One connection's protocol, apart from any socket. Must never throw into its runner: bad
// input ends the conversation (finished() turns true).
class Conversation {
public:
    virtual ~Conversation() = default;
    // Bytes sent when the connection is accepted (may be empty).
    virtual std::string start() = 0;
    // Bytes from the peer; gives the bytes to send back.
    virtual std::string feed(std::string_view in) = 0;
    // True once the connection should close after sending what feed() gave.
    virtual bool finished() const = 0;
    // The peer closed or a limit was reached: the last chance to note unfinished state.
    virtual void on_close() {}
    // The peer's address, told before start().
    virtual void set_peer(const std::string& /*address*/) {}
    // Once a conversation became a longer one (a shell behind a login), the limits it now
    // needs from its start; nullopt keeps the port's.
    virtual std::optional<ConversationLimits> longer_limits() const { return std::nullopt; }

    ConversationRecord record;
};

class ShellService;

// The conversation of a decoy port, speaking as `persona`; nullptr keeps the port's banner
// behaviour even in interactive mode. `shell`: the logins let into the emulated shell
// (nullptr: every login refused).
std::unique_ptr<Conversation> make_conversation(int port, const Persona& persona = default_persona(),
                                                std::shared_ptr<ShellService> shell = nullptr);

// The line of an ended conversation: the four members of every decoy event, then
// `protocol`, `client` (when known), `logins` and the members of `extra`. A member of
// `extra` that would repeat one of those, or that the alert rules read ("threat_type",
// "severity"), is left out.
//
// Every captured text is cleaned as readable_text does and bounded: 256 bytes for names,
// versions and the other short members, 512 for login fields, 1,024 for request targets,
// fingerprints and keys, 2,048 for the payload. The whole line stays within
// EVENT_LINE_LIMIT: when it would not, the payload is cut first (from its end, so the
// logins at its front stay), then the longest captured texts, then the last logins. The
// member "truncated": true, last in the line, says that a captured text did not fit its
// bound or the line its limit.
// Hands `event` to `sink`, through `record.deliver` when it is set.
void deliver_event(const ConversationRecord& record, EventRecord event, const std::function<void(EventRecord)>& sink);

EventRecord make_conversation_event(std::string timestamp, std::string src_ip, int port, std::string payload,
                                    const ConversationRecord& record);

} // namespace vantrel::decoys
