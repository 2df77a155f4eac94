// The decoys' caps on costly connections, and the writer that appends their events.
#include "decoys/event_writer.h"
#include "decoys/source_caps.h"

#include "core/metrics.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace vantrel::decoys {
namespace {

using namespace std::chrono_literals;

// Each row starts a fresh SourceCaps. Cap's first number acts as the per-source limit and the
// second as the total, as the rows show: {2, 10} refuses a third "a", and {2, 3} refuses a fourth
// source.
TEST(SourceCaps, PerSourceAndTotal) {
    struct Step {
        const char* source;
        bool take; // false: give back
        bool expected;
    };
    struct Row {
        const char* name;
        Cap cap;
        std::vector<Step> steps;
    };
    // In the third row one place is shared by all: "b" is refused while "a" holds it, takes it
    // once "a" gives it back, and then "a" is refused. In the fourth row, give-backs for "x" and
    // "b", which hold nothing, must not free a place.
    const Row rows[] = {
        {"per source", {2, 10}, {{"a", true, true}, {"a", true, true}, {"a", true, false}, {"b", true, true}}},
        {"total over sources", {2, 3}, {{"a", true, true}, {"b", true, true}, {"c", true, true}, {"d", true, false}}},
        {"a place given back is taken again",
         {1, 1},
         {{"a", true, true}, {"b", true, false}, {"a", false, true}, {"b", true, true}, {"a", true, false}}},
        {"giving back what was never taken changes nothing",
         {1, 1},
         {{"x", false, true}, {"a", true, true}, {"b", false, true}, {"b", true, false}}},
        {"a zero cap refuses all", {0, 5}, {{"a", true, false}}},
    };
    for (const Row& row : rows) {
        SourceCaps caps(row.cap);
        for (std::size_t i = 0; i < row.steps.size(); ++i) {
            const Step& step = row.steps[i];
            // Only takes are checked; expected is ignored on give-back steps.
            if (step.take)
                EXPECT_EQ(caps.try_take(step.source), step.expected) << row.name << ", step " << i;
            else
                caps.give_back(step.source);
        }
    }
}

// Three takes and three give-backs leave the source with no count. The final successful take shows
// the extra give-back did not wrap the total to a huge value.
TEST(SourceCaps, CountsGoBackToZeroAndForgetTheSource) {
    SourceCaps caps({3, 100});
    for (int i = 0; i < 3; ++i)
        ASSERT_TRUE(caps.try_take("10.0.0.1"));
    EXPECT_EQ(caps.held_by("10.0.0.1"), 3u);
    for (int i = 0; i < 3; ++i)
        caps.give_back("10.0.0.1");
    EXPECT_EQ(caps.held(), 0u);
    EXPECT_EQ(caps.held_by("10.0.0.1"), 0u);
    // A fourth give back must not wrap the total below zero.
    caps.give_back("10.0.0.1");
    EXPECT_EQ(caps.held(), 0u);
    EXPECT_TRUE(caps.try_take("10.0.0.1"));
}

// A minimal event. Its target_port is the label the per-port connection counter is checked under.
EventRecord record(int port) {
    EventRecord r;
    r["timestamp"] = "t";
    r["src_ip"] = "192.0.2.1";
    r["target_port"] = port;
    r["payload"] = "p";
    return r;
}

// An append that fails its first `failures` calls, then keeps what it is given.
struct FlakyLog {
    // Guards the counters, since pushes return without waiting for append, so append runs apart
    // from the pushing thread.
    std::mutex lock;
    int failures = 0;
    int calls = 0;
    std::vector<EventRecord> kept;

    EventWriter::Append append() {
        // The function captures this, so the FlakyLog must outlive the writer; each test declares
        // it before the writer.
        return [this](const std::vector<EventRecord>& records) {
            std::lock_guard guard(lock);
            ++calls;
            if (failures > 0) {
                // Each failure uses up one, so with failures = 2 the third call keeps the records.
                --failures;
                return Status::failure("No space left on device");
            }
            kept.insert(kept.end(), records.begin(), records.end());
            return Status::success();
        };
    }
};

TEST(EventWriter, AFailedAppendIsRetriedAndNothingIsLost) {
    // Metrics are process-wide, so each test compares against values read beforehand and uses its
    // own port label.
    const double dropped_before = metrics::value("vantrel_events_dropped_total");
    const double port_before = metrics::value("vantrel_connections_total", {{"port", "4101"}});
    FlakyLog log;
    log.failures = 2;
    testing::internal::CaptureStderr();
    {
        // With two failures and three retry delays, the third try succeeds, so nothing is dropped
        // and nothing is printed.
        EventWriter writer(log.append(), {1ms, 1ms, 1ms});
        writer.push(record(4101));
        writer.push(record(4101));
    } // stop(): everything queued is written first
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_EQ(log.kept.size(), 2u);
    EXPECT_EQ(said, "");
    EXPECT_EQ(metrics::value("vantrel_events_dropped_total"), dropped_before);
    // The port counter rises only for records actually written: by two here.
    EXPECT_EQ(metrics::value("vantrel_connections_total", {{"port", "4101"}}), port_before + 2);
}

TEST(EventWriter, EventsFinallyLostAreCountedAndNamedOnStderr) {
    const double dropped_before = metrics::value("vantrel_events_dropped_total");
    const double port_before = metrics::value("vantrel_connections_total", {{"port", "4102"}});
    FlakyLog log;
    // More failures than any number of tries, so every batch is lost.
    log.failures = 1'000;
    testing::internal::CaptureStderr();
    {
        // Two retry delays give three tries per batch, the count the message names.
        EventWriter writer(log.append(), {1ms, 2ms});
        for (int i = 0; i < 3; ++i)
            writer.push(record(4102));
    }
    const std::string said = testing::internal::GetCapturedStderr();
    EXPECT_TRUE(log.kept.empty());
    EXPECT_EQ(metrics::value("vantrel_events_dropped_total"), dropped_before + 3);
    EXPECT_EQ(metrics::value("vantrel_connections_total", {{"port", "4102"}}), port_before);
    // One try and each retry, then one line per lost batch naming the count and the cause.
    EXPECT_EQ(log.calls % 3, 0) << log.calls;
    EXPECT_NE(said.find("lost, the log cannot be written (3 tries): No space left on device"), std::string::npos)
        << said;
    // How the three pushes group into batches is not fixed. Whether there are one, two or three
    // batches, each takes three calls and prints one line; for example, two batches give six calls
    // and two lines.
    EXPECT_EQ(static_cast<int>(std::count(said.begin(), said.end(), '\n')), log.calls / 3) << said;
}

// The decoys' threads hand their records over while the file write is stuck on the disk:
// no push waits for it, and once the disk answers every line is there, each connection's
// lines in the order they were pushed, in far fewer appends than records.
TEST(EventWriter, PushesNeverWaitForTheDiskAndEveryLineKeepsItsOrder) {
    // 2000 records in all from four threads, each thread with its own source address.
    constexpr int THREADS = 4;
    constexpr int EACH = 500;
    std::mutex lock;
    std::condition_variable gate_changed;
    bool disk_stuck = true;
    int appends = 0;
    std::vector<EventRecord> kept;
    auto append = [&](const std::vector<EventRecord>& records) {
        std::unique_lock guard(lock);
        // Every append blocks here while disk_stuck is true, which holds the writer in the middle
        // of a write.
        gate_changed.wait(guard, [&] { return !disk_stuck; });
        ++appends;
        kept.insert(kept.end(), records.begin(), records.end());
        return Status::success();
    };
    std::atomic<int> pushed{0};
    {
        EventWriter writer(append, {});
        std::vector<std::thread> decoys;
        for (int t = 0; t < THREADS; ++t) {
            decoys.emplace_back([&, t] {
                for (int i = 0; i < EACH; ++i) {
                    EventRecord r = record(4103);
                    r["src_ip"] = "192.0.2." + std::to_string(t + 1);
                    r["payload"] = std::to_string(i);
                    writer.push(std::move(r));
                    ++pushed;
                }
            });
        }
        // If a push blocked, pushed would stall and the deadline would end the wait after ten
        // seconds, so the check below fails instead of the test hanging.
        const auto deadline = std::chrono::steady_clock::now() + 10s;
        while (pushed < THREADS * EACH && std::chrono::steady_clock::now() < deadline)
            std::this_thread::sleep_for(1ms);
        EXPECT_EQ(pushed.load(), THREADS * EACH) << "a push waited for the stuck disk";
        {
            std::lock_guard guard(lock);
            // Changed under the lock, so a waiting append cannot miss the change between checking
            // and sleeping.
            disk_stuck = false;
        }
        gate_changed.notify_all();
        // All pushes end before the writer's scope closes, so its stop has the full queue to
        // write.
        for (auto& d : decoys)
            d.join();
    } // stop(): everything queued is written first
    ASSERT_EQ(kept.size(), static_cast<std::size_t>(THREADS * EACH));
    std::map<std::string, int> next_of;
    // For each source, the payloads must read 0, 1, 2 and so on in the order kept, proving each
    // thread's records keep their push order even when sources interleave.
    for (const EventRecord& r : kept) {
        int& next = next_of[r["src_ip"].get<std::string>()];
        ASSERT_EQ(r["payload"].get<std::string>(), std::to_string(next)) << r["src_ip"];
        ++next;
    }
    EXPECT_EQ(next_of.size(), static_cast<std::size_t>(THREADS));
    // Fewer than 200 appends for 2000 records shows that records queued while the disk was stuck
    // went out in batches.
    EXPECT_LT(appends, THREADS * EACH / 10);
}

TEST(EventWriter, ADroppedMetricIsRendered) {
    // Adding zero registers the counter, so its TYPE line appears even when nothing has been
    // dropped.
    metrics::count("vantrel_events_dropped_total", {}, 0);
    const std::string text = metrics::render_prometheus(metrics::snapshot());
    EXPECT_NE(text.find("# TYPE vantrel_events_dropped_total counter"), std::string::npos) << text;
}

} // namespace
} // namespace vantrel::decoys
