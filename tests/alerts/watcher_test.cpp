/*
 * Tests the alert watcher against two loopback HTTP servers: one answers geolocation lookups and
 * one receives webhook posts. Settings and logs live under a temporary application directory. Most
 * tests feed single lines through process_line, whose second argument picks replay (no webhook
 * post) or live handling. Others start the thread and write day files so that it replays them and
 * then follows them. The fixture clock in now_utc decides the watcher's current day, and a block
 * function or injected firewall records blocks instead of changing the host. Alerts are gathered
 * through a direct connection under one mutex, and shared-state growth is measured against a count
 * taken in SetUp.
 */
#include "alerts/watcher.h"

#include "alerts/webhook.h"
#include "core/app_files.h"
#include "core/block_list.h"
#include "core/event_log.h"
#include "core/settings.h"
#include "core/shared_state.h"
#include "net/loopback_http_server.h"
#include "platform/platform.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <QCoreApplication>

#include <algorithm>
#include <atomic>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

using namespace std::chrono;
using namespace std::chrono_literals;
using vantrel::AlertRecord;
using vantrel::EnrichedLogWatcherThread;
using vantrel::test::LoopbackHttpServer;
using vantrel::test::RecordedRequest;
using vantrel::test::ScriptedReply;

namespace {

// Builds a UTC time point from calendar fields: the date becomes sys_days and the hour, minute and
// second are added as durations, so an hour argument of 16 lands at 16:00:00 UTC of that day.
vantrel::TimePoint utc(int y, unsigned mo, unsigned d, int h, int mi, int s) {
    return sys_days{year{y} / month{mo} / day{d}} + hours{h} + minutes{mi} + seconds{s};
}

// Timestamp text copied unchanged into each generated line; tests only compare it with alert
// timestamps and the webhook body.
constexpr const char* STAMP = "04-07-2025 @ 12:00:02 PM EST";

// Builds one event line ending in CRLF. port_json is inserted raw, so 22 gives a numeric port and
// "abc" in quotes gives a text one. extra goes just before the closing brace and must begin with a
// comma, as in the severity member added by the first test.
std::string event_line(const std::string& src, const std::string& port_json, const std::string& extra = {}) {
    return std::string(R"({"timestamp": ")") + STAMP + R"(", "src_ip": ")" + src + R"(", "target_port": )" + port_json +
           extra + "}\r\n";
}

std::string geo_address(const RecordedRequest& r) {
    const std::string prefix = "/json/";
    const auto q = r.target.find('?');
    return r.target.substr(prefix.size(), q - prefix.size());
}

// Keeps the order the server recorded, so comparing against a vector checks header order as well
// as the names.
std::vector<std::string> header_names(const RecordedRequest& r) {
    std::vector<std::string> names;
    for (const auto& [k, v] : r.headers)
        names.push_back(k);
    return names;
}

// Polls pred until it holds or the timeout passes. Each round lets Qt deliver pending events on
// this thread for up to 20 ms, which is how queued signals reach receivers living here, then
// sleeps 10 ms. Returns false only when the deadline passes with pred still false.
template <class Pred> bool wait_until(Pred pred, milliseconds timeout) {
    const auto end = steady_clock::now() + timeout;
    while (!pred()) {
        if (steady_clock::now() > end)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(10ms);
    }
    return true;
}

class WatcherTest : public ::testing::Test {
protected:
    // Qt connections and the watcher need a QCoreApplication, so one is made per process, and only
    // if none exists. argc and argv are static because Qt keeps references to them for the
    // application's life. The object is never deleted.
    static void SetUpTestSuite() {
        if (!QCoreApplication::instance()) {
            static int argc = 1;
            static char name[] = "alerts_watcher_test";
            static char* argv[] = {name, nullptr};
            new QCoreApplication(argc, argv);
        }
    }

    // Every test starts at 16:00 UTC, which by the later tests' Eastern offset falls on the day
    // whose file the tests name. The webhook points at this fixture's hook server. The shared
    // feed's size is taken here because that state outlives each test.
    void SetUp() override {
        now_utc = utc(2025, 7, 4, 16, 0, 0);
        write_settings(hook.base_url() + "/hook");
        alerts_before = vantrel::shared_state().feed_snapshot().recent_alerts.size();
    }

    // Waits for queued webhook posts, so none is still running when hook and geo are destroyed
    // after this returns, and none leaks into the next test's counts.
    void TearDown() override { EXPECT_TRUE(vantrel::webhook_pool().wait_idle(15s)); }

    // Writes a fresh settings object with only these two keys, so keys saved earlier in the test
    // are dropped; the ASSERT ends the current test if saving fails.
    void write_settings(const std::string& webhook_url) {
        vantrel::Settings s;
        s["webhook_url"] = webhook_url;
        s["geo_api_base"] = geo.base_url();
        ASSERT_TRUE(vantrel::save_config(s));
    }

    // The clock callback reads now_utc on every call, so storing into it moves the watcher's date.
    // The block function takes the firewall's place: it records each address and succeeds or fails
    // according to block_ok.
    std::unique_ptr<EnrichedLogWatcherThread> make_watcher() {
        auto w = std::make_unique<EnrichedLogWatcherThread>(nullptr, [this] { return now_utc.load(); });
        w->set_block_function([this](std::string_view address) {
            std::lock_guard lock(mutex);
            blocks.emplace_back(address);
            // The failure text is what the failed-block recommendation later quotes.
            return block_ok ? vantrel::Status::success() : vantrel::Status::failure("cannot start");
        });
        // Collected on the emitting thread; the queued path to a GUI thread has its own test.
        QObject::connect(
            w.get(), &EnrichedLogWatcherThread::new_alert, w.get(),
            [this](const AlertRecord& a) {
                // With a direct connection this runs on whatever thread emits: the caller's for
                // process_line, or the watcher's own after start(), hence the fixture mutex.
                std::lock_guard lock(mutex);
                alerts.push_back(a);
            },
            Qt::DirectConnection);
        return w;
    }

    // Returns a copy made under the lock, so callers can inspect it while the watcher thread keeps
    // appending.
    std::vector<AlertRecord> got_alerts() {
        std::lock_guard lock(mutex);
        return alerts;
    }
    std::vector<std::string> got_blocks() {
        std::lock_guard lock(mutex);
        return blocks;
    }
    // Growth of the process-wide feed since SetUp's snapshot, not its total size.
    std::size_t state_alerts_added() {
        return vantrel::shared_state().feed_snapshot().recent_alerts.size() - alerts_before;
    }
    // Waits for the pool first so a post still queued is counted; the count is cumulative for this
    // hook server.
    std::size_t posts_after_idle() {
        EXPECT_TRUE(vantrel::webhook_pool().wait_idle(15s));
        return hook.request_count();
    }
    // LOG_DIR plus honeypot_events_<date>.log, with the date passed as year-month-day text.
    std::filesystem::path day_file(const char* date) {
        return vantrel::LOG_DIR() / (std::string("honeypot_events_") + date + ".log");
    }

    // Four addresses get a 503, an empty city, a body that is not JSON, or a non-text city. One
    // address gets a reply that never comes. Every other address gets the Berlin answer the tests
    // expect in location_text.
    static ScriptedReply geo_answer(const RecordedRequest& r) {
        static const std::map<std::string, ScriptedReply> special = {
            {"198.51.100.29", ScriptedReply::json(R"({"message": "overloaded"})", 503)},
            {"198.51.100.30", ScriptedReply::json(R"({"country": "Germany", "city": "", "isp": "X"})")},
            {"198.51.100.32", ScriptedReply::json("<html>captive</html>")},
            {"198.51.100.33", ScriptedReply::json(R"({"country": "Chile", "city": 7})")},
        };
        const std::string address = geo_address(r);
        // Handled apart from the table because a hanging reply is built by setting a flag rather
        // than through json().
        if (address == "198.51.100.31") {
            ScriptedReply hang;
            hang.hang = true;
            return hang;
        }
        if (const auto it = special.find(address); it != special.end())
            return it->second;
        return ScriptedReply::json(R"({"country": "Germany", "city": "Berlin", "isp": "Example Net"})");
    }

    // Declared first, so it is constructed before and destroyed after every other member.
    vantrel::test::TempAppDir app_dir;
    // Its base URL is saved as geo_api_base, so every lookup reaches geo_answer.
    LoopbackHttpServer geo{&WatcherTest::geo_answer};
    LoopbackHttpServer hook;
    // Atomic because the watcher thread reads it through the clock callback while the test thread
    // changes it.
    std::atomic<vantrel::TimePoint> now_utc;
    // Read inside the block function on whichever thread blocks; tests flip it to make blocks
    // fail.
    std::atomic<bool> block_ok{true};
    std::mutex mutex;
    std::vector<AlertRecord> alerts;
    std::vector<std::string> blocks;
    std::size_t alerts_before = 0;
};

} // namespace

// Each malformed or unqualified row must yield no alert, no lookup and no block, and afterwards
// the watcher must still turn a good line into an alert.
TEST_F(WatcherTest, LinesThatGiveNoAlertDoNotStopTheNextOne) {
    auto w = make_watcher();
    struct Row {
        const char* name;
        std::string line;
    };
    // The last row is well-formed but has a text port and no severity, and the test expects
    // nothing from it; the same line with a severity member added does produce an alert below.
    const Row rows[] = {
        {"empty", ""},
        {"blank with line end", "  \t \r\n"},
        {"not json", "hello world\r\n"},
        {"torn json", R"({"src_ip": "203.0.113.7", )"},
        {"array", "[1, 2, 3]\r\n"},
        {"number", "42\r\n"},
        {"numeric src_ip", R"({"src_ip": 203, "target_port": 22})"},
        {"port abc, no severity, outside", event_line("203.0.113.8", R"("abc")")},
    };
    for (const auto& row : rows) {
        w->process_line(row.line, false);
        EXPECT_TRUE(got_alerts().empty()) << row.name;
    }
    EXPECT_EQ(state_alerts_added(), 0u);
    EXPECT_TRUE(got_blocks().empty());
    EXPECT_EQ(geo.request_count(), 0u);

    // Adding severity HIGH turns the ignored line into an alert. Live handling (false) gives one
    // shared-state entry and one webhook post.
    w->process_line(event_line("203.0.113.8", R"("abc")", R"(, "severity": "HIGH")"), false);
    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].threat_type, "SOC Manual Firewall Blacklist");
    EXPECT_EQ(a[0].severity, "HIGH");
    // Joins the platform's auto-block wording with the port exactly as written, here the text abc.
    EXPECT_EQ(a[0].recommendation, std::string(vantrel::platform::firewall_wording().auto_block) + " Decoy port abc.");
    EXPECT_EQ(state_alerts_added(), 1u);
    EXPECT_EQ(posts_after_idle(), 1u);
}

// Two replayed lines from one outside source both become auto-blocked alerts, yet the block
// function and the geolocation service are each reached once.
TEST_F(WatcherTest, OutsideSourceIsLookedUpAndBlockedOncePerAddress) {
    auto w = make_watcher();
    w->process_line(event_line("203.0.113.7", "22", R"(, "payload": "SSH-2.0-Go\r\n")"), true);
    w->process_line(event_line("203.0.113.7", "2222"), true);
    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 2u);
    // With no severity member, port 22 is expected to give HIGH and SSH Brute-Force. The location
    // joins city and country on one line and the ISP on the next, and the payload keeps its
    // escaped CRLF as real characters.
    const AlertRecord expected{STAMP,
                               "HIGH",
                               "SSH Brute-Force",
                               "203.0.113.7",
                               "22",
                               "City: Berlin, Germany\nISP: Example Net",
                               "[AUTO-BLOCKED]",
                               std::string(vantrel::platform::firewall_wording().auto_block) + " Decoy port 22.",
                               "SSH-2.0-Go\r\n"};
    EXPECT_EQ(a[0], expected);
    EXPECT_EQ(a[1].fw_status, "[AUTO-BLOCKED]");
    EXPECT_EQ(a[1].location_text, expected.location_text);
    EXPECT_EQ(got_blocks(), std::vector<std::string>{"203.0.113.7"});

    const auto lookups = geo.requests();
    ASSERT_EQ(lookups.size(), 1u); // the second line used the kept answer
    EXPECT_EQ(lookups[0].method, "GET");
    // Only country, city and isp are requested, and the request carries nothing but a Host header.
    EXPECT_EQ(lookups[0].target, "/json/203.0.113.7?fields=country,city,isp");
    EXPECT_EQ(header_names(lookups[0]), std::vector<std::string>{"Host"});

    const auto state = vantrel::shared_state().feed_snapshot().recent_alerts;
    ASSERT_GE(state.size(), 2u);
    // The shared feed is appended in arrival order, so the first of these two alerts sits second
    // from the end.
    EXPECT_EQ(state[state.size() - 2], a[0]);
    EXPECT_EQ(posts_after_idle(), 0u); // both lines were replayed
}

// A loopback source gets fixed location text, no lookup and no block; being live, it still posts
// once.
TEST_F(WatcherTest, InternalTestLineCostsNoLookupAndNoBlock) {
    auto w = make_watcher();
    w->process_line(event_line("127.0.0.1", "8080"), false);
    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].fw_status, "[NOT BLOCKED]");
    EXPECT_EQ(a[0].location_text, "City: Local Loopback\nISP: Localhost / Private LAN");
    EXPECT_EQ(geo.request_count(), 0u);
    EXPECT_TRUE(got_blocks().empty());
    ASSERT_EQ(posts_after_idle(), 1u);
    // The post body must equal webhook_body of the very alert that was emitted.
    EXPECT_EQ(hook.requests()[0].body, vantrel::webhook_body(a[0]));
}

// Each bad answer falls back field by field. A failed or unparsable reply leaves all three
// Unknown, an empty city stays empty, and a non-text city becomes Unknown while the country
// survives. Blocking does not depend on the lookup.
TEST_F(WatcherTest, GeolocationAnswersOtherThanAGoodObject) {
    auto w = make_watcher();
    struct Row {
        const char* name;
        const char* address;
        const char* location;
    };
    const Row rows[] = {
        {"status 503", "198.51.100.29", "City: Unknown, Unknown\nISP: Unknown"},
        {"empty city", "198.51.100.30", "City: , Germany\nISP: X"},
        {"200 that is not json", "198.51.100.32", "City: Unknown, Unknown\nISP: Unknown"},
        {"missing and non-text members", "198.51.100.33", "City: Unknown, Chile\nISP: Unknown"},
    };
    for (const auto& row : rows) {
        // Cleared without the lock: no watcher thread runs here, and process_line emits on this
        // thread.
        alerts.clear();
        w->process_line(event_line(row.address, "80"), true);
        const auto a = got_alerts();
        ASSERT_EQ(a.size(), 1u) << row.name;
        EXPECT_EQ(a[0].location_text, row.location) << row.name;
        EXPECT_EQ(a[0].fw_status, "[AUTO-BLOCKED]") << row.name;
    }
    // A failed lookup is kept for a while: the next line from that source does not ask again.
    const std::size_t before = geo.request_count();
    // The 503 address again: its kept failure answers without a new request.
    w->process_line(event_line("198.51.100.29", "80"), true);
    EXPECT_EQ(geo.request_count(), before);
    EXPECT_EQ(got_alerts().back().location_text, "City: Unknown, Unknown\nISP: Unknown");
}

// A service that accepts and never answers: the block is made before the lookup starts, and
// the source's later lines do not wait for the service again.
TEST_F(WatcherTest, HangingGeolocationNeitherDelaysTheBlockNorRepeatsItsWait) {
    auto w = make_watcher();
    std::vector<std::size_t> lookups_at_block;
    // Replaces the fixture's block function to record how many connections the geolocation server
    // had accepted at the moment of blocking.
    w->set_block_function([&](std::string_view) {
        lookups_at_block.push_back(geo.connection_count());
        return vantrel::Status::success();
    });
    const std::size_t before = geo.connection_count();
    w->process_line(event_line("198.51.100.31", "22"), false);
    ASSERT_EQ(lookups_at_block.size(), 1u);
    // Equal counts mean the block ran before any lookup connection opened.
    EXPECT_EQ(lookups_at_block[0], before) << "the block waited for the lookup";
    // The alert exists once process_line returns, so the hanging lookup had already given up by
    // then.
    ASSERT_EQ(got_alerts().size(), 1u);

    const auto start = steady_clock::now();
    // A second port from the same source reuses the kept failure: it takes under a second, and the
    // connection count shows only the first attempt.
    w->process_line(event_line("198.51.100.31", "23"), false);
    EXPECT_LT(steady_clock::now() - start, 1s);
    EXPECT_EQ(geo.connection_count(), before + 1);
    ASSERT_EQ(got_alerts().size(), 2u);
    EXPECT_EQ(got_alerts()[1].location_text, "City: Unknown, Unknown\nISP: Unknown");
}

// A GeoLocator with its own steady clock: a failed lookup is answered from memory until five
// minutes have passed, while a good answer is kept regardless of age.
TEST(GeoLocatorTest, FailuresAreKeptFiveMinutesAndAnswersForGood) {
    vantrel::test::TempAppDir app_dir;
    std::atomic<bool> failing{true};
    LoopbackHttpServer service([&](const RecordedRequest&) {
        return failing ? ScriptedReply::json("{}", 503)
                       : ScriptedReply::json(R"({"country": "Peru", "city": "Lima", "isp": "P"})");
    });
    vantrel::Settings s;
    s["geo_api_base"] = service.base_url();
    ASSERT_TRUE(vantrel::save_config(s));

    auto now = steady_clock::now();
    // Time comes from the lambda, so advancing now ages cached entries without sleeping.
    vantrel::GeoLocator geo(16, [&] { return now; });
    // A default GeoInfo is what a failed lookup yields.
    const vantrel::GeoInfo unknown;
    const vantrel::GeoInfo lima{"Peru", "Lima", "P", std::nullopt};

    EXPECT_EQ(geo.lookup("192.0.2.7"), unknown);
    failing = false;
    // At 4:59 after the failure it is still kept. One more second reaches exactly five minutes and
    // the lookup asks again, so a failure expires at five minutes, not after.
    now += 4min + 59s;
    EXPECT_EQ(geo.lookup("192.0.2.7"), unknown); // still the kept failure
    EXPECT_EQ(service.request_count(), 1u);
    now += 1s;
    EXPECT_EQ(geo.lookup("192.0.2.7"), lima); // expired: asked again
    EXPECT_EQ(service.request_count(), 2u);

    failing = true;
    // An hour on, with the service failing again, the kept answer still comes back without a
    // request, and the cache holds one entry.
    now += 1h;
    EXPECT_EQ(geo.lookup("192.0.2.7"), lima); // an answer is kept for good
    EXPECT_EQ(service.request_count(), 2u);
    EXPECT_EQ(geo.cached(), 1u);
}

// The hanging address with no kept entry: handling waits about three seconds (at least 2900 ms,
// under 10 s) and then falls back to Unknown.
TEST_F(WatcherTest, UnreachableGeolocationGivesUnknownAfterTheLimit) {
    auto w = make_watcher();
    const auto start = steady_clock::now();
    w->process_line(event_line("198.51.100.31", "22"), true);
    const auto took = steady_clock::now() - start;
    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].location_text, "City: Unknown, Unknown\nISP: Unknown");
    EXPECT_GE(took, 2900ms);
    EXPECT_LT(took, 10s);

    // Nothing listening at all.
    int closed_port = 0;
    {
        // Opened only to learn a free port; it is destroyed at the end of the block, so nothing
        // listens there afterwards.
        LoopbackHttpServer probe;
        closed_port = probe.port();
    }
    // Loaded and changed rather than rebuilt, so the webhook setting stays. The new base takes
    // effect for the next lookup, so it is not fixed when the watcher is made.
    vantrel::Settings s = vantrel::load_config();
    s["geo_api_base"] = "http://127.0.0.1:" + std::to_string(closed_port);
    ASSERT_TRUE(vantrel::save_config(s));
    // A fresh address, so no kept entry; a refused connection also ends in Unknown.
    w->process_line(event_line("198.51.100.40", "22"), true);
    ASSERT_EQ(got_alerts().size(), 2u);
    EXPECT_EQ(got_alerts()[1].location_text, "City: Unknown, Unknown\nISP: Unknown");
}

// The source is percent-encoded to stay one path segment. '/', '?', '=' and '#' are escaped, and a
// value of only ".." has its dots escaped so it cannot act as a parent segment. An IPv6 address
// keeps its colons.
TEST_F(WatcherTest, SourceAddressStaysOnePathSegment) {
    auto w = make_watcher();
    w->process_line(event_line("1.2.3.4/../../admin?x=1#", "80"), true);
    w->process_line(event_line("..", "80"), true);
    w->process_line(event_line("2001:db8::1", "80"), true);
    const auto lookups = geo.requests();
    ASSERT_EQ(lookups.size(), 3u);
    EXPECT_EQ(lookups[0].target, "/json/1.2.3.4%2F..%2F..%2Fadmin%3Fx%3D1%23?fields=country,city,isp");
    EXPECT_EQ(lookups[1].target, "/json/%2E%2E?fields=country,city,isp");
    EXPECT_EQ(lookups[2].target, "/json/2001:db8::1?fields=country,city,isp");
    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 3u);
    EXPECT_EQ(a[0].src_ip, "1.2.3.4/../../admin?x=1#"); // the record keeps the address unchanged
}

// With block_ok false the alert is still emitted and looked up, and it is marked failed with the
// block function's message. The next line from that source tries again, so a failed block is not
// remembered as done.
TEST_F(WatcherTest, FailedBlockKeepsTheAlertAndSaysSo) {
    auto w = make_watcher();
    block_ok = false;
    w->process_line(event_line("203.0.113.50", "22"), false);
    auto a = got_alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].fw_status, "[BLOCK FAILED]");
    EXPECT_EQ(a[0].recommendation, "Block failed: cannot start. The source can still connect.");
    EXPECT_EQ(a[0].location_text, "City: Berlin, Germany\nISP: Example Net");
    block_ok = true;
    w->process_line(event_line("203.0.113.50", "22"), false);
    a = got_alerts();
    ASSERT_EQ(a.size(), 2u);
    EXPECT_EQ(a[1].fw_status, "[AUTO-BLOCKED]");
    EXPECT_EQ(got_blocks().size(), 2u); // the failed block was tried again
}

// Sources inside never_block ranges, including an IPv4-mapped form, are not blocked but keep their
// classification and lookup. IPv6 link-local is exempt by rule. A mapped outside address is
// blocked as its plain IPv4 form.
TEST_F(WatcherTest, NeverBlockListAndExemptSourcesAreNotBlocked) {
    vantrel::Settings s = vantrel::load_config();
    s["never_block"] = {"172.16.0.0/12", "2001:db8:aa::/48"};
    ASSERT_TRUE(vantrel::save_config(s));
    auto w = make_watcher();
    // Port 445 with no severity member is HIGH, so only the block decision differs among these
    // five sources.
    for (const char* source : {"172.20.0.9", "::ffff:172.16.5.5", "2001:db8:aa::1", "fe80::9", "::ffff:203.0.113.61"})
        w->process_line(event_line(source, "445"), false);
    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 5u);
    // Only the first three fall in never_block ranges: a 172 address, the mapped form of another
    // inside the /12, and an address inside the /48.
    for (int i = 0; i < 3; ++i) {
        EXPECT_EQ(a[i].fw_status, "[NOT BLOCKED]") << a[i].src_ip;
        EXPECT_EQ(a[i].severity, "HIGH") << "classified as written";
        EXPECT_NE(a[i].location_text.find("Berlin"), std::string::npos) << "still looked up";
    }
    EXPECT_EQ(a[0].recommendation, "Not blocked: 172.20.0.9 is on the never-block list.");
    // The mapped source is named by its IPv4 form in the message.
    EXPECT_EQ(a[1].recommendation, "Not blocked: 172.16.5.5 is on the never-block list.");
    EXPECT_EQ(a[3].fw_status, "[NOT BLOCKED]");
    EXPECT_EQ(a[3].recommendation, "Not blocked: IPv6 loopback and link-local sources are never blocked.");
    EXPECT_EQ(a[4].fw_status, "[AUTO-BLOCKED]");
    EXPECT_EQ(a[4].src_ip, "::ffff:203.0.113.61");                     // the record keeps the address as seen
    EXPECT_EQ(got_blocks(), std::vector<std::string>{"203.0.113.61"}); // blocked as the IPv4 address
}

// A host name instead of an address counts as a failed block, and the block function is never
// called.
TEST_F(WatcherTest, SourceThatIsNoAddressIsReportedAsNotBlocked) {
    auto w = make_watcher();
    w->process_line(R"({"src_ip": "scanner.example", "target_port": 22})", false);
    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].fw_status, "[BLOCK FAILED]");
    EXPECT_EQ(a[0].recommendation, "Block failed: the source is not an IP address.");
    EXPECT_TRUE(got_blocks().empty());
}

// Invalid UTF-8 bytes come out as replacement characters: 0xFF is never valid, and 0xC3 opens a
// two-byte sequence that 'b' does not continue, so each gives one replacement.
TEST_F(WatcherTest, BytesThatAreNotUtf8BecomeReplacementCharacters) {
    auto w = make_watcher();
    w->process_line(std::string(R"({"src_ip": "127.0.0.1", "target_port": 80, "payload": "a)") + "\xFF\xC3" +
                    "b\"}\r\n");
    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].payload, "a\xEF\xBF\xBD\xEF\xBF\xBD"
                            "b");
}

// A live post for a private source, checked for exact method, path, header order and body. The
// location's line break becomes ' | ', an absent payload shows as [Empty Connection] in a code
// span, and the threat type comes from the line's own member.
TEST_F(WatcherTest, WebhookPostsExactlyTheBodyAndTheTwoHeaders) {
    auto w = make_watcher();
    w->process_line(event_line("10.0.0.8", "0", R"(, "threat_type": "SOC Manual Firewall Blacklist")"), false);
    ASSERT_EQ(posts_after_idle(), 1u);
    const auto post = hook.requests()[0];
    EXPECT_EQ(post.method, "POST");
    EXPECT_EQ(post.target, "/hook");
    EXPECT_EQ(header_names(post), (std::vector<std::string>{"Host", "Content-Type", "User-Agent", "Content-Length"}));
    EXPECT_EQ(post.header("Content-Type"), "application/json");
    EXPECT_EQ(post.header("User-Agent"), "Mozilla/5.0 (Windows NT 10.0; Win64; x64) HoneypotVantrel/1.0");
    EXPECT_EQ(
        post.body,
        R"({"username": "Honeypot Vantrel", "content": "**HONEYPOT VANTREL ALERT: SOC Manual Firewall Blacklist**", )"
        R"("embeds": [{"title": "\ud83e\uddea [INTERNAL TEST HIT]", "color": 3066993, "fields": [)"
        R"({"name": "Source IP", "value": "10.0.0.8", "inline": true}, )"
        R"({"name": "Decoy Port", "value": "0", "inline": true}, )"
        R"j({"name": "Severity", "value": "LOW (Internal Test)", "inline": true}, )j"
        R"({"name": "Firewall Status", "value": "[NOT BLOCKED]", "inline": true}, )"
        R"({"name": "Location & ISP", "value": "City: Local Loopback | ISP: Localhost / Private LAN", "inline": false}, )"
        R"({"name": "Timestamp", "value": "04-07-2025 @ 12:00:02 PM EST", "inline": true}, )"
        R"({"name": "Payload Snippet", "value": "```[Empty Connection]```", "inline": false}], )"
        R"("footer": {"text": "Honeypot Vantrel Telemetry Engine"}}], "allowed_mentions": {"parse": []}})");
}

// The URL is reread from settings for each alert, with surrounding spaces trimmed. An upper-case
// scheme, spaces only or an empty value send nothing, yet every line still becomes an alert.
TEST_F(WatcherTest, WebhookAddressIsReadAnewForEachAlert) {
    auto w = make_watcher();
    LoopbackHttpServer second;
    w->process_line(event_line("127.0.0.1", "21"), false);
    ASSERT_EQ(posts_after_idle(), 1u);

    write_settings("  " + second.base_url() + "/other  ");
    w->process_line(event_line("127.0.0.1", "21"), false);
    ASSERT_TRUE(vantrel::webhook_pool().wait_idle(15s));
    EXPECT_EQ(hook.request_count(), 1u);
    ASSERT_EQ(second.request_count(), 1u);
    EXPECT_EQ(second.requests()[0].target, "/other");

    for (const std::string& address :
         {"HTTP://127.0.0.1:" + std::to_string(second.port()) + "/caps", std::string("   "), std::string()}) {
        write_settings(address);
        w->process_line(event_line("127.0.0.1", "21"), false);
        ASSERT_TRUE(vantrel::webhook_pool().wait_idle(15s));
        EXPECT_EQ(second.request_count(), 1u) << "[" << address << "]";
        EXPECT_EQ(hook.request_count(), 1u) << "[" << address << "]";
    }
    EXPECT_EQ(got_alerts().size(), 5u); // the post never decides whether the alert exists
}

// Replays a five-line day file and then follows it. The receiver lives on this thread, so delivery
// is queued and needs the alert type registered with Qt. wait_until pumps those events. Replayed
// alerts post nothing; the appended record posts once.
TEST_F(WatcherTest, ReplayThenFollowWithQueuedSignals) {
    vantrel::register_alert_meta_type();
    const auto path = day_file("2025-07-04");
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        // Expected mapping: 22 SSH, 8080 on loopback not blocked, 9200 a generic decoy probe, 3389
        // RDP, 445 SMB.
        out << event_line("203.0.113.7", "22") << event_line("127.0.0.1", "8080") << event_line("198.51.100.20", "9200")
            << event_line("192.168.1.20", "3389") << event_line("203.0.113.7", "445");
    }
    auto w = make_watcher();
    // A receiver on this (the "GUI") thread: delivery is queued and needs the meta-type.
    QObject gui;
    std::vector<AlertRecord> queued;
    QObject::connect(w.get(), &EnrichedLogWatcherThread::new_alert, &gui, [&](const AlertRecord& a) {
        EXPECT_EQ(QThread::currentThread(), gui.thread());
        queued.push_back(a);
    });
    // Replay and following both run on the watcher's thread from here on.
    w->start();
    ASSERT_TRUE(wait_until([&] { return queued.size() == 5; }, 15s));
    EXPECT_EQ(queued[0].threat_type, "SSH Brute-Force");
    EXPECT_EQ(queued[1].fw_status, "[NOT BLOCKED]");
    EXPECT_EQ(queued[2].threat_type, "Decoy Port Probe (9200)");
    EXPECT_EQ(queued[3].threat_type, "RDP Remote Desktop Probe");
    EXPECT_EQ(queued[4].threat_type, "SMB EternalBlue / Share Scan");
    EXPECT_EQ(state_alerts_added(), 5u);
    EXPECT_EQ(posts_after_idle(), 0u);

    vantrel::EventRecord rec;
    rec["timestamp"] = STAMP;
    rec["src_ip"] = "203.0.113.99";
    rec["target_port"] = 23;
    rec["payload"] = "[Empty Connection]";
    // append_events picks the day file with the same clock the watcher uses, so the record lands
    // in the file being followed.
    ASSERT_TRUE(vantrel::append_events({rec}, [this] { return now_utc.load(); }));
    ASSERT_TRUE(wait_until([&] { return queued.size() == 6; }, 15s));
    EXPECT_EQ(queued[5].src_ip, "203.0.113.99");
    EXPECT_EQ(queued[5].threat_type, "Telnet Session Probe");
    ASSERT_EQ(posts_after_idle(), 1u);
    EXPECT_EQ(hook.requests()[0].body, vantrel::webhook_body(queued[5]));
    EXPECT_EQ(state_alerts_added(), 6u);
}

// Lines written at once reach new_alerts in more than one batch but not many, and the batches
// joined keep line order.
TEST_F(WatcherTest, LinesArrivingTogetherAreHandedOnAsFewBatchesInOrder) {
    write_settings(""); // no webhook: the batch's road to the console is what counts here
    auto w = make_watcher();
    std::mutex batches_lock;
    std::vector<std::vector<AlertRecord>> batches;
    QObject::connect(
        w.get(), &EnrichedLogWatcherThread::new_alerts, w.get(),
        [&](const std::vector<AlertRecord>& alerts) {
            std::lock_guard lock(batches_lock);
            batches.push_back(alerts);
        },
        Qt::DirectConnection);
    // Appending only after replay_finished ensures these lines are followed, not replayed.
    std::atomic<bool> replayed{false};
    QObject::connect(
        w.get(), &EnrichedLogWatcherThread::replay_finished, w.get(), [&] { replayed = true; }, Qt::DirectConnection);
    w->start();
    ASSERT_TRUE(wait_until([&] { return replayed.load(); }, 15s));

    constexpr int LINES = 1200; // more than one batch holds
    std::vector<vantrel::EventRecord> records;
    for (int i = 0; i < LINES; ++i) {
        vantrel::EventRecord rec;
        rec["timestamp"] = STAMP;
        rec["src_ip"] = "127.0.0.1";
        rec["target_port"] = 21;
        rec["payload"] = "line " + std::to_string(i);
        records.push_back(std::move(rec));
    }
    ASSERT_TRUE(vantrel::append_events(records, [this] { return now_utc.load(); }));
    // The per-alert signal keeps firing alongside new_alerts, so got_alerts tells when all lines
    // are in.
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == LINES; }, 15s));
    std::lock_guard lock(batches_lock);
    std::vector<AlertRecord> joined;
    for (const auto& batch : batches)
        joined.insert(joined.end(), batch.begin(), batch.end());
    ASSERT_EQ(joined.size(), static_cast<std::size_t>(LINES));
    // Each payload carries its line index, so any reordering fails at the first misplaced line.
    for (int i = 0; i < LINES; ++i)
        ASSERT_EQ(joined[i].payload, "line " + std::to_string(i)) << i;
    EXPECT_GE(batches.size(), 3u) << "a batch is bounded";
    EXPECT_LE(batches.size(), 12u) << "lines that arrived together went on one by one";
    EXPECT_EQ(state_alerts_added(), static_cast<std::size_t>(LINES));
}

TEST_F(WatcherTest, ReplayBlocksTheNewSourcesOfManyLinesTogetherAndSaysWhenItIsOver) {
    const auto path = day_file("2025-07-04");
    std::filesystem::create_directories(path.parent_path());
    {
        // 300 outside sources, each on several lines, between internal ones.
        std::ofstream out(path, std::ios::binary);
        // Lines with i%4==3 are internal. The rest use suffix i%300/2+1, which spans 1 to 150, and
        // each value occurs on some even i, which is never 3 mod 4. That gives 150 outside
        // sources, and with the last line's source, 151.
        for (int i = 0; i < 1200; ++i)
            out << event_line(i % 4 == 3 ? "127.0.0.1" : "203.0.113." + std::to_string(i % 300 / 2 + 1),
                              i % 2 ? "22" : "3389");
        out << event_line("198.51.100.50", "22"); // the last line: a source of its own
    }
    auto w = make_watcher();
    std::mutex batch_lock;
    std::vector<std::vector<std::string>> batches;
    // Starts from the system firewall's operations and replaces each one that would touch the
    // host. Single blocks are recorded in blocks, and batch blocks record their addresses per
    // call.
    vantrel::SourceBlocker::Firewall f = vantrel::SourceBlocker::system_firewall();
    f.list = nullptr; // the host's firewall is neither listed nor changed
    f.block = [this](std::string_view address, std::optional<vantrel::TimePoint>, vantrel::TimePoint) {
        std::lock_guard lock(mutex);
        blocks.emplace_back(address);
        return vantrel::Status::success();
    };
    // During replay, new sources are gathered and passed in one block_many call; block_ok decides
    // its result.
    f.block_many = [&](const std::vector<vantrel::SourceBlocker::RestoreItem>& items, vantrel::TimePoint) {
        std::lock_guard lock(batch_lock);
        batches.emplace_back();
        for (const auto& i : items)
            batches.back().push_back(i.address);
        return block_ok ? vantrel::Status::success() : vantrel::Status::failure("nft refused the addresses");
    };
    w->set_firewall(f);
    // Set when replay_finished fires on the watcher thread; 1201 at that moment means every
    // replayed alert was emitted before the signal.
    std::atomic<std::size_t> alerts_at_the_end{0};
    QObject::connect(
        w.get(), &EnrichedLogWatcherThread::replay_finished, w.get(), [&] { alerts_at_the_end = got_alerts().size(); },
        Qt::DirectConnection);
    w->start();
    ASSERT_TRUE(wait_until([&] { return alerts_at_the_end.load() > 0; }, 20s));
    EXPECT_EQ(alerts_at_the_end.load(), 1201u) << "replay_finished comes after the last replayed alert";
    EXPECT_FALSE(w->replaying());

    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 1201u);
    for (const AlertRecord& alert : a)
        ASSERT_EQ(alert.fw_status, alert.src_ip == "127.0.0.1" ? "[NOT BLOCKED]" : "[AUTO-BLOCKED]") << alert.src_ip;
    std::lock_guard lock(batch_lock);
    // One batch of 151 addresses in first-seen order: the first line's source first, the last
    // line's source last, and no single-address block at all. The block list file records the same
    // 151.
    ASSERT_EQ(batches.size(), 1u) << "one firewall call for the day so far";
    EXPECT_EQ(batches[0].size(), 151u);
    EXPECT_EQ(batches[0].front(), "203.0.113.1");
    EXPECT_EQ(batches[0].back(), "198.51.100.50");
    EXPECT_TRUE(got_blocks().empty());
    const auto file = vantrel::read_block_list(vantrel::BLOCK_LIST_FILE());
    ASSERT_TRUE(file.ok()) << file.error;
    EXPECT_EQ(file.value->entries.size(), 151u);
}

// When the batch block fails, every alert from a source in that batch reports the batch's error,
// including that source's later line. The internal line is unaffected, and no block list file is
// written.
TEST_F(WatcherTest, RefusedReplayBatchLeavesEveryAlertOfItsSourcesSayingSo) {
    const auto path = day_file("2025-07-04");
    std::filesystem::create_directories(path.parent_path());
    {
        std::ofstream out(path, std::ios::binary);
        out << event_line("203.0.113.7", "22") << event_line("203.0.113.8", "22") << event_line("127.0.0.1", "22")
            << event_line("203.0.113.7", "23");
    }
    auto w = make_watcher();
    vantrel::SourceBlocker::Firewall f = vantrel::SourceBlocker::system_firewall();
    f.list = nullptr; // the host's firewall is neither listed nor changed
    // A single block would fail with a different message, so the expected text shows that only
    // block_many was used.
    f.block = [](std::string_view, std::optional<vantrel::TimePoint>, vantrel::TimePoint) {
        return vantrel::Status::failure("a single block was made");
    };
    f.block_many = [](const std::vector<vantrel::SourceBlocker::RestoreItem>&, vantrel::TimePoint) {
        return vantrel::Status::failure("nft refused the addresses (exit code 1)");
    };
    w->set_firewall(f);
    w->start();
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 4; }, 20s));
    const auto a = got_alerts();
    for (const std::size_t i : {0u, 1u, 3u}) {
        EXPECT_EQ(a[i].fw_status, "[BLOCK FAILED]") << i;
        EXPECT_EQ(a[i].recommendation,
                  "Block failed: nft refused the addresses (exit code 1). The source can still connect.");
    }
    EXPECT_EQ(a[2].fw_status, "[NOT BLOCKED]");
    EXPECT_FALSE(std::filesystem::exists(vantrel::BLOCK_LIST_FILE()));
}

// Day files follow the Eastern date from the clock: 03:59 UTC is still the earlier Eastern day.
// Once the clock passes midnight Eastern, the watcher creates the new day's file, empty, on its
// next turn and stops reading the old one.
TEST_F(WatcherTest, MovesToTheNewDayFileOnTheFirstTurnAfterTheDateChanges) {
    now_utc = utc(2025, 7, 5, 3, 59, 0); // 23:59 on 4 July, Eastern
    auto w = make_watcher();
    w->start();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(day_file("2025-07-04")); }, 5s));
    EXPECT_FALSE(std::filesystem::exists(day_file("2025-07-05")));

    now_utc = utc(2025, 7, 5, 4, 0, 30);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(day_file("2025-07-05")); }, 5s));
    EXPECT_EQ(vantrel::test::read_file(day_file("2025-07-05")), ""); // created before any event

    std::ofstream(day_file("2025-07-05"), std::ios::binary | std::ios::app) << event_line("127.0.0.1", "22");
    // A late line in the old day's file is no longer read.
    std::ofstream(day_file("2025-07-04"), std::ios::binary | std::ios::app) << event_line("127.0.0.1", "23");
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 1; }, 10s));
    // Gives a line wrongly read from the old file time to show up before the count is checked.
    std::this_thread::sleep_for(700ms);
    const auto a = got_alerts();
    ASSERT_EQ(a.size(), 1u);
    EXPECT_EQ(a[0].target_port, "22");
}

// Lines appended to the old file before midnight but not yet read are still read before the
// watcher moves on, so ports arrive as 21, 23, then the new file's 22.
TEST_F(WatcherTest, LinesWrittenJustBeforeTheDateChangesAreStillRead) {
    now_utc = utc(2025, 7, 5, 3, 59, 59); // 23:59:59 on 4 July, Eastern
    auto w = make_watcher();
    w->start();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(day_file("2025-07-04")); }, 5s));
    std::this_thread::sleep_for(200ms); // the watcher is asleep at the end of the file

    // Appended while the old date was still current, then midnight passes before the next turn.
    std::ofstream(day_file("2025-07-04"), std::ios::binary | std::ios::app)
        << event_line("127.0.0.1", "21") << event_line("127.0.0.1", "23");
    now_utc = utc(2025, 7, 5, 4, 0, 0);
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(day_file("2025-07-05")); }, 5s));
    std::ofstream(day_file("2025-07-05"), std::ios::binary | std::ios::app) << event_line("127.0.0.1", "22");

    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 3; }, 10s));
    const auto a = got_alerts();
    EXPECT_EQ(a[0].target_port, "21");
    EXPECT_EQ(a[1].target_port, "23");
    EXPECT_EQ(a[2].target_port, "22");
}

// Half a line without its CRLF stays pending through replay and following; once the rest arrives,
// the whole line becomes one alert.
TEST_F(WatcherTest, LineWithoutItsLineEndIsHeldUntilItArrives) {
    const auto path = day_file("2025-07-04");
    std::filesystem::create_directories(path.parent_path());
    const std::string line = event_line("127.0.0.1", "80", R"(, "payload": "GET /index.html HTTP/1.1")");
    // Half the line's length falls inside the object, so neither part parses alone.
    const std::size_t cut = line.size() / 2;
    std::ofstream(path, std::ios::binary) << line.substr(0, cut);
    auto w = make_watcher();
    w->start();
    std::this_thread::sleep_for(1200ms); // the replay and two turns of following
    EXPECT_TRUE(got_alerts().empty());

    std::ofstream(path, std::ios::binary | std::ios::app) << line.substr(cut);
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 1; }, 10s));
    EXPECT_EQ(got_alerts()[0].payload, "GET /index.html HTTP/1.1");
}

// A non-JSON line of invalid bytes is skipped, an event with invalid bytes in its payload gets
// them replaced, and the line after still arrives: two alerts in all.
TEST_F(WatcherTest, LineThatIsNotUtf8DoesNotEndTheWatcher) {
    const auto path = day_file("2025-07-04");
    std::filesystem::create_directories(path.parent_path());
    auto w = make_watcher();
    w->start();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(path); }, 5s));
    // Lets the watcher reach the end of the empty file before anything is written.
    std::this_thread::sleep_for(200ms);
    std::ofstream(path, std::ios::binary | std::ios::app)
        << "\xFE\xFF garbage \x80\r\n"
        << std::string(R"({"src_ip": "127.0.0.1", "target_port": 21, "payload": "USER )") + "\xE9t\xE9\"}\r\n"
        << event_line("127.0.0.1", "22");
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 2; }, 10s));
    const auto a = got_alerts();
    EXPECT_EQ(a[0].payload, "USER \xEF\xBF\xBDt\xEF\xBF\xBD");
    EXPECT_EQ(a[1].target_port, "22");
}

// Destroying a running watcher must stop its thread within two seconds, even while it waits on the
// file.
TEST_F(WatcherTest, InterruptionEndsTheWatcherPromptly) {
    auto w = make_watcher();
    w->start();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(day_file("2025-07-04")); }, 5s));
    const auto start = steady_clock::now();
    w.reset(); // the destructor asks the thread to stop and waits for it
    EXPECT_LT(steady_clock::now() - start, 2s);
}

// The operator moves the day's log away while the program writes and follows it: the move
// succeeds (on Windows too, where the watcher holds the file open all day), the next event
// goes to a new file of the day's name, and every event of both files becomes an alert. The
// new file once holds exactly as many bytes as the watcher had read of the old one, which
// only the file's identity tells apart.
TEST_F(WatcherTest, ALogMovedAwayWhileFollowedLosesNoEvent) {
    const auto path = day_file("2025-07-04");
    // The watcher's own clock, so append_events writes to the very file being followed.
    const auto clock = [this] { return now_utc.load(); };
    const auto record = [](int port) {
        vantrel::EventRecord rec;
        rec["timestamp"] = STAMP;
        rec["src_ip"] = "127.0.0.1";
        rec["target_port"] = port;
        rec["payload"] = "[Empty Connection]";
        return rec;
    };
    auto w = make_watcher();
    w->start();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(path); }, 5s));
    ASSERT_TRUE(vantrel::append_events({record(21), record(22)}, clock));
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 2; }, 10s));

    // One more line, then moved away before the watcher could have read it.
    ASSERT_TRUE(vantrel::append_events({record(23)}, clock));
    std::error_code ec;
    // Renames the followed file. Record 23, written just before, must still be read from the moved
    // file, and record 24 goes to a fresh file of the day's name.
    std::filesystem::rename(path, path.string() + ".first", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(vantrel::append_events({record(24)}, clock));
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 4; }, 10s));

    // That fresh file then held one record. After it moves, record 25 makes another fresh file of
    // the same size, since ports 24 and 25 give lines of equal length, so size alone cannot reveal
    // the switch.
    std::filesystem::rename(path, path.string() + ".second", ec);
    ASSERT_FALSE(ec) << ec.message();
    ASSERT_TRUE(vantrel::append_events({record(25)}, clock));
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 5; }, 10s));

    std::vector<std::string> ports;
    for (const auto& a : got_alerts())
        ports.push_back(a.target_port);
    EXPECT_EQ(ports, (std::vector<std::string>{"21", "22", "23", "24", "25"}));
    // Counts line ends to show where each record landed: three in the first moved file, one in
    // each later file.
    const auto lines_of = [](const std::filesystem::path& p) {
        const auto text = vantrel::test::read_file(p);
        return std::count(text.begin(), text.end(), '\n');
    };
    EXPECT_EQ(lines_of(path.string() + ".first"), 3);
    EXPECT_EQ(lines_of(path.string() + ".second"), 1);
    EXPECT_EQ(lines_of(path), 1);
}

// Windows refuses to remove a file that a program holds open (the watcher's handle of the
// day file), so there the folder cannot go while the watcher runs.
#ifndef _WIN32
TEST_F(WatcherTest, FollowsTheDayFileAgainAfterItsDirectoryWasRemovedOrBlocked) {
    // The log directory is removed while the watcher runs, and a line appended after it is
    // recreated is still read. Then the directory is removed and recreated at once with five
    // lines, more than the old one-line file, and those are read as a new file too.
    const auto path = day_file("2025-07-04");
    auto w = make_watcher();
    w->start();
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(path); }, 5s));
    std::ofstream(path, std::ios::binary | std::ios::app)
        << event_line("127.0.0.1", "21") << event_line("127.0.0.1", "22");
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 2; }, 10s));

    // Removed while running: the next append makes directory and file again.
    std::filesystem::remove_all(vantrel::LOG_DIR());
    // Leaves the watcher time to find the file gone before it comes back.
    std::this_thread::sleep_for(700ms);
    std::filesystem::create_directories(vantrel::LOG_DIR());
    std::ofstream(path, std::ios::binary | std::ios::app) << event_line("127.0.0.1", "23");
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 3; }, 10s));
    EXPECT_EQ(got_alerts()[2].target_port, "23");

    // Made again at once with more than the old file held: still noticed as a new file.
    std::filesystem::remove_all(vantrel::LOG_DIR());
    std::filesystem::create_directories(vantrel::LOG_DIR());
    std::ofstream out(path, std::ios::binary);
    for (int i = 0; i < 5; ++i)
        out << event_line("127.0.0.1", "8080");
    out.close();
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 8; }, 10s));
    EXPECT_EQ(got_alerts()[7].target_port, "8080");
}
#endif

// A plain file sits where the log directory belongs. The watcher keeps running, and once that file
// is removed it makes the directory and day file and reads events.
TEST_F(WatcherTest, WaitsForALogDirectoryThatCannotBeMadeYet) {
    vantrel::test::write_file(vantrel::LOG_DIR(), "a plain file in the directory's place");
    auto w = make_watcher();
    w->start();
    std::this_thread::sleep_for(700ms);
    EXPECT_TRUE(w->isRunning());
    std::filesystem::remove(vantrel::LOG_DIR());
    const auto path = day_file("2025-07-04");
    ASSERT_TRUE(wait_until([&] { return std::filesystem::exists(path); }, 5s));
    std::ofstream(path, std::ios::binary | std::ios::app) << event_line("127.0.0.1", "22");
    ASSERT_TRUE(wait_until([&] { return got_alerts().size() == 1; }, 10s));
}

// An interactive decoy's line carries members after the four; the alert (and so its post
// and the table) and the replay read it exactly as the four-member line.
TEST_F(WatcherTest, MembersAfterTheFourChangeNothing) {
    // Extra members, including a nested severity of LOW, must leave every alert field unchanged.
    const std::string tail = R"(, "payload": "SSH-2.0-Go | login root / 123456", "protocol": "ssh", )"
                             R"("client": "SSH-2.0-Go", "logins": [{"user": "root", "password": "123456"}], )"
                             R"("extra": {"severity": "LOW"}})";
    const std::string four = event_line("127.0.0.1", "22", R"(, "payload": "SSH-2.0-Go | login root / 123456")");
    std::string more = four;
    // Replaces everything from the payload member on, so this line keeps the same payload and adds
    // the extra members.
    more.replace(more.find(R"(, "payload")"), std::string::npos, tail + "\r\n");
    // Runs both replay and live handling, each round with a fresh watcher; alerts are cleared
    // under the lock before the next round.
    for (const bool replay : {true, false}) {
        auto w = make_watcher();
        w->process_line(four, replay);
        w->process_line(more, replay);
        const auto a = got_alerts();
        ASSERT_EQ(a.size(), 2u);
        EXPECT_EQ(a[0], a[1]);
        EXPECT_EQ(a[1].threat_type, "SSH Brute-Force");
        EXPECT_EQ(a[1].payload, "SSH-2.0-Go | login root / 123456");
        std::lock_guard lock(mutex);
        alerts.clear();
    }
    // Waits here as well for the two posts of the live round.
    EXPECT_TRUE(vantrel::webhook_pool().wait_idle(15s));
}
