#pragma once

#include <chrono>
#include <cstddef>
#include <iterator>
#include <map>
#include <utility>
#include <vector>

// Windows of a fixed length gathering one source's traffic into one event, the port-scan
// sensor's and the UDP decoys' alike: at most `max_open` open at once, so a spoofed flood
// from many addresses costs bounded memory, and nothing is lost (a window that finds no
// room is handed back closed at once).
namespace vantrel::decoys {

// `Entry` has a member `opened` (a steady_clock time point).
template <class Key, class Entry> class SourceWindows {
public:
    using Clock = std::chrono::steady_clock;
    SourceWindows(Clock::duration length, std::size_t max_open) : length(length), max_open(max_open) {}

    // The window of `key` still open at `now`, or nullptr; one whose length has passed is
    // closed into `closed` first.
    Entry* find_open(const Key& key, Clock::time_point now, std::vector<Entry>& closed) {
        auto it = windows.find(key);
        if (it == windows.end())
            return nullptr;
        if (now - it->second.opened >= length) {
            closed.push_back(std::move(it->second));
            windows.erase(it);
            return nullptr;
        }
        return &it->second;
    }

    // Opens `entry` under `key`. When all places are taken, the windows whose length has
    // passed close first; still full, `entry` itself goes to `closed`.
    void open(Key key, Entry entry, Clock::time_point now, std::vector<Entry>& closed) {
        if (windows.size() >= max_open) {
            auto expired = take_expired(now);
            closed.insert(closed.end(), std::make_move_iterator(expired.begin()),
                          std::make_move_iterator(expired.end()));
            if (windows.size() >= max_open) {
                closed.push_back(std::move(entry));
                return;
            }
        }
        windows.emplace(std::move(key), std::move(entry));
    }

    std::vector<Entry> take_expired(Clock::time_point now) {
        std::vector<Entry> closed;
        for (auto it = windows.begin(); it != windows.end();) {
            if (now - it->second.opened >= length) {
                closed.push_back(std::move(it->second));
                it = windows.erase(it);
            } else {
                ++it;
            }
        }
        return closed;
    }

    std::vector<Entry> take_all() {
        std::vector<Entry> closed;
        for (auto& [key, entry] : windows)
            closed.push_back(std::move(entry));
        windows.clear();
        return closed;
    }

    std::size_t size() const { return windows.size(); }

private:
    Clock::duration length;
    std::size_t max_open;
    std::map<Key, Entry> windows;
};

} // namespace vantrel::decoys
