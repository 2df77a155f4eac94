/*
 * Hands alerts to a chat webhook. post_many reads the settings once per batch, finds or makes a
 * Sender for the webhook address, and queues alerts within a per-window flood limit and a queue
 * cap, counting the rest for a later flood summary. A Sender with work gets one detached thread
 * running run(). That thread takes the queue front as either a summary or a batch of consecutive
 * alerts, builds the body for the sender's format and hands it to deliver, which posts over HTTP,
 * honours rate-limit answers and backs off on failures. Sender state, totals and status are all
 * guarded by the pool's one mutex, and `changed` wakes waiters on stop, window end or idleness.
 */
#include "alerts/webhook.h"
#include "core/metrics.h"

#include "core/json_text.h"
#include "core/text_util.h"
#include "net/http_client.h"
#include "platform/threads.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <cmath>
#include <cstdlib>
#include <deque>
#include <iostream>
#include <regex>
#include <set>
#include <thread>
#include <unordered_set>

namespace vantrel {

using namespace std::chrono_literals;
using ojson = nlohmann::ordered_json;

namespace {

// What a flood summary keeps per minute: beyond these, it still counts the alerts.
constexpr std::size_t SUMMARY_ADDRESSES_KEPT = 10'000;
constexpr std::size_t SUMMARY_PORTS_KEPT = 1000;
// Of the ports kept, only this many of the most frequent reach a summary (see take_summary).
constexpr std::size_t SUMMARY_TOP_PORTS = 5;

// Applies tolower byte by byte; the cast to unsigned char keeps bytes above 0x7f valid arguments.
std::string lower_ascii(std::string_view text) {
    std::string out(text);
    for (char& c : out)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
}

// Writes one stderr line per distinct bad settings value, so a bad file read at every
// alert does not flood the terminal.
void report_bad_setting_once(const std::string& line) {
    // Function-local statics shared by every caller, on any thread; the mutex guards the set.
    static std::mutex mutex;
    static std::set<std::string> said;
    std::lock_guard lock(mutex);
    // At most 64 distinct lines are remembered; once the set is full, nothing more is printed, new
    // or not.
    if (said.size() < 64 && said.insert(line).second)
        std::cerr << line << std::endl;
}

// ---- Settings ------------------------------------------------------------------------------

// `webhook_resolve`: fixed addresses for webhook host names ("host:port:address", as curl
// takes them). A test seam: it lets a test reach a loopback server under a chat service's name.
std::vector<std::string> webhook_resolve_for(const Settings& settings) {
    const auto it = settings.find("webhook_resolve");
    if (it == settings.end())
        return {};
    static const std::regex entry(R"(^[A-Za-z0-9.-]+:[0-9]{1,5}:[0-9A-Fa-f.:\[\]]+$)");
    std::vector<std::string> out;
    bool good = it->is_array();
    if (good) {
        for (const auto& item : *it) {
            if (!item.is_string() || !std::regex_match(item.get_ref<const std::string&>(), entry)) {
                good = false;
                break;
            }
            out.push_back(item.get<std::string>());
        }
    }
    // A value that is not an array, or any single bad entry, rejects the whole list, so no fixed
    // address is used at all.
    if (!good) {
        report_bad_setting_once("settings: webhook_resolve must be a list of \"host:port:address\" texts; ignored");
        return {};
    }
    return out;
}

// Accepts only a finite, non-negative number that fills the whole text: "1.5" gives 1.5, while
// "1.5s", "-1" and "" give nullopt. The copy gives strtod a terminated string.
std::optional<double> seconds_of(std::string_view text) {
    std::string s(text);
    if (s.empty())
        return std::nullopt;
    char* end = nullptr;
    const double v = std::strtod(s.c_str(), &end);
    if (end != s.c_str() + s.size() || !std::isfinite(v) || v < 0)
        return std::nullopt;
    return v;
}

std::string status_text(const net::HttpResponse& r) {
    // The HTTP status when an answer came back, otherwise the client's error text.
    return r.ok ? "HTTP " + std::to_string(r.status) : r.error;
}

} // namespace

// ---- Pure functions ------------------------------------------------------------------------

std::optional<std::string> webhook_address(const Settings& settings) {
    const auto url = setting_text(settings, "webhook_url");
    if (!url)
        return std::nullopt;
    std::string trimmed = trim_unicode(utf8_replace_invalid(*url));
    // Only a trimmed value beginning with "http" counts. With none, post_many drops the batch
    // without queueing anything.
    if (trimmed.empty() || !trimmed.starts_with("http"))
        return std::nullopt;
    return trimmed;
}

std::string webhook_host(std::string_view address) {
    const std::size_t scheme = address.find("://");
    std::string_view rest = scheme == std::string_view::npos ? address : address.substr(scheme + 3);
    rest = rest.substr(0, rest.find_first_of("/?#"));
    if (const std::size_t at = rest.rfind('@'); at != std::string_view::npos)
        rest.remove_prefix(at + 1);
    if (rest.starts_with("[")) {
        const std::size_t close = rest.find(']');
        return lower_ascii(rest.substr(0, close == std::string_view::npos ? rest.size() : close + 1));
    }
    rest = rest.substr(0, rest.find(':'));
    while (rest.ends_with("."))
        rest.remove_suffix(1);
    return lower_ascii(rest);
}

WebhookFormat webhook_format_by_host(std::string_view address) {
    const std::string host = webhook_host(address);
    if (host == "hooks.slack.com")
        return WebhookFormat::slack;
    if (host.ends_with(".logic.azure.com") || host.ends_with(".webhook.office.com"))
        return WebhookFormat::teams;
    // Any host not matched above gets the discord format.
    return WebhookFormat::discord;
}

// An explicit "discord", "slack" or "teams" wins. Absence, "auto", a non-string or any other text
// falls back to the host rule, and the last two are reported once.
WebhookFormat webhook_format_for(const Settings& settings, std::string_view address) {
    const auto it = settings.find("webhook_format");
    if (it == settings.end())
        return webhook_format_by_host(address);
    if (it->is_string()) {
        const std::string v = it->get<std::string>();
        if (v == "discord")
            return WebhookFormat::discord;
        if (v == "slack")
            return WebhookFormat::slack;
        if (v == "teams")
            return WebhookFormat::teams;
        if (v == "auto")
            return webhook_format_by_host(address);
    }
    report_bad_setting_once("settings: webhook_format " + cut_with_ellipsis(json_text(*it), 60) +
                            " is not \"discord\", \"slack\", \"teams\" or \"auto\"; using \"auto\"");
    return webhook_format_by_host(address);
}

// ---- The pool ------------------------------------------------------------------------------

struct WebhookPool::Sender {
    std::string address;
    std::string host;
    WebhookFormat format = WebhookFormat::discord;
    // Refreshed from the settings on every post_many, like `format`.
    std::vector<std::string> resolve;

    // In arrival order; an entry is an alert or the flood summary of a past window.
    struct Item {
        // Set for an alert entry; when empty, `summary` is what the entry carries.
        std::optional<AlertRecord> alert;
        FloodSummary summary;
    };
    std::deque<Item> queue;
    // Counts alert entries only, checked against limits.queue_cap; summary entries are not
    // counted.
    std::size_t queued_alerts = 0;
    // True from a successful thread start until run's loop ends, so a sender never has two
    // threads.
    bool thread_running = false;
    // True while deliver runs, including the time the lock is released for the HTTP request.
    bool in_flight = false;

    // No request before this: the service's rate limit or our backoff.
    Clock::time_point not_before{};
    bool cap_reported = false;

    // The current flood window and what it left out of the messages so far.
    std::optional<Clock::time_point> window_start;
    // Alerts queued in the current window, checked against limits.flood_alerts_per_window.
    std::size_t window_count = 0;
    std::uint64_t left_out = 0;
    std::unordered_set<std::string> left_out_addresses;
    bool addresses_capped = false;
    // Kept in first-seen order so that the stable sort in take_summary breaks ties by arrival.
    std::vector<std::pair<std::string, std::uint64_t>> left_out_ports; // first-seen order

    // Set by a give-up and cleared by a delivery; it limits stderr to the first failure and the
    // recovery.
    bool failing = false;
    std::uint64_t given_up_while_failing = 0;

    // A sender for which this is true is never erased to make room for a new address.
    bool has_work() const { return thread_running || !queue.empty() || left_out > 0 || in_flight; }

    // Every left-out alert is counted. Past SUMMARY_ADDRESSES_KEPT distinct addresses, a new
    // address only sets addresses_capped. Past SUMMARY_PORTS_KEPT distinct ports, a new port goes
    // uncounted by port.
    void leave_out(const AlertRecord& alert) {
        ++left_out;
        if (left_out_addresses.size() < SUMMARY_ADDRESSES_KEPT)
            left_out_addresses.insert(alert.src_ip);
        else if (!left_out_addresses.contains(alert.src_ip))
            addresses_capped = true;
        auto it = std::find_if(left_out_ports.begin(), left_out_ports.end(),
                               [&](const auto& p) { return p.first == alert.target_port; });
        if (it != left_out_ports.end())
            ++it->second;
        else if (left_out_ports.size() < SUMMARY_PORTS_KEPT)
            left_out_ports.emplace_back(alert.target_port, 1);
    }

    // Example: ports 22:3, 80:5, 443:3 sort to 80:5, 22:3, 443:3, with 22 before 443 by first
    // sight, and are then cut to the top five. All left-out state is cleared, so the next summary
    // starts from zero.
    FloodSummary take_summary() {
        FloodSummary s;
        s.alerts = left_out;
        s.addresses = left_out_addresses.size();
        s.addresses_capped = addresses_capped;
        auto ports = left_out_ports;
        std::stable_sort(ports.begin(), ports.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
        if (ports.size() > SUMMARY_TOP_PORTS)
            ports.resize(SUMMARY_TOP_PORTS);
        s.top_ports = std::move(ports);
        left_out = 0;
        left_out_addresses.clear();
        addresses_capped = false;
        left_out_ports.clear();
        return s;
    }
};

namespace {
// One report per process, whichever pool hits the limit.
std::atomic<bool> too_many_addresses_reported{false};
}

WebhookPool::WebhookPool(WebhookLimits l) : limits(l) {}

// Sender threads see `stopping` and leave their loops; waiting for `running` to reach zero keeps
// any detached thread from touching the pool after it is destroyed.
WebhookPool::~WebhookPool() {
    std::unique_lock lock(mutex);
    stopping = true;
    changed.notify_all();
    changed.wait(lock, [this] { return running == 0; });
}

// The window ends at window_start + flood_window. Example: with a 60 s window opened at t=0, a
// call at t=61 queues the summary after the alerts already queued and closes the window, and
// post_many then opens a new one at t=61.
void WebhookPool::roll_window(Sender& s, Clock::time_point now) {
    if (!s.window_start || now < *s.window_start + limits.flood_window)
        return;
    if (s.left_out > 0) {
        Sender::Item item;
        item.summary = s.take_summary();
        s.queue.push_back(std::move(item));
    }
    s.window_start.reset();
    s.window_count = 0;
}

void WebhookPool::post(const AlertRecord& alert) {
    post_many({&alert, 1});
}

void WebhookPool::post_many(std::span<const AlertRecord> alerts) {
    if (alerts.empty())
        return;
    // The settings once for the whole batch: reading them is a file read and a parse.
    const Settings settings = load_config();
    const auto address = webhook_address(settings);
    if (!address)
        return;
    const WebhookFormat format = webhook_format_for(settings, *address);
    auto resolve = webhook_resolve_for(settings);

    // Taken only after the settings file is read, so the pool's threads never wait on that read.
    std::lock_guard lock(mutex);
    if (stopping)
        return;
    auto it = senders.find(*address);
    if (it == senders.end()) {
        // At the address limit, idle senders are erased first; only if the map is still full is
        // the batch given up and counted.
        if (senders.size() >= limits.max_addresses) {
            for (auto old = senders.begin(); old != senders.end();) {
                old = old->second->has_work() ? std::next(old) : senders.erase(old);
            }
        }
        if (senders.size() >= limits.max_addresses) {
            totals.alerts_given_up += alerts.size();
            metrics::count("vantrel_webhook_alerts_given_up_total", {}, alerts.size());
            if (!too_many_addresses_reported.exchange(true))
                std::cerr << "webhook: more than " << limits.max_addresses
                          << " webhook addresses busy at once; alerts for a further one are given up (counted)"
                          << std::endl;
            return;
        }
        auto sender = std::make_shared<Sender>();
        sender->address = *address;
        sender->host = webhook_host(*address);
        it = senders.emplace(*address, std::move(sender)).first;
    }
    // The thread gets its own copy of this pointer, so the Sender lives as long as its thread.
    const std::shared_ptr<Sender> sender = it->second;
    Sender& s = *sender;
    s.format = format;
    s.resolve = std::move(resolve);

    const auto now = Clock::now();
    roll_window(s, now);
    if (!s.window_start)
        s.window_start = now;
    for (const AlertRecord& alert : alerts) {
        // Example: with 20 alerts allowed per window, a batch of 25 into a fresh window queues 20
        // and leaves 5 for the summary.
        if (s.window_count < limits.flood_alerts_per_window && s.queued_alerts < limits.queue_cap) {
            Sender::Item item;
            item.alert = alert;
            s.queue.push_back(std::move(item));
            ++s.queued_alerts;
            ++s.window_count;
        } else {
            s.leave_out(alert);
        }
    }
    // The new thread first takes the mutex, so it starts working only after this call returns.
    if (!s.thread_running) {
        try {
            std::thread([this, sender] { run(sender); }).detach();
            s.thread_running = true;
            // Counted only once the thread exists; the destructor waits for this count to reach
            // zero.
            ++running;
        } catch (const std::system_error&) {
            // No thread now: the next alert tries again; what waits stays queued.
        }
    }
    // Wakes wait_idle and any other waiter to recheck its condition.
    changed.notify_all();
}

// A notification alone does not end the wait before the deadline; the result is false only when
// the pool is stopping.
bool WebhookPool::wait_until(std::unique_lock<std::mutex>& lock, Clock::time_point deadline) {
    changed.wait_until(lock, deadline, [&] { return stopping || Clock::now() >= deadline; });
    return !stopping;
}

// The caller holds the mutex. A running thread with nothing left to send does not count as work
// here.
bool WebhookPool::idle_locked() const {
    for (const auto& [address, sender] : senders) {
        if (!sender->queue.empty() || sender->in_flight || sender->left_out > 0)
            return false;
    }
    return true;
}

bool WebhookPool::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    // False when the timeout passes with something still queued, in flight or left out.
    return changed.wait_for(lock, timeout, [this] { return idle_locked(); });
}

WebhookCounters WebhookPool::counters() const {
    std::lock_guard lock(mutex);
    return totals;
}

WebhookStatus WebhookPool::status() const {
    std::lock_guard lock(mutex);
    return last_status;
}

void WebhookPool::note_outcome(Sender& s, bool delivered, const std::string& error, std::uint64_t alerts_lost) {
    if (delivered) {
        if (s.failing) {
            std::cerr << "webhook: posts to " << s.host << " are delivered again; " << s.given_up_while_failing
                      << (s.given_up_while_failing == 1 ? " alert was" : " alerts were")
                      << " given up meanwhile (they stay in the log, the console and the dashboard)" << std::endl;
        }
        s.failing = false;
        s.given_up_while_failing = 0;
        // The status is cleared only when it names this host, so another host's failure stays
        // reported.
        if (last_status.host == s.host)
            last_status = WebhookStatus{false, s.host, {}};
        return;
    }
    // Every give-up is counted, but only the first one of a failing run is printed.
    totals.alerts_given_up += alerts_lost;
    metrics::count("vantrel_webhook_alerts_given_up_total", {}, alerts_lost);
    s.given_up_while_failing += alerts_lost;
    if (!s.failing) {
        std::cerr << "webhook: a post to " << s.host << " failed (" << error << "); " << alerts_lost
                  << (alerts_lost == 1 ? " alert" : " alerts") << " given up, " << totals.alerts_given_up
                  << " since start; further failures are counted until a post gets through" << std::endl;
    }
    s.failing = true;
    last_status = WebhookStatus{true, s.host, error};
}

bool WebhookPool::deliver(std::unique_lock<std::mutex>& lock, Sender& s, const std::string& body,
                          std::uint64_t alerts, bool summary) {
    net::HttpRequest request;
    request.method = "POST";
    request.url = s.address;
    request.headers = {{"Content-Type", "application/json"}, {"User-Agent", WEBHOOK_USER_AGENT}};
    request.body = body;
    request.connect_timeout = limits.timeout;
    request.read_timeout = limits.timeout;
    // The answer's body is read up to 1 MiB.
    request.max_body = 1 << 20;
    request.resolve = s.resolve;
    // Takes the mutex itself, because deliver releases its lock while the request runs.
    request.cancelled = [this] {
        std::lock_guard stop_lock(mutex);
        return stopping;
    };

    // A wait the service asks for, within our cap; the first cut per address is reported.
    auto capped = [&](double seconds) {
        const auto asked = std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
        if (asked <= limits.max_wait)
            return asked;
        if (!s.cap_reported) {
            s.cap_reported = true;
            std::cerr << "webhook: " << s.host << " asked to wait " << seconds << " s; waiting "
                      << std::chrono::duration<double>(limits.max_wait).count() << " s instead" << std::endl;
        }
        return std::chrono::duration_cast<Clock::duration>(limits.max_wait);
    };

    int failures = 0;
    int limited = 0;
    for (;;) {
        // Only this sender's thread sets not_before. The loop ends early only when the pool stops.
        while (Clock::now() < s.not_before) {
            if (!wait_until(lock, s.not_before))
                return false;
        }
        if (stopping)
            return false;
        // Released during the request, so post_many and other senders go on meanwhile.
        lock.unlock();
        const net::HttpResponse response = net::http_request(request);
        const auto now = Clock::now();
        lock.lock();
        if (stopping)
            return false;

        // The bucket's state, sent with every answer: when it is empty, wait for its reset.
        const auto remaining = response.header("X-RateLimit-Remaining");
        const auto reset_after = response.header("X-RateLimit-Reset-After");
        std::optional<double> reset_seconds = reset_after ? seconds_of(*reset_after) : std::nullopt;
        // Applies whatever the status: even a successful post that emptied the bucket delays the
        // next post until the reset.
        if (remaining && seconds_of(*remaining) == 0.0 && reset_seconds)
            s.not_before = std::max(s.not_before, now + capped(*reset_seconds));

        if (response.ok && response.status >= 200 && response.status < 300) {
            ++totals.messages_sent;
            metrics::count("vantrel_webhook_posts_total", {{"result", "sent"}});
            if (summary) {
                ++totals.summaries_sent;
                totals.alerts_summarized += alerts;
            } else {
                totals.alerts_delivered += alerts;
            }
            note_outcome(s, true, {}, 0);
            return true;
        }
        // 429 answers do not count toward `failures`; they have their own limit,
        // rate_limited_resends.
        if (response.ok && response.status == 429) {
            ++totals.rate_limited;
            double wait = 0;
            bool told = false;
            // The longest of Retry-After, the reset header and the body's retry_after wins, and 1
            // s is used when none is given. Example: Retry-After "2" with a body retry_after of
            // 2.5 waits 2.5 s.
            for (const auto& seconds :
                 {response.header("Retry-After") ? seconds_of(*response.header("Retry-After")) : std::nullopt,
                  reset_seconds}) {
                if (seconds) {
                    wait = std::max(wait, *seconds);
                    told = true;
                }
            }
            const auto parsed = nlohmann::json::parse(response.body, nullptr, false);
            if (parsed.is_object() && parsed.contains("retry_after") && parsed["retry_after"].is_number()) {
                const double v = parsed["retry_after"].get<double>();
                if (std::isfinite(v) && v >= 0) {
                    wait = std::max(wait, v);
                    told = true;
                }
            }
            if (!told)
                wait = 1.0;
            s.not_before = std::max(s.not_before, now + capped(wait));
            if (++limited > limits.rate_limited_resends) {
                note_outcome(s, false, "HTTP 429 " + std::to_string(limited) + " times", alerts);
                return false;
            }
            continue;
        }
        if (!response.ok || response.status >= 500) {
            // At most limits.tries attempts in all: with tries 3, the third failure gives up.
            if (++failures >= limits.tries) {
                note_outcome(s, false, status_text(response) + " after " + std::to_string(failures) + " tries", alerts);
                return false;
            }
            ++totals.retries;
            metrics::count("vantrel_webhook_posts_total", {{"result", "retried"}});
            auto backoff = limits.backoff_first;
            // The backoff doubles per failure up to the cap. Example: with a 1 s start and an 8 s
            // cap, the waits are 1, 2, 4, 8, 8 s.
            for (int i = 1; i < failures && backoff < limits.backoff_cap; ++i)
                backoff *= 2;
            backoff = std::min(backoff, limits.backoff_cap);
            s.not_before = std::max(s.not_before, now + std::chrono::duration_cast<Clock::duration>(backoff));
            continue;
        }
        // Any other answer (a 4xx, a redirect not followed) will not change on a resend.
        note_outcome(s, false, status_text(response), alerts);
        return false;
    }
}

void WebhookPool::run(const std::shared_ptr<Sender>& sender) {
    platform::begin_background_thread("webhook");
    Sender& s = *sender;
    std::unique_lock lock(mutex);
    // Exits when the pool stops or when the queue is empty and nothing is left out; the next
    // post_many starts a new thread.
    while (!stopping) {
        roll_window(s, Clock::now());
        if (s.queue.empty()) {
            // Nothing is queued yet but alerts were left out: wait until the window ends, so that
            // roll_window queues their summary.
            if (s.left_out > 0 && s.window_start) {
                // A flood's summary goes out when its window ends.
                wait_until(lock, *s.window_start + limits.flood_window);
                continue;
            }
            break;
        }
        std::string body;
        std::uint64_t alerts = 0;
        bool summary = false;
        try {
            if (!s.queue.front().alert) {
                body = webhook_summary_body(s.format, s.queue.front().summary);
                alerts = s.queue.front().summary.alerts;
                summary = true;
                s.queue.pop_front();
            } else {
                // Takes consecutive alerts up to max_batch, stopping at a summary so the order is
                // kept. webhook_batch_size says how many fit in one message, and at least one
                // always goes, so even an oversized alert leaves the queue.
                std::vector<AlertRecord> batch;
                for (const auto& item : s.queue) {
                    if (!item.alert || batch.size() >= limits.max_batch)
                        break;
                    batch.push_back(*item.alert);
                }
                const std::size_t k = std::max<std::size_t>(1, webhook_batch_size(s.format, batch));
                batch.resize(k);
                body = webhook_body(s.format, batch);
                alerts = k;
                for (std::size_t i = 0; i < k; ++i)
                    s.queue.pop_front();
                s.queued_alerts -= k;
            }
        } catch (const std::exception& e) {
            // Building a body never meets outside input it cannot write; should it fail, the
            // entry is given up and counted rather than blocking the queue behind it.
            const std::uint64_t lost = s.queue.front().alert ? 1 : s.queue.front().summary.alerts;
            if (s.queue.front().alert)
                --s.queued_alerts;
            s.queue.pop_front();
            note_outcome(s, false, e.what(), lost);
            continue;
        }
        // The entries are already popped, so this flag keeps idle_locked false until the post is
        // done.
        s.in_flight = true;
        // A give-up has already been counted by note_outcome; the entries are not requeued either
        // way.
        deliver(lock, s, body, alerts, summary);
        s.in_flight = false;
        changed.notify_all();
    }
    // Both changes happen under the lock, so post_many either sees the thread as still running,
    // and its loop takes the new alerts, or starts a new thread.
    s.thread_running = false;
    --running;
    changed.notify_all();
}

WebhookPool& webhook_pool() {
    // Allocated and never deleted, so its destructor never runs and the detached threads are not
    // waited for at exit.
    static auto* pool = new WebhookPool();
    return *pool;
}

} // namespace vantrel
