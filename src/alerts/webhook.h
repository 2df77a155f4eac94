#pragma once

#include "core/alert_record.h"
#include "core/settings.h"

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace vantrel {

inline constexpr const char* WEBHOOK_USER_AGENT = "Mozilla/5.0 (Windows NT 10.0; Win64; x64) HoneypotVantrel/1.0";

// The address to post to: webhook_url trimmed, when it is a non-empty text beginning with
// "http" (case-sensitive); nullopt means no post.
std::optional<std::string> webhook_address(const Settings& settings);

// Embed colour by the first severity word found: CRITICAL, HIGH, MEDIUM, else green.
int webhook_color(std::string_view severity);

// The one-line, pure-ASCII JSON body of the chat message for one alert.
std::string webhook_body(const AlertRecord& alert);

// Reads the settings, and when they name an address, posts the alert there (4.0 s to
// connect and for each wait, certificates verified for https). Blocks for the exchange;
// the answer is not read and nothing is reported.
void send_webhook_alert(const AlertRecord& alert);

// A few worker threads that run send_webhook_alert for queued alerts, so a burst of alerts
// never becomes a burst of threads. Nothing queued is dropped. The workers do not keep the
// process alive at exit.
class WebhookPool {
public:
    explicit WebhookPool(std::size_t workers = 4) : worker_count(workers) {}
    WebhookPool(const WebhookPool&) = delete;
    WebhookPool& operator=(const WebhookPool&) = delete;

    void post(const AlertRecord& alert);
    // True once the queue is empty and no post is under way; false after `timeout`.
    bool wait_idle(std::chrono::milliseconds timeout);

private:
    void work();

    std::size_t worker_count;
    std::size_t started = 0;
    std::size_t busy = 0;
    std::mutex mutex;
    std::condition_variable wake;
    std::condition_variable idle;
    std::deque<AlertRecord> queue;
};

// The process's pool; never destroyed, so exit does not wait for posts in flight.
WebhookPool& webhook_pool();

} // namespace vantrel
