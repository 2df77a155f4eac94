#include "dashboard/login_throttle.h"

namespace vantrel::dashboard {

LoginThrottle::LoginThrottle(std::size_t limit, Clock::duration window, Clock::duration penalty,
                             std::size_t max_sources)
    : limit(limit), window(window), penalty(penalty), max_sources(max_sources) {}

void LoginThrottle::forget_old(Source& s, Clock::time_point now) const {
    while (!s.failures.empty() && now - s.failures.front() >= window) s.failures.pop_front();
}

void LoginThrottle::sweep(Clock::time_point now) {
    for (auto it = sources.begin(); it != sources.end();) {
        forget_old(it->second, now);
        const bool idle = it->second.failures.empty() && it->second.pending == 0 && now >= it->second.shut_until;
        it = idle ? sources.erase(it) : std::next(it);
    }
}

std::optional<std::chrono::seconds> LoginThrottle::shut_out(const std::string& source, Clock::time_point now) {
    const auto it = sources.find(source);
    if (it == sources.end()) return std::nullopt;
    Source& s = it->second;
    if (now < s.shut_until) return std::chrono::ceil<std::chrono::seconds>(s.shut_until - now);
    forget_old(s, now);
    if (s.failures.size() + s.pending >= limit) {
        // Checks still running may yet fail: wait for the oldest failure to leave the window.
        return s.failures.empty() ? std::chrono::seconds(1)
                                  : std::chrono::ceil<std::chrono::seconds>(s.failures.front() + window - now);
    }
    return std::nullopt;
}

void LoginThrottle::begin_check(const std::string& source, Clock::time_point now) {
    auto it = sources.find(source);
    if (it == sources.end()) {
        // Bounded memory: sources with nothing left to remember go first. When every slot
        // is still live the new source is simply not counted; the password checks stay
        // bounded by the worker pool.
        if (sources.size() >= max_sources) sweep(now);
        if (sources.size() >= max_sources) return;
        it = sources.emplace(source, Source{}).first;
    }
    ++it->second.pending;
}

bool LoginThrottle::end_check(const std::string& source, bool failed, Clock::time_point now) {
    const auto it = sources.find(source);
    if (it == sources.end()) return false;
    Source& s = it->second;
    if (s.pending > 0) --s.pending;
    forget_old(s, now);
    if (!failed) return false;
    s.failures.push_back(now);
    if (s.failures.size() >= limit && now >= s.shut_until) {
        s.shut_until = now + penalty;
        s.failures.clear();
        return true;
    }
    return false;
}

} // namespace vantrel::dashboard
