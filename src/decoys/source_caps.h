#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <unordered_map>

namespace vantrel::decoys {

// How many of one kind of costly thing (interactive sessions, SSH sessions, SSH key
// exchanges under way) the decoys hold at once, per source address and in all. A
// connection past a cap is still served, the banner-mode way, and recorded.
struct Cap {
    std::size_t per_source = 0;
    std::size_t total = 0;
};

// The caps of the decoys. A session of libssh may buffer up to 256 KiB of an unfinished
// packet, so the SSH session cap also bounds that memory (256 sessions: 64 MiB at most).
// Key exchanges cost the SSH workers' time (a group exchange of 8,192 bits most), so few run
// per address: an address cannot keep the workers from a newcomer.
struct DecoyCaps {
    Cap interactive{32, 512};
    Cap ssh_sessions{32, 256};
    Cap ssh_key_exchanges{8, 128};
};

// Counts by source under a lock of its own (never held with another). Any thread.
class SourceCaps {
public:
    explicit SourceCaps(Cap cap) : cap(cap) {}

    // Takes one place for `source`; false, taking nothing, when either cap is reached.
    bool try_take(const std::string& source);
    // Gives back a place taken by try_take.
    void give_back(const std::string& source);

    std::size_t held() const;
    std::size_t held_by(const std::string& source) const;

    const Cap cap;

private:
    mutable std::mutex lock;
    std::unordered_map<std::string, std::size_t> by_source;
    std::size_t total = 0;
};

} // namespace vantrel::decoys
