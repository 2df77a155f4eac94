#pragma once

#include "core/block_list.h"
#include "core/block_settings.h"
#include "core/eastern_time.h"
#include "core/result.h"

#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

namespace vantrel {

// Everything the program does about blocking a source: the operator's policy (the
// never-block list, the block duration), the firewall, and the block list file
// "blocked_addresses.json", which outlives the process and seeds the memory of what is
// blocked. Several blockers (the watcher's, the console's, a command-line copy of the
// program) share the file under a lock between processes; each notices the others'
// changes before it acts, so an address unblocked elsewhere is blocked again by the next
// attack. Not thread-safe: one blocker per thread.
class SourceBlocker {
public:
    struct RestoreItem {
        std::string address;
        std::optional<TimePoint> expires;
    };
    // The firewall calls; the platform layer's by default, recorders in tests.
    struct Firewall {
        std::function<Status(std::string_view address, std::optional<TimePoint> expires, TimePoint now)> block;
        std::function<Status(std::string_view address)> unblock;
        std::function<Status()> unblock_all;
        std::function<Status(const std::vector<RestoreItem>& items, TimePoint now)> restore;
        std::function<Status(TimePoint now)> sweep;
        // Several new blocks in one call, a failure covering them all; when empty, `block`
        // runs once per address.
        std::function<Status(const std::vector<RestoreItem>& items, TimePoint now)> block_many;
        // What the firewall blocks now, and the one call that puts lost blocks back; without
        // both the firewall is taken at its word and never compared with the list.
        // `complete` false: the firewall's own frame of our blocks (Linux: our table, its
        // sets or drop rules) is gone, so putting back sets it up too.
        struct Listing {
            std::vector<std::string> addresses;
            bool complete = true;
        };
        std::function<Result<Listing>()> list;
        std::function<Status(const std::vector<RestoreItem>& items, TimePoint now)> put_back;
        // Rises each time a firewall call found our table gone and set it up anew: every
        // other block went with it, so they are put back at once.
        std::function<std::uint64_t()> rebuilds;
    };
    static Firewall system_firewall();

    explicit SourceBlocker(Clock clock = system_clock(), Firewall firewall = system_firewall());

    enum class Outcome {
        blocked,         // the firewall took the block now
        already_blocked, // blocked earlier and not expired
        never_block,     // on the operator's never-block list
        exempt,          // IPv6 loopback or link-local
        not_an_address,  // no IP literal: nothing could be blocked
        failed,          // the firewall tool is missing or refused; `error` says why
    };
    struct BlockResult {
        Outcome outcome = Outcome::failed;
        std::string address; // as blocked (mapped IPv6 as IPv4)
        std::string error;
    };
    // `reason` and `port` go into the block list entry.
    BlockResult block(std::string_view source, std::string_view reason, std::string_view port);

    // The same as block() for each request in order, with the work done once for all: one
    // firewall call for the addresses not yet blocked, one write of the file. An address
    // asked for twice is blocked by the first request, already_blocked for the later ones.
    struct BlockRequest {
        std::string_view source;
        std::string_view reason;
        std::string_view port;
    };
    std::vector<BlockResult> block_many(std::span<const BlockRequest> requests);

    // The policy alone, as block() would decide before the firewall (the console's check).
    BlockDecision decide(std::string_view source);
    // The settings as last read (re-read when the settings file changed).
    const BlockSettings& settings();

    // At start: every unexpired entry of the file back into the firewall, expired rules
    // swept. Gives the number of entries restored.
    Result<std::size_t> restore();

    // Unexpired entries of the file, oldest first.
    Result<std::vector<BlockEntry>> list();

    // Lifts the block in the firewall and removes the file entry. `was_listed` tells
    // whether the file held the address.
    Status unblock(std::string_view address, bool* was_listed = nullptr);
    // Gives the number of entries removed.
    Result<std::size_t> unblock_all();

    // Once a minute at most: expired rules swept from the firewall (Windows), expired
    // entries from the file, and the firewall compared with the list (reconcile). True
    // when it ran.
    bool sweep_if_due();

    // Compares the firewall with the block list and puts every unexpired listed block it
    // lost (a flushed ruleset, a firewall reload) back in one call, with one stderr line.
    // A block that cannot be put back makes the next block() of its address try the
    // firewall again, and fail with the reason when that fails too. Gives the number of
    // blocks put back; failure when the firewall could not be listed or refused them.
    // Runs by itself at the first block, once a minute and when the table was found gone.
    Result<std::size_t> reconcile();
    // Listed addresses that the firewall lost and that could not be put back.
    const std::unordered_set<std::string>& lost_blocks() const { return unrestored; }

private:
    std::vector<BlockResult> block_now(std::span<const BlockRequest> requests);
    void reconcile_if_due(TimePoint now);
    bool table_rebuilt() const;
    // Reloads the file when another blocker changed it since we last read or wrote it.
    Status refresh();
    Status load();
    Status save();
    // Past the operator's cap, the oldest standing blocks (earliest first_blocked) are lifted
    // in the firewall and leave the list, so that the newest attackers stay blocked.
    void lift_oldest_over(std::size_t cap, TimePoint now);
    std::uint64_t stored_generation() const;
    void bump_generation();

    Clock clock;
    Firewall firewall;
    std::vector<BlockEntry> entries;
    std::unordered_map<std::string, std::size_t> index; // address -> position in entries
    std::optional<std::uint64_t> generation;             // of the file as we hold it
    BlockSettings cached_settings;
    std::optional<std::string> settings_stamp;
    TimePoint last_sweep{};
    std::optional<TimePoint> last_reconcile;
    std::uint64_t seen_rebuilds = 0;
    std::unordered_set<std::string> unrestored;
    std::string last_reconcile_error; // said once on stderr until it changes
};

struct Classification;

// A blocking-branch classification after the block: its firewall status and
// recommendation say what really happened when the block did not take effect.
void apply_block_result(Classification& classification, const SourceBlocker::BlockResult& result);

// The address as the firewall and the block list name it: a mapped IPv6 address as its
// IPv4 form, IPv6 in canonical text; nullopt when the text is no IP address.
std::optional<std::string> block_address_of(std::string_view text);

} // namespace vantrel
