#pragma once

#include "core/event_log.h"
#include "core/result.h"

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

namespace vantrel::decoys {

// Appends finished connections on a thread of its own. Connections hand their record over
// and go on; the worker appends whatever has queued up in one call, so a burst costs one
// open of the day's file instead of one per connection. Each record is still exactly one
// line.
//
// An append that fails (disk full, a log folder taken away for a moment) is tried again
// after each of `retry_pauses`; records still not written then are counted in
// vantrel_events_dropped_total and named in one stderr line, never lost without a word.
class EventWriter {
public:
    using Append = std::function<Status(const std::vector<EventRecord>&)>;
    static constexpr std::chrono::milliseconds DEFAULT_RETRY_PAUSES[] = {
        std::chrono::milliseconds(50), std::chrono::milliseconds(200), std::chrono::milliseconds(800)};

    // The day's log through append_events, with the default pauses.
    EventWriter();
    EventWriter(Append append, std::vector<std::chrono::milliseconds> retry_pauses);
    ~EventWriter(); // stop()

    EventWriter(const EventWriter&) = delete;
    EventWriter& operator=(const EventWriter&) = delete;

    void push(EventRecord record);
    // Appends everything queued so far (retries included), then ends the worker. Idempotent.
    void stop();

private:
    void run();
    void write(const std::vector<EventRecord>& records);

    const Append append;
    const std::vector<std::chrono::milliseconds> retry_pauses;
    std::mutex queue_lock;
    std::condition_variable queue_changed;
    std::vector<EventRecord> queue;
    bool stopping = false;
    std::thread worker; // last: starts after the members it uses
};

} // namespace vantrel::decoys
