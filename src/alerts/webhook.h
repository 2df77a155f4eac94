#pragma once

#include "alerts/webhook_body.h"
#include "core/alert_record.h"
#include "core/settings.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace vantrel {

inline constexpr const char* WEBHOOK_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) HoneypotVantrel/1.0";

// The address to post to: webhook_url trimmed, when it is a non-empty text beginning with
// "http" (case-sensitive); nullopt means no post.
std::optional<std::string> webhook_address(const Settings& settings);

// The host of an address, lower case, without user info, port or trailing dot ("" when none).
std::string webhook_host(std::string_view address);

// Slack for hooks.slack.com, Teams for *.logic.azure.com and *.webhook.office.com, else Discord.
WebhookFormat webhook_format_by_host(std::string_view address);

// The `webhook_format` setting ("discord", "slack", "teams", "auto"; missing = "auto", by host).
// Any other value writes one stderr line and counts as "auto".
WebhookFormat webhook_format_for(const Settings& settings, std::string_view address);

// The sender's limits. The defaults are the product's; tests shorten the times.
struct WebhookLimits {
    std::size_t max_batch = DISCORD_EMBEDS_MAX;
    // More alerts than this within one window (per address) are counted in a summary
    // message at the window's end instead of being sent one by one.
    std::size_t flood_alerts_per_window = 10 * 30;
    std::chrono::milliseconds flood_window{60'000};
    // Alerts waiting per address; beyond it an alert is counted in the summary.
    std::size_t queue_cap = 1000;
    // Addresses served at once; an alert for one more address, while every one of them
    // still has work, is given up (counted).
    std::size_t max_addresses = 8;
    // Tries for a message that meets a network error or a 5xx answer.
    int tries = 3;
    std::chrono::milliseconds backoff_first{1000};
    std::chrono::milliseconds backoff_cap{8000};
    // Answers of 429 a message may meet before it is given up.
    int rate_limited_resends = 20;
    // A wait the service asks for above this is cut to it (one stderr line per address).
    std::chrono::milliseconds max_wait{60'000};
    std::chrono::milliseconds timeout{4000};
};

// Counts since the start, for the operator (and the metrics page).
struct WebhookCounters {
    std::uint64_t messages_sent = 0;     // messages the service took (2xx)
    std::uint64_t alerts_delivered = 0;  // alerts inside those messages
    std::uint64_t alerts_summarized = 0; // alerts counted in a flood summary that was delivered
    std::uint64_t summaries_sent = 0;
    std::uint64_t retries = 0;         // sends again after a network error or 5xx
    std::uint64_t rate_limited = 0;    // answers of 429
    std::uint64_t alerts_given_up = 0; // alerts that reached no message (nor a delivered summary)
};

struct WebhookStatus {
    bool failing = false;   // the last message to some address was given up
    std::string host;       // the host of that address (never its path: that holds the token)
    std::string last_error; // why, e.g. "HTTP 404" or "HTTP 503 after 3 tries"
};

// Delivers alerts to the chat: one sender per webhook address, each sending in arrival order
// on a thread of its own, honouring the service's rate limits and retrying failures, putting
// alerts that wait together into one message and summarising a flood. Nothing is dropped
// silently: what is finally given up is counted, and the first failure after a success (and
// the first success after failures) writes one stderr line.
class WebhookPool {
public:
    explicit WebhookPool(WebhookLimits limits = {});
    ~WebhookPool(); // stops the senders; waits only for exchanges under way
    WebhookPool(const WebhookPool&) = delete;
    WebhookPool& operator=(const WebhookPool&) = delete;

    // Reads the settings; when they name an address, queues the alert for it. Never blocks
    // on the network.
    void post(const AlertRecord& alert);
    // As post for each, in order, with the settings read once.
    void post_many(std::span<const AlertRecord> alerts);
    // True once nothing waits or is under way (a pending flood summary included); false
    // after `timeout`.
    bool wait_idle(std::chrono::milliseconds timeout);

    WebhookCounters counters() const;
    WebhookStatus status() const;

private:
    struct Sender;
    using Clock = std::chrono::steady_clock;

    void run(const std::shared_ptr<Sender>& sender);
    void roll_window(Sender& sender, Clock::time_point now);
    bool deliver(std::unique_lock<std::mutex>& lock, Sender& sender, const std::string& body, std::uint64_t alerts,
                 bool summary);
    bool wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline);
    bool idle_locked() const;
    void note_outcome(Sender& sender, bool delivered, const std::string& error, std::uint64_t alerts_lost);

    const WebhookLimits limits;
    mutable std::mutex mutex;
    std::condition_variable changed;
    std::map<std::string, std::shared_ptr<Sender>> senders;
    std::size_t running = 0;
    bool stopping = false;
    WebhookCounters totals;
    WebhookStatus last_status;
};

// The process's pool; never destroyed, so exit does not wait for posts in flight.
WebhookPool& webhook_pool();

} // namespace vantrel
