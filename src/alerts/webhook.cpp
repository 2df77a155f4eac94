#include "alerts/webhook.h"

#include "core/json_text.h"
#include "core/text_util.h"
#include "net/http_client.h"

#include <nlohmann/json.hpp>

#include <thread>

namespace vantrel {

using namespace std::chrono_literals;

namespace {

constexpr std::size_t PAYLOAD_SNIPPET_CODE_POINTS = 300;

std::string replace_all(std::string text, std::string_view from, std::string_view to) {
    for (std::size_t pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
        text.replace(pos, from.size(), to);
    return text;
}

nlohmann::ordered_json field(const char* name, const std::string& value, bool inline_field) {
    nlohmann::ordered_json f;
    f["name"] = name;
    f["value"] = value;
    f["inline"] = inline_field;
    return f;
}

} // namespace

std::optional<std::string> webhook_address(const Settings& settings) {
    const auto url = setting_text(settings, "webhook_url");
    if (!url)
        return std::nullopt;
    std::string trimmed = trim_unicode(utf8_replace_invalid(*url));
    if (trimmed.empty() || !trimmed.starts_with("http"))
        return std::nullopt;
    return trimmed;
}

int webhook_color(std::string_view severity) {
    if (severity.find("CRITICAL") != std::string_view::npos)
        return 10038562;
    if (severity.find("HIGH") != std::string_view::npos)
        return 15158332;
    if (severity.find("MEDIUM") != std::string_view::npos)
        return 16559872;
    return 3066993;
}

std::string webhook_body(const AlertRecord& alert) {
    const bool test_hit = alert.fw_status.find("[NOT BLOCKED]") != std::string::npos;
    // U+1F9EA test tube, U+1F6A8 rotating light.
    const std::string title = test_hit ? std::string("\xF0\x9F\xA7\xAA [INTERNAL TEST HIT]")
                                       : std::string("\xF0\x9F\x9A\xA8 Threat Auto-Blocked: ") + alert.src_ip;

    nlohmann::ordered_json embed;
    embed["title"] = title;
    embed["color"] = webhook_color(alert.severity);
    embed["fields"] = nlohmann::ordered_json::array({
        field("Source IP", alert.src_ip, true),
        field("Decoy Port", alert.target_port, true),
        field("Severity", alert.severity, true),
        field("Firewall Status", alert.fw_status, true),
        field("Location & ISP", replace_all(alert.location_text, "\n", " | "), false),
        field("Timestamp", alert.timestamp, true),
        field("Payload Snippet", "```" + utf8_prefix(alert.payload, PAYLOAD_SNIPPET_CODE_POINTS) + "```", false),
    });
    embed["footer"] = nlohmann::ordered_json{{"text", "Honeypot Vantrel Telemetry Engine"}};

    nlohmann::ordered_json body;
    body["username"] = "Honeypot Vantrel";
    body["content"] = "**HONEYPOT VANTREL ALERT: " + alert.threat_type + "**";
    body["embeds"] = nlohmann::ordered_json::array({embed});
    return json_text(body);
}

void send_webhook_alert(const AlertRecord& alert) {
    const auto address = webhook_address(load_config());
    if (!address)
        return;
    net::HttpRequest request;
    request.method = "POST";
    request.url = *address;
    request.headers = {{"Content-Type", "application/json"}, {"User-Agent", WEBHOOK_USER_AGENT}};
    request.body = webhook_body(alert);
    request.connect_timeout = 4000ms;
    request.read_timeout = 4000ms;
    request.read_body = false;
    net::http_request(request);
}

void WebhookPool::post(const AlertRecord& alert) {
    std::lock_guard lock(mutex);
    queue.push_back(alert);
    // One more worker while the queue holds more than the idle ones can take.
    if (started < worker_count && busy + queue.size() > started) {
        ++started;
        std::thread([this] { work(); }).detach();
    }
    wake.notify_one();
}

bool WebhookPool::wait_idle(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mutex);
    return idle.wait_for(lock, timeout, [this] { return queue.empty() && busy == 0; });
}

void WebhookPool::work() {
    std::unique_lock lock(mutex);
    for (;;) {
        wake.wait(lock, [this] { return !queue.empty(); });
        AlertRecord alert = std::move(queue.front());
        queue.pop_front();
        ++busy;
        lock.unlock();
        try {
            send_webhook_alert(alert);
        } catch (...) {
            // A post that fails in any way is passed over; the worker goes on.
        }
        lock.lock();
        --busy;
        if (queue.empty() && busy == 0)
            idle.notify_all();
    }
}

WebhookPool& webhook_pool() {
    static auto* pool = new WebhookPool();
    return *pool;
}

} // namespace vantrel
