#pragma once

#include "core/event_log.h"
#include "decoys/quarantine.h"
#include "decoys/shell/shell_settings.h"

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>

// `fetch_downloads`: the files a shell session names to wget and curl, fetched on a thread
// of their own into the quarantine, each bounded in size and time. Only http and https, and
// never an address of this host, loopback, a private, shared or link-local network (unless
// the settings allow it for tests): a peer must not make the honeypot reach the operator's
// own network. Redirects are followed by hand, each hop checked the same way.
namespace vantrel::decoys {

// One fetch's outcome: {"name", "url", "via": "fetch", "size", "sha256", "quarantined"},
// or {"name", "url", "via": "fetch", "error"}.
using FetchEntry = nlohmann::ordered_json;

// The entry's name (the URL path's last part) and address, without an outcome yet.
FetchEntry fetch_entry(const std::string& url);

// Fetches `url` (follows redirects, checks addresses); the entry. `cancelled` is polled.
FetchEntry fetch_download(const std::string& url, const shell::FetchSettings& settings, Quarantine& quarantine,
                          const std::function<bool()>& cancelled);

// True when `url` is http or https: the only ones fetched (tftp and ftp are only recorded).
bool fetchable_scheme(const std::string& url);

class DownloadFetcher {
public:
    // The fetches one session started; its event waits for them.
    class Batch {
    public:
        // Hands `event` to `sink` once every fetch is in, each entry added to its `uploads`.
        void deliver(EventRecord event, std::function<void(EventRecord)> sink);

    private:
        friend class DownloadFetcher;
        void done(FetchEntry entry);
        std::mutex lock;
        std::vector<FetchEntry> entries;
        std::size_t outstanding = 0;
        std::optional<EventRecord> parked;
        std::function<void(EventRecord)> parked_sink;
    };

    // Fetches waiting at once; beyond, a URL is noted as not fetched.
    static constexpr std::size_t QUEUE_LIMIT = 64;
    // Fetches per session.
    static constexpr std::size_t SESSION_LIMIT = 8;

    DownloadFetcher(shell::FetchSettings settings, Quarantine& quarantine);
    ~DownloadFetcher(); // stop()
    DownloadFetcher(const DownloadFetcher&) = delete;
    DownloadFetcher& operator=(const DownloadFetcher&) = delete;

    // Queues `url` for `batch`.
    void fetch(const std::shared_ptr<Batch>& batch, std::string url);
    // Cuts the fetch under way short, ends those waiting (each noted as stopped) and joins
    // the thread; the parked events go out. Later fetches are noted as stopped at once.
    void stop();

private:
    void run();
    struct Job {
        std::shared_ptr<Batch> batch;
        std::string url;
    };
    shell::FetchSettings settings;
    Quarantine& quarantine;
    std::mutex lock;
    std::condition_variable wake;
    std::deque<Job> jobs;
    bool stopping = false;
    std::thread worker;
};

} // namespace vantrel::decoys
