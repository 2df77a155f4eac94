/*
 * Writes decoy events to the event log on a worker thread. push() queues a record, and run() takes
 * the whole queue at once and appends it in slices of at most 512, retrying a failed append after
 * each configured pause. Written records are counted per port in metrics. Records still unwritten
 * after every try are counted as dropped and reported on stderr. stop() lets the worker drain the
 * queue before it exits.
 */
#include "decoys/event_writer.h"

#include "core/metrics.h"
#include "platform/threads.h"

#include <algorithm>
#include <cstdio>
#include <map>
#include <string>

namespace vantrel::decoys {

namespace {

// Records per append: bounds how long one append holds the event log lock.
constexpr std::size_t APPEND_BATCH = 512;

// Connections by decoy port, as many as the log holds.
void count_recorded(const std::vector<EventRecord>& records) {
    // The key is the port member's JSON text, e.g. "2222", or empty when a record lacks it. There
    // is one metrics call per distinct key.
    std::map<std::string, std::uint64_t> by_port;
    for (const auto& r : records) {
        const auto it = r.find("target_port");
        ++by_port[it == r.end() ? std::string() : it->dump()];
    }
    for (const auto& [port, n] : by_port)
        metrics::count("vantrel_connections_total", {{"port", port}}, n);
}

} // namespace

EventWriter::EventWriter()
    : EventWriter([](const std::vector<EventRecord>& records) { return append_events(records); },
                  {std::begin(DEFAULT_RETRY_PAUSES), std::end(DEFAULT_RETRY_PAUSES)}) {}

EventWriter::EventWriter(Append append, std::vector<std::chrono::milliseconds> retry_pauses)
    : append(std::move(append)), retry_pauses(std::move(retry_pauses)), worker([this] { run(); }) {}

EventWriter::~EventWriter() {
    stop();
}

void EventWriter::push(EventRecord record) {
    {
        std::lock_guard lock(queue_lock);
        queue.push_back(std::move(record));
    }
    queue_changed.notify_one();
}

void EventWriter::stop() {
    {
        std::lock_guard lock(queue_lock);
        stopping = true;
    }
    queue_changed.notify_one();
    // The join is skipped when stop() runs on the worker thread itself, where joining cannot
    // succeed.
    if (worker.joinable() && worker.get_id() != std::this_thread::get_id())
        worker.join();
}

void EventWriter::run() {
    platform::name_this_thread("decoy-writer");
    std::vector<EventRecord> batch;
    for (;;) {
        {
            std::unique_lock lock(queue_lock);
            // Records still queued at stop() are drained first; the worker returns only when
            // stopping is set and the queue is empty.
            queue_changed.wait(lock, [this] { return stopping || !queue.empty(); });
            if (queue.empty())
                return;
            // The swap leaves the queue empty for new pushes and hands the writer the whole queue
            // in one step.
            batch.swap(queue);
        }
        // No lock of ours is held here: the append takes event_log_lock and the disk.
        for (std::size_t first = 0; first < batch.size(); first += APPEND_BATCH) {
            const std::size_t last = std::min(batch.size(), first + APPEND_BATCH);
            // A batch that fits in one slice is written without copying. Larger batches move each
            // slice out, e.g. 1200 records give slices of 512, 512 and 176.
            if (first == 0 && last == batch.size()) {
                write(batch);
            } else {
                const std::vector<EventRecord> part(std::make_move_iterator(batch.begin() + first),
                                                    std::make_move_iterator(batch.begin() + last));
                write(part);
            }
        }
        batch.clear();
    }
}

void EventWriter::write(const std::vector<EventRecord>& records) {
    Status written = append(records);
    // With N pauses there are up to N + 1 appends, and each pause is slept before its retry.
    for (std::size_t i = 0; !written && i < retry_pauses.size(); ++i) {
        std::this_thread::sleep_for(retry_pauses[i]);
        written = append(records);
    }
    if (written)
        return count_recorded(records);
    // A slice that failed every try is counted as dropped as a whole, with the last error on
    // stderr.
    metrics::count("vantrel_events_dropped_total", {}, records.size());
    const std::string line = "Honeypot Vantrel: " + std::to_string(records.size()) +
                             (records.size() == 1 ? " event" : " events") + " lost, the log cannot be written (" +
                             std::to_string(retry_pauses.size() + 1) + " tries): " + written.error + "\n";
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
}

} // namespace vantrel::decoys
