// Delivery to a chat service that enforces a rate limit like Discord's: every alert arrives
// (in a message, or counted in a flood summary), in order, and no request is sent while the
// service has said to wait. Retries, give-ups and the operator's stderr lines; Slack and
// Teams end to end over TLS under their own host names.
#include "alerts/webhook.h"

#include "core/app_files.h"
#include "core/settings.h"
#include "net/loopback_http_server.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <atomic>
#include <cmath>
#include <cstdio>
#include <deque>
#include <mutex>
#include <optional>
#include <regex>
#include <set>
#include <span>

using namespace std::chrono;
using namespace std::chrono_literals;
using vantrel::AlertRecord;
using vantrel::WebhookFormat;
using vantrel::WebhookLimits;
using vantrel::WebhookPool;
using vantrel::test::LoopbackHttpServer;
using vantrel::test::RecordedRequest;
using vantrel::test::ScriptedReply;
using json = nlohmann::json;

namespace {

// Builds an alert whose fields are all fixed except the source address, the decoy port and the
// payload; the port is also written into the recommendation text.
AlertRecord make_alert(const std::string& src, const std::string& port, const std::string& payload) {
    AlertRecord a;
    a.timestamp = "04-07-2025 @ 12:00:02 PM EST";
    a.severity = "HIGH";
    a.threat_type = "SSH Brute-Force";
    a.src_ip = src;
    a.target_port = port;
    a.location_text = "City: Unknown, Unknown\nISP: Unknown";
    a.fw_status = "[AUTO-BLOCKED]";
    a.recommendation = "IP auto-blocked in Windows Firewall. Decoy port " + port + ".";
    a.payload = payload;
    return a;
}

// Rounds up to whole milliseconds before printing seconds with three decimals, so 1234.2 ms
// becomes "1.235"; the reset reported to the sender is never shorter than the time really left in
// the window.
std::string seconds_text(steady_clock::duration d) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%.3f", static_cast<double>(ceil<milliseconds>(d).count()) / 1000.0);
    return buf;
}

// A chat service with Discord's kind of rate limit: `limit` requests per `period` per
// webhook, then 429 with `retry_after` (and, when asked, the X-RateLimit-* headers on
// every answer). Records every message it takes, and every request that arrives while a
// 429 it gave still runs.
class FakeChat {
public:
    // The defaults allow five requests in each 2 s window. The delay slows every answer, so alerts
    // can pile up while a request is still in flight.
    struct Rules {
        bool bucket_headers = true;
        int limit = 5;
        milliseconds period = 2000ms;
        milliseconds delay = 0ms; // before each answer
    };

    // The handler captures this and calls answer from the server's thread; passing certificates
    // makes the server speak TLS.
    explicit FakeChat(Rules r, const vantrel::test::TestCertificates* tls = nullptr)
        : rules(r), server([this](const RecordedRequest& req) { return answer(req); }, tls) {}

    std::string url() const { return server.base_url() + "/api/webhooks/1/token"; }
    std::vector<std::string> taken() const {
        std::lock_guard lock(mutex);
        return messages;
    }
    int refused() const {
        std::lock_guard lock(mutex);
        return rate_limited;
    }
    // Counts requests that reached the service before the end of a window in which it had already
    // answered 429.
    int inside_a_429_window() const {
        std::lock_guard lock(mutex);
        return violations;
    }

private:
    // The window is fixed and starts at the first request after the previous window ran out, so it
    // is not aligned to any clock. With limit 5 and period 2000 ms: five requests at t=0 are
    // taken, a sixth at t=0.5 s gets 429 with retry_after 1.500, and requests are blocked until
    // t=2.0 s.
    ScriptedReply answer(const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        const auto now = steady_clock::now();
        // Checked before the window can be reset. blocked_until equals the end of the current
        // window, so a request that counts here never starts a new window.
        if (blocked_until && now < *blocked_until)
            ++violations;
        if (!window_start || now >= *window_start + rules.period) {
            window_start = now;
            used = 0;
        }
        // Computed after any reset, so the first request of a new window reports the full period,
        // e.g. "2.000".
        const std::string reset = seconds_text(*window_start + rules.period - now);
        ScriptedReply reply;
        reply.delay = rules.delay;
        auto bucket = [&](int remaining) {
            reply.headers.emplace_back("X-RateLimit-Limit", std::to_string(rules.limit));
            reply.headers.emplace_back("X-RateLimit-Remaining", std::to_string(remaining));
            reply.headers.emplace_back("X-RateLimit-Reset-After", reset);
            reply.headers.emplace_back("X-RateLimit-Bucket", "abcd");
        };
        if (used < rules.limit) {
            ++used;
            messages.push_back(r.body);
            reply.status = 204;
            if (rules.bucket_headers)
                bucket(rules.limit - used);
            return reply;
        }
        ++rate_limited;
        blocked_until = *window_start + rules.period;
        // Replacing the reply drops the delay set above, so it is set again on the next line.
        reply = ScriptedReply::json(R"({"message": "You are being rate limited.", "retry_after": )" + reset +
                                        R"(, "global": false})",
                                    429);
        reply.delay = rules.delay;
        const double secs = std::stod(reset);
        // Retry-After carries whole seconds rounded up: a reset of "1.500" gives "2", while the
        // JSON body keeps the millisecond value.
        reply.headers.emplace_back("Retry-After", std::to_string(static_cast<int>(std::ceil(secs))));
        if (rules.bucket_headers)
            bucket(0);
        return reply;
    }

    const Rules rules;
    mutable std::mutex mutex;
    std::optional<steady_clock::time_point> window_start;
    std::optional<steady_clock::time_point> blocked_until;
    int used = 0;
    int rate_limited = 0;
    int violations = 0;
    std::vector<std::string> messages;
    LoopbackHttpServer server; // last: its handler uses the members above
};

// What a run of Discord messages carried: the payloads of the embeds in order, and the
// flood summaries' counts.
struct Delivered {
    // Payloads and ports are kept in arrival order across all messages. summarized adds up the
    // counts of every summary, summary_addresses keeps the largest address count seen, and
    // largest_message is the most embeds found in one message.
    std::vector<std::string> payloads;
    std::vector<std::string> ports;
    std::uint64_t summarized = 0;
    std::uint64_t summary_addresses = 0;
    std::size_t largest_message = 0;
};

// Each body must set allowed_mentions to an empty parse list. A body without embeds must be a
// flood summary, and the regex takes its alert count and address count. Any other body is read
// field by field.
Delivered read_messages(const std::vector<std::string>& bodies) {
    Delivered d;
    static const std::regex summary(R"(\*\*HONEYPOT VANTREL FLOOD: (\d+) more alerts? from (\d+) address)");
    for (const auto& text : bodies) {
        const json body = json::parse(text);
        EXPECT_EQ(body["allowed_mentions"], json::parse(R"({"parse": []})"));
        if (!body.contains("embeds")) {
            std::smatch m;
            const std::string content = body["content"];
            EXPECT_TRUE(std::regex_search(content, m, summary)) << content;
            d.summarized += std::stoull(m[1]);
            d.summary_addresses = std::max<std::uint64_t>(d.summary_addresses, std::stoull(m[2]));
            continue;
        }
        d.largest_message = std::max(d.largest_message, body["embeds"].size());
        for (const auto& embed : body["embeds"]) {
            for (const auto& field : embed["fields"]) {
                if (field["name"] == "Payload Snippet") {
                    const std::string v = field["value"];
                    // Keeps what lies between the first three and the last three characters of the
                    // field value, so the recovered payload can be compared with what was posted.
                    d.payloads.push_back(v.substr(3, v.size() - 6));
                } else if (field["name"] == "Decoy Port") {
                    d.ports.push_back(field["value"]);
                }
            }
        }
    }
    return d;
}

class WebhookDelivery : public ::testing::Test {
protected:
    // Writes the address, and optionally a resolve list of "host:port:ip" entries, to the config
    // inside the temporary app directory that the fixture owns. ASSERT_TRUE works here because the
    // function returns void.
    void use_address(const std::string& url, const std::vector<std::string>& resolve = {}) {
        vantrel::Settings s;
        s["webhook_url"] = url;
        if (!resolve.empty())
            s["webhook_resolve"] = resolve;
        ASSERT_TRUE(vantrel::save_config(s));
    }

    // Every test gets its own temporary app directory, so the config one test saves does not reach
    // the next.
    vantrel::test::TempAppDir app{"vantrel-webhook-"};
};

// Shortens the retry backoff to 50 ms at first and 200 ms at most, so the retry and give-up cases
// finish quickly.
WebhookLimits quick_limits() {
    WebhookLimits l;
    l.backoff_first = 50ms;
    l.backoff_cap = 200ms;
    return l;
}

} // namespace

TEST_F(WebhookDelivery, SingleAlertArrivesWithTheWrittenBodyAndHeaders) {
    LoopbackHttpServer hook;
    // The spaces around the address still lead to a request for "/hook", so the configured URL is
    // expected to be trimmed.
    use_address("  " + hook.base_url() + "/hook ");
    WebhookPool pool(quick_limits());
    const AlertRecord a = make_alert("203.0.113.7", "22", "SSH-2.0-Go\r\n");
    pool.post(a);
    ASSERT_TRUE(pool.wait_idle(15s));
    ASSERT_EQ(hook.request_count(), 1u);
    const auto r = hook.requests()[0];
    EXPECT_EQ(r.target, "/hook");
    EXPECT_EQ(r.header("Content-Type"), "application/json");
    EXPECT_EQ(r.header("User-Agent"), vantrel::WEBHOOK_USER_AGENT);
    EXPECT_EQ(r.body, vantrel::webhook_body(a));
    EXPECT_EQ(pool.counters().alerts_delivered, 1u);
    EXPECT_EQ(pool.counters().messages_sent, 1u);
}

TEST_F(WebhookDelivery, PortScanArrivesCompleteInOrderWithinTheRateLimit) {
    // Each answer takes 100 ms, so alerts posted in a loop queue up behind the request in flight.
    // The test then expects messages of more than one embed, but never more than ten.
    FakeChat chat({.delay = 100ms}); // alerts of a scan come faster than the service answers
    use_address(chat.url());
    WebhookPool pool(quick_limits());
    for (const int port : vantrel::DEFAULT_PORTS)
        pool.post(make_alert("203.0.113.7", std::to_string(port), "port " + std::to_string(port)));
    ASSERT_TRUE(pool.wait_idle(60s));

    const Delivered d = read_messages(chat.taken());
    std::vector<std::string> want;
    for (const int port : vantrel::DEFAULT_PORTS)
        want.push_back(std::to_string(port));
    EXPECT_EQ(d.ports, want);
    EXPECT_LE(d.largest_message, 10u);
    EXPECT_GT(d.largest_message, 1u) << "alerts that waited together go in one message";
    EXPECT_EQ(chat.inside_a_429_window(), 0);
    // The test takes 23 to be the number of alerts it posted, one for each entry of DEFAULT_PORTS.
    EXPECT_EQ(pool.counters().alerts_delivered, 23u);
    EXPECT_EQ(pool.counters().alerts_given_up, 0u);
}

TEST_F(WebhookDelivery, RateLimitIsHonouredFromHeadersOrFromThe429) {
    // Runs the same seven alerts twice. With headers, the pool has to stop when Remaining reaches
    // 0 and wait Reset-After, so the service refuses nothing. Without headers, it learns the limit
    // from a 429 and has to wait out retry_after. Either way no request may arrive while blocked.
    for (const bool headers : {true, false}) {
        SCOPED_TRACE(headers ? "bucket headers" : "429 only");
        FakeChat chat({.bucket_headers = headers, .limit = 3, .period = 1000ms});
        use_address(chat.url());
        WebhookLimits limits = quick_limits();
        // With three requests per second and one alert per message, the seven alerts need at least
        // three windows: 3, then 3, then 1.
        limits.max_batch = 1; // one message per alert, to meet the limit with few alerts
        WebhookPool pool(limits);
        for (int i = 0; i < 7; ++i)
            pool.post(make_alert("198.51.100.1", "22", "n=" + std::to_string(i)));
        ASSERT_TRUE(pool.wait_idle(30s));
        const Delivered d = read_messages(chat.taken());
        EXPECT_EQ(d.payloads, (std::vector<std::string>{"n=0", "n=1", "n=2", "n=3", "n=4", "n=5", "n=6"}));
        EXPECT_EQ(chat.inside_a_429_window(), 0);
        if (headers)
            EXPECT_EQ(chat.refused(), 0) << "the headers said when the bucket was empty";
        else
            EXPECT_GE(chat.refused(), 1);
        // The pool's rate_limited counter has to match exactly the number of 429s the service
        // gave.
        EXPECT_EQ(pool.counters().rate_limited, static_cast<std::uint64_t>(chat.refused()));
    }
}

TEST_F(WebhookDelivery, BurstOfAThousandFromThreeHundredAddressesIsDeliveredOrSummarised) {
    FakeChat chat({.bucket_headers = false}); // the sender learns the limit from 429s alone
    use_address(chat.url());
    WebhookLimits limits = quick_limits();
    limits.flood_window = 5s; // the minute, shortened
    WebhookPool pool(limits);
    // i % 300 chooses one of 300 addresses: the third octet is that value divided by 200, and the
    // fourth is the remainder. For example i=250 and i=550 both give 198.51.1.50. Ports cycle
    // through 20 to 26.
    for (int i = 0; i < 1000; ++i)
        pool.post(make_alert("198.51." + std::to_string(i % 300 / 200) + "." + std::to_string(i % 300 % 200),
                             std::to_string(20 + i % 7), "n=" + std::to_string(i)));
    ASSERT_TRUE(pool.wait_idle(90s));

    const Delivered d = read_messages(chat.taken());
    // Only the first 300 alerts arrive one by one, in posting order. The other 700 must be counted
    // in a single summary that names all 300 addresses, so that delivered plus summarized is 1000.
    ASSERT_EQ(d.payloads.size(), 300u) << "10 x 30 alerts a minute go out one by one";
    for (std::size_t i = 0; i < d.payloads.size(); ++i)
        ASSERT_EQ(d.payloads[i], "n=" + std::to_string(i));
    EXPECT_EQ(d.summarized, 700u);
    EXPECT_EQ(d.summary_addresses, 300u);
    EXPECT_LE(d.largest_message, 10u);
    EXPECT_EQ(chat.inside_a_429_window(), 0);
    const auto c = pool.counters();
    EXPECT_EQ(c.alerts_delivered + c.alerts_summarized, 1000u);
    EXPECT_EQ(c.alerts_given_up, 0u);
    EXPECT_EQ(c.summaries_sent, 1u);
}

TEST_F(WebhookDelivery, FullQueueFoldsIntoTheSummaryInsteadOfDropping) {
    // Each answer takes 300 ms while twenty alerts are posted at once, so a queue capped at four
    // overflows. The overflow has to show up in a summary; none of it may be dropped or given up.
    LoopbackHttpServer hook([](const RecordedRequest&) {
        ScriptedReply r;
        r.status = 204;
        r.delay = 300ms;
        return r;
    });
    use_address(hook.base_url() + "/hook");
    WebhookLimits limits = quick_limits();
    limits.queue_cap = 4;
    limits.flood_window = 1s;
    WebhookPool pool(limits);
    for (int i = 0; i < 20; ++i)
        pool.post(make_alert("203.0.113." + std::to_string(i % 3), "22", "n=" + std::to_string(i)));
    ASSERT_TRUE(pool.wait_idle(30s));
    std::vector<std::string> bodies;
    for (const auto& r : hook.requests())
        bodies.push_back(r.body);
    const Delivered d = read_messages(bodies);
    EXPECT_EQ(d.payloads.size() + d.summarized, 20u);
    EXPECT_GE(d.summarized, 1u);
    EXPECT_EQ(pool.counters().alerts_given_up, 0u);
}

TEST_F(WebhookDelivery, FailuresAreRetriedOrGivenUpAndCounted) {
    struct Row {
        const char* name;
        // When the list runs out, its last reply is served for every later request, through
        // min(served++, size - 1) in the handler below.
        std::vector<ScriptedReply> replies; // the last one repeats
        std::size_t requests;
        std::uint64_t retries;
        std::uint64_t given_up;
    };
    ScriptedReply ok;
    ok.status = 204;
    ScriptedReply dropped;
    dropped.close_without_answer = true;
    const Row rows[] = {
        {"two 5xx, then taken", {ScriptedReply::json("", 500), ScriptedReply::json("", 502), ok}, 3, 2, 0},
        {"5xx three times", {ScriptedReply::json("", 503)}, 3, 2, 1},
        {"connection dropped once", {dropped, ok}, 2, 1, 0},
        {"refused body: no retry", {ScriptedReply::json(R"({"message": "Invalid Form Body"})", 400)}, 1, 0, 1},
        {"unknown webhook: no retry", {ScriptedReply::json("", 404)}, 1, 0, 1},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        std::mutex m;
        std::size_t served = 0;
        // m and served are declared before the server, so they outlive its handler, which captures
        // them by reference; each row gets a fresh server and a fresh count.
        LoopbackHttpServer hook([&](const RecordedRequest&) {
            std::lock_guard lock(m);
            return row.replies[std::min(served++, row.replies.size() - 1)];
        });
        use_address(hook.base_url() + "/hook");
        WebhookPool pool(quick_limits());
        testing::internal::CaptureStderr();
        pool.post(make_alert("203.0.113.7", "22", "x"));
        ASSERT_TRUE(pool.wait_idle(20s));
        const std::string err = testing::internal::GetCapturedStderr();
        EXPECT_EQ(hook.request_count(), row.requests);
        EXPECT_EQ(pool.counters().retries, row.retries);
        EXPECT_EQ(pool.counters().alerts_given_up, row.given_up);
        // In unsigned arithmetic this is 1 when the alert was delivered and 0 when it was given
        // up.
        EXPECT_EQ(pool.counters().alerts_delivered, 1 - row.given_up);
        EXPECT_EQ(pool.status().failing, row.given_up == 1);
        if (row.given_up) {
            EXPECT_NE(err.find("webhook: a post to 127.0.0.1 failed ("), std::string::npos) << err;
            // The stderr line names only the host, never the path.
            EXPECT_EQ(err.find("/hook"), std::string::npos) << "the path can hold the webhook's token";
        } else {
            EXPECT_EQ(err, "");
        }
    }
}

TEST_F(WebhookDelivery, OneStderrLineForTheFirstFailureAndOneForTheRecovery) {
    // Atomic because the server thread reads the status while the test thread changes it between
    // posts.
    std::atomic<int> status{404};
    LoopbackHttpServer hook([&](const RecordedRequest&) { return ScriptedReply::json("", status.load()); });
    use_address(hook.base_url() + "/api/webhooks/1/secret-token");
    WebhookPool pool(quick_limits());
    auto post_and_capture = [&](int answer) {
        status = answer;
        testing::internal::CaptureStderr();
        pool.post(make_alert("203.0.113.7", "22", "x"));
        EXPECT_TRUE(pool.wait_idle(15s));
        return testing::internal::GetCapturedStderr();
    };
    EXPECT_EQ(post_and_capture(204), "");
    // Only the first failure prints a line. The repeated 404 after it is only counted, and the
    // next success prints one recovery line that covers both alerts given up. The token path
    // appears in neither line.
    EXPECT_EQ(post_and_capture(404), "webhook: a post to 127.0.0.1 failed (HTTP 404); 1 alert given up, 1 since start; "
                                     "further failures are counted until a post gets through\n");
    EXPECT_EQ(pool.status().last_error, "HTTP 404");
    EXPECT_EQ(post_and_capture(404), "");
    EXPECT_EQ(post_and_capture(204), "webhook: posts to 127.0.0.1 are delivered again; 2 alerts were given up "
                                     "meanwhile (they stay in the log, the console and the dashboard)\n");
    EXPECT_FALSE(pool.status().failing);
    EXPECT_EQ(post_and_capture(204), "");
    EXPECT_EQ(pool.counters().alerts_given_up, 2u);
    EXPECT_EQ(pool.counters().alerts_delivered, 3u);
}

TEST_F(WebhookDelivery, LongWaitAskedByTheServiceIsCappedAndSaidOnce) {
    std::mutex m;
    std::vector<steady_clock::time_point> arrivals;
    // Every odd-numbered request gets a 429 asking for 120.5 s and every even one is taken, so
    // each alert needs exactly two requests.
    LoopbackHttpServer hook([&](const RecordedRequest&) {
        std::lock_guard lock(m);
        arrivals.push_back(steady_clock::now());
        if (arrivals.size() % 2 == 1)
            return ScriptedReply::json(R"({"retry_after": 120.5, "global": true})", 429);
        ScriptedReply ok;
        ok.status = 204;
        return ok;
    });
    use_address(hook.base_url() + "/hook");
    WebhookLimits limits = quick_limits();
    // The requested wait is cut to 400 ms. Both alerts are capped, yet the expected stderr holds
    // just one line, so the notice is written only once.
    limits.max_wait = 400ms;
    WebhookPool pool(limits);
    testing::internal::CaptureStderr();
    pool.post(make_alert("203.0.113.7", "22", "a"));
    ASSERT_TRUE(pool.wait_idle(15s));
    pool.post(make_alert("203.0.113.7", "22", "b"));
    ASSERT_TRUE(pool.wait_idle(15s));
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err, "webhook: 127.0.0.1 asked to wait 120.5 s; waiting 0.4 s instead\n");
    ASSERT_EQ(arrivals.size(), 4u);
    // The retry may not come back sooner than the capped wait.
    EXPECT_GE(arrivals[1] - arrivals[0], 400ms);
    EXPECT_GE(arrivals[3] - arrivals[2], 400ms);
    EXPECT_EQ(pool.counters().alerts_delivered, 2u);
}

TEST_F(WebhookDelivery, SlackAndTeamsEndToEndOverTlsUnderTheirOwnNames) {
    const auto dir = app.path() / "tls";
    // A test CA issues certificates for the three host names. SSL_CERT_FILE points at that CA for
    // the scope of trust, so the client accepts the loopback server under those names.
    const auto certs = vantrel::test::make_test_certificates(
        dir, {"hooks.slack.com", "prod-00.westeurope.logic.azure.com", "contoso.webhook.office.com"});
    vantrel::test::ScopedEnv trust("SSL_CERT_FILE", certs.ca_file.string());
    struct Row {
        const char* host;
        const char* path;
        WebhookFormat format;
    };
    const Row rows[] = {
        {"hooks.slack.com", "/services/T000/B000/XXXX", WebhookFormat::slack},
        {"prod-00.westeurope.logic.azure.com", "/workflows/1/triggers/manual/paths/invoke?sig=abc", WebhookFormat::teams},
        {"contoso.webhook.office.com", "/webhookb2/abc", WebhookFormat::teams},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.host);
        LoopbackHttpServer service({}, &certs);
        const std::string port = std::to_string(service.port());
        use_address(std::string("https://") + row.host + ":" + port + row.path, {row.host + (":" + port) + ":127.0.0.1"});
        WebhookPool pool(quick_limits());
        // The payload carries a mention and code-fence text, to check that each format's body is
        // built by webhook_body, the same way as the expected body.
        const AlertRecord a = make_alert("203.0.113.7", "22", "<!channel> ```x```");
        pool.post(a);
        ASSERT_TRUE(pool.wait_idle(15s));
        ASSERT_EQ(service.request_count(), 1u);
        const auto r = service.requests()[0];
        EXPECT_EQ(r.header("Host"), row.host + (":" + port));
        EXPECT_EQ(r.target, row.path);
        // The format comes from the host: the Slack host gets slack, and both Microsoft hosts get
        // teams. The expected body is built from a span of one alert.
        EXPECT_EQ(r.body, vantrel::webhook_body(row.format, std::span(&a, 1)));
        EXPECT_EQ(pool.counters().alerts_delivered, 1u);
    }
}
