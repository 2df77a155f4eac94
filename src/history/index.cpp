// The index's thread and its queue; what it does is in the files beside.
#include "history/index_store.h"

#include <algorithm>
#include <chrono>

namespace vantrel::history {

// Returns true unconditionally.
bool index_available() {
    return true;
}

// An empty classifier is replaced here, so the writer always has one.
Index::Index(IndexOptions o) : options(std::move(o)), impl(std::make_unique<Impl>()) {
    if (!options.classify)
        options.classify = plain_facts;
}

// stopping is set under the lock, so the writer's wait predicate sees it. The writer first drains
// the queue and any pending requests, then leaves its loop and is joined.
Index::~Index() {
    {
        std::lock_guard<std::mutex> guard(lock);
        stopping = true;
    }
    wake.notify_all();
    if (writer.joinable())
        writer.join();
}

// A second call does nothing. busy is set before the thread exists, so a wait_idle called right
// after start waits for the first catch-up.
void Index::start() {
    {
        std::lock_guard<std::mutex> guard(lock);
        if (writer.joinable())
            return;
        busy = true; // the opening and the catch-up count as work to wait for
    }
    writer = std::thread([this] { run(); });
}

// Lines past queue_limit are dropped, together with the rest of this batch, and a catch-up is
// asked for so they are read again from the files.
void Index::feed(std::vector<FedLine> lines) {
    bool dropped = false;
    {
        std::lock_guard<std::mutex> guard(lock);
        for (FedLine& l : lines) {
            if (queue.size() >= options.queue_limit) {
                dropped = true;
                break;
            }
            queue.push_back(std::move(l));
        }
        if (dropped)
            catch_up_asked = true;
    }
    wake.notify_one();
}

void Index::files_removed() {
    {
        std::lock_guard<std::mutex> guard(lock);
        prune_asked = true;
    }
    wake.notify_one();
}

void Index::wait_idle() {
    std::unique_lock<std::mutex> guard(lock);
    // Also returns when no writer thread runs, so it cannot wait forever before start.
    idle.wait(guard, [&] { return (queue.empty() && !busy && !prune_asked && !catch_up_asked) || !writer.joinable(); });
}

// Each call opens its own read-only connection. The handle is closed even when the open fails, and
// the busy timeout lets reads wait up to 5 s on the writer's locks.
std::unique_ptr<Reader> Index::reader() const {
    sqlite3* db = nullptr;
    if (sqlite3_open_v2(options.database.string().c_str(), &db, SQLITE_OPEN_READONLY | SQLITE_OPEN_NOMUTEX, nullptr) !=
        SQLITE_OK) {
        sqlite3_close_v2(db);
        return nullptr;
    }
    sqlite3_busy_timeout(db, 5000);
    exec(db, "PRAGMA temp_store=MEMORY");
    exec(db, "PRAGMA cache_size=-16384");
    return make_reader(db, options.log_dir);
}

void Index::run() {
    Writer w(options, *impl, failing);
    w.catch_up();
    {
        std::lock_guard<std::mutex> guard(lock);
        busy = false;
    }
    idle.notify_all();
    for (;;) {
        std::vector<FedLine> batch;
        bool prune = false;
        bool catch_up = false;
        {
            std::unique_lock<std::mutex> guard(lock);
            wake.wait(guard, [&] { return stopping || !queue.empty() || prune_asked || catch_up_asked; });
            if (stopping && queue.empty() && !prune_asked && !catch_up_asked)
                break;
            // At most batch_lines lines are taken, and never fewer than one when the queue holds
            // any, even if batch_lines is 0.
            const std::size_t n = std::min(queue.size(), std::max<std::size_t>(options.batch_lines, 1));
            batch.reserve(n);
            for (std::size_t i = 0; i < n; ++i) {
                batch.push_back(std::move(queue.front()));
                queue.pop_front();
            }
            prune = std::exchange(prune_asked, false);
            catch_up = std::exchange(catch_up_asked, false);
            // busy is set in the same locked step that empties the requests, so wait_idle cannot
            // see an idle moment between taking work and doing it.
            busy = true;
        }
        // Removed files are pruned before the new lines are written.
        if (prune)
            w.prune();
        if (!batch.empty())
            w.write(std::move(batch));
        // Lines dropped or lost to a failed write are read again from the files once a write
        // goes through.
        if (catch_up || (impl->missed_lines && !failing)) {
            impl->missed_lines = false;
            if (!w.catch_up())
                impl->missed_lines = true;
        }
        {
            std::lock_guard<std::mutex> guard(lock);
            busy = false;
        }
        idle.notify_all();
        if (failing) {
            // A failing disk is tried again a little later, not on every line.
            std::unique_lock<std::mutex> guard(lock);
            // Only stopping ends this pause early; fed lines wait out the 2 seconds.
            wake.wait_for(guard, std::chrono::seconds(2), [&] { return stopping; });
        }
    }
    impl->close();
}

} // namespace vantrel::history
