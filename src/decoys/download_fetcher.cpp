/*
 * Builds fetch entries and runs fetches on one worker thread, holding each session's event back
 * until its fetches are in. fetch() counts a job into its Batch before queuing it, and run()
 * reports each outcome through Batch::done. Batch::deliver either sends the event at once or parks
 * it. The done() that brings the count to zero puts every entry into "uploads" and sends the
 * parked event. stop() refuses later fetches, ends queued ones as stopped and joins the worker.
 */
#include "decoys/download_fetcher.h"

#include "decoys/shell/vfs.h"

namespace vantrel::decoys {

FetchEntry fetch_entry(const std::string& url) {
    FetchEntry entry = FetchEntry::object();
    std::string path = url;
    if (const std::size_t scheme = path.find("://"); scheme != std::string::npos)
        path = path.substr(scheme + 3);
    for (const char end : {'?', '#'}) {
        if (const std::size_t at = path.find(end); at != std::string::npos)
            path.resize(at);
    }
    const std::size_t slash = path.find('/');
    std::string name = slash == std::string::npos ? std::string() : shell::base_name(path.substr(slash));
    entry["name"] = name.empty() || name == "/" ? "index.html" : name;
    entry["url"] = url;
    entry["via"] = "fetch";
    return entry;
}

bool fetchable_scheme(const std::string& url) {
    auto starts = [&](std::string_view prefix) {
        if (url.size() < prefix.size())
            return false;
        for (std::size_t i = 0; i < prefix.size(); ++i) {
            if (std::tolower(static_cast<unsigned char>(url[i])) != prefix[i])
                return false;
        }
        return true;
    };
    return starts("http://") || starts("https://");
}

void DownloadFetcher::Batch::done(FetchEntry entry) {
    std::optional<EventRecord> event;
    std::function<void(EventRecord)> sink;
    {
        std::lock_guard guard(lock);
        entries.push_back(std::move(entry));
        // Only the call that brings outstanding to zero while an event is parked sends it. Entries
        // that arrive earlier wait in entries.
        if (--outstanding > 0 || !parked)
            return;
        event = std::move(parked);
        parked.reset();
        sink = std::move(parked_sink);
        for (auto& e : entries)
            (*event)["uploads"].push_back(std::move(e));
        entries.clear();
    }
    // The sink runs after the batch lock is released.
    sink(std::move(*event));
}

void DownloadFetcher::Batch::deliver(EventRecord event, std::function<void(EventRecord)> sink) {
    {
        std::lock_guard guard(lock);
        // If fetches are still running, the event is parked and the last done() sends it.
        if (outstanding > 0) {
            parked = std::move(event);
            parked_sink = std::move(sink);
            return;
        }
        for (auto& e : entries)
            event["uploads"].push_back(std::move(e));
        entries.clear();
    }
    sink(std::move(event));
}

DownloadFetcher::DownloadFetcher(shell::FetchSettings settings, Quarantine& quarantine)
    : settings(settings), quarantine(quarantine), worker([this] { run(); }) {}

DownloadFetcher::~DownloadFetcher() {
    stop();
}

void DownloadFetcher::fetch(const std::shared_ptr<Batch>& batch, std::string url) {
    {
        std::lock_guard guard(batch->lock);
        ++batch->outstanding;
    }
    FetchEntry refused;
    {
        std::lock_guard guard(lock);
        if (!stopping && jobs.size() < QUEUE_LIMIT) {
            jobs.push_back(Job{batch, std::move(url)});
            wake.notify_one();
            return;
        }
        refused = fetch_entry(url);
        refused["error"] = stopping ? "not fetched: the honeypot is stopping" : "not fetched: too many fetches waiting";
    }
    batch->done(std::move(refused));
}

void DownloadFetcher::stop() {
    std::deque<Job> left;
    {
        std::lock_guard guard(lock);
        stopping = true;
        left.swap(jobs);
        wake.notify_all();
    }
    // Jobs swapped out of the queue are finished as stopped outside the lock, so each batch's
    // count still reaches zero and its parked event goes out.
    for (auto& job : left) {
        FetchEntry entry = fetch_entry(job.url);
        entry["error"] = "not fetched: the honeypot is stopping";
        job.batch->done(std::move(entry));
    }
    if (worker.joinable())
        worker.join();
}

void DownloadFetcher::run() {
    for (;;) {
        Job job;
        {
            std::unique_lock guard(lock);
            // stop() empties the queue, so after it the worker returns. A job already taken keeps
            // running with its cancelled callback now reporting true.
            wake.wait(guard, [&] { return stopping || !jobs.empty(); });
            if (jobs.empty())
                return;
            job = std::move(jobs.front());
            jobs.pop_front();
        }
        FetchEntry entry = fetch_download(job.url, settings, quarantine, [this] {
            std::lock_guard guard(lock);
            return stopping;
        });
        job.batch->done(std::move(entry));
    }
}

} // namespace vantrel::decoys
