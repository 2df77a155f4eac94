#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <optional>
#include <string>
#include <unordered_map>

namespace vantrel::dashboard {

// Failed logins per source address. A source with `limit` failures within `window` is
// shut out for `penalty`: it is answered 429 without any password check. Checks still
// running count as failures until their outcome is known, so a burst cannot queue more
// password checks than the limit. Used from one thread; the time is passed in.
class LoginThrottle {
public:
    using Clock = std::chrono::steady_clock;

    explicit LoginThrottle(std::size_t limit = 10, Clock::duration window = std::chrono::minutes(1),
                           Clock::duration penalty = std::chrono::minutes(1), std::size_t max_sources = 65536);

    // The time `source` must still wait, or nullopt when it may try to log in.
    std::optional<std::chrono::seconds> shut_out(const std::string& source, Clock::time_point now);

    // A password check of `source` starts, and ends with its outcome. `failed` is a refused
    // credential (a request without one is no attempt). end_check gives true when this
    // failure shut the source out.
    void begin_check(const std::string& source, Clock::time_point now);
    bool end_check(const std::string& source, bool failed, Clock::time_point now);

    std::size_t tracked_sources() const { return sources.size(); }

private:
    struct Source {
        std::deque<Clock::time_point> failures; // within the window, oldest first
        std::size_t pending = 0;
        Clock::time_point shut_until{};
    };
    void forget_old(Source& s, Clock::time_point now) const;
    void sweep(Clock::time_point now);

    std::size_t limit;
    Clock::duration window;
    Clock::duration penalty;
    std::size_t max_sources;
    std::unordered_map<std::string, Source> sources;
};

} // namespace vantrel::dashboard
