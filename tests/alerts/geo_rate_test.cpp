// The online lookup within the service's rate limit, against a loopback stand-in that
// counts its window as the real service does and says so in X-Rl and X-Ttl.
#include "alerts/geolocation.h"

#include "core/settings.h"
#include "net/loopback_http_server.h"
#include "support/temp_app_dir.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <mutex>
#include <thread>

using namespace std::chrono;
using namespace std::chrono_literals;
using vantrel::GeoInfo;
using vantrel::test::LoopbackHttpServer;
using vantrel::test::RecordedRequest;
using vantrel::test::ScriptedReply;

namespace {

// `limit` lookups per window of `window`, the window starting at its first request; past
// the limit every request gets 429 until the window ends.
class RateLimitedService {
public:
    RateLimitedService(int limit, seconds window, int used_at_start = 0)
        : limit(limit), window(window), used(used_at_start), started(used_at_start > 0),
          window_start(steady_clock::now()) {}

    ScriptedReply answer(const RecordedRequest& r) {
        std::lock_guard lock(mutex);
        const auto now = steady_clock::now();
        if (!started || now >= window_start + window) {
            started = true;
            window_start = now;
            used = 0;
        }
        const auto left_in_window = window_start + window - now;
        const long long ttl = (duration_cast<milliseconds>(left_in_window).count() + 999) / 1000;
        ScriptedReply reply;
        if (used >= limit) {
            ++refused;
            reply = ScriptedReply::json(R"({"status":"fail","message":"too many requests"})", 429);
            reply.headers = {{"X-Rl", "0"}, {"X-Ttl", std::to_string(ttl)}};
            return reply;
        }
        ++used;
        ++answered;
        const std::string address = r.target.substr(6, r.target.find('?') - 6);
        reply = ScriptedReply::json(R"({"country": "Peru", "city": "Lima", "isp": ")" + address + R"("})");
        reply.headers = {{"X-Rl", std::to_string(limit - used)}, {"X-Ttl", std::to_string(ttl)}};
        return reply;
    }

    int refused_count() {
        std::lock_guard lock(mutex);
        return refused;
    }
    int answered_count() {
        std::lock_guard lock(mutex);
        return answered;
    }

private:
    std::mutex mutex;
    const int limit;
    const seconds window;
    int used;
    bool started;
    steady_clock::time_point window_start;
    int refused = 0;
    int answered = 0;
};

class GeoRateTest : public ::testing::Test {
protected:
    void serve(RateLimitedService& service) {
        server.set_handler([&service](const RecordedRequest& r) { return service.answer(r); });
        vantrel::Settings s;
        s["geo_api_base"] = server.base_url();
        ASSERT_TRUE(vantrel::save_config(s));
    }

    vantrel::test::TempAppDir app_dir;
    LoopbackHttpServer server;
};

TEST_F(GeoRateTest, AThousandSourcesNeverMeetARefusalNorWaitForTheWindow) {
    RateLimitedService service(15, 2s);
    serve(service);
    steady_clock::duration slowest{};
    int located = 0;
    {
        vantrel::GeoLocator geo;
        const auto began = steady_clock::now();
        for (int i = 0; i < 1000; ++i) {
            const std::string address = "198.51." + std::to_string(100 + i / 250) + "." + std::to_string(i % 250);
            const auto t = steady_clock::now();
            const GeoInfo info = geo.lookup(address);
            slowest = std::max(slowest, steady_clock::now() - t);
            if (info.city == "Lima") {
                ++located;
                EXPECT_EQ(info.isp, address); // the answer for this address, not another's
            } else {
                EXPECT_EQ(info, GeoInfo{});
            }
            std::this_thread::sleep_for(5ms); // about 1,000 sources over several windows
        }
        const auto spent = steady_clock::now() - began;
        EXPECT_GT(geo.waiting_count(), 0u);
        const int before = service.answered_count();
        // The worker goes on with the waiting addresses once the window reopens.
        std::this_thread::sleep_for(2500ms);
        EXPECT_GT(service.answered_count(), before);
        // A waiting address the worker has asked about is located from memory now.
        const std::size_t requests = server.request_count();
        EXPECT_EQ(geo.lookup("198.51.100.0").city, "Lima");
        EXPECT_EQ(server.request_count(), requests);
        std::printf("geolocation under its limit: %d of 1000 located at once over %.1f s, %d answered in all, "
                    "%d refused, slowest lookup %.1f ms\n",
                    located, duration<double>(spent).count(), service.answered_count(), service.refused_count(),
                    duration<double, std::milli>(slowest).count());
    }
    EXPECT_EQ(service.refused_count(), 0) << "a request was sent inside a refused window";
    EXPECT_GE(located, 15);
    // A lookup that waited for the window to reopen would take most of its 2 s.
    EXPECT_LT(slowest, 1500ms);
}

TEST_F(GeoRateTest, ARefusalClosesTheWindowAndTheWaitingSourcesAreLocatedAfter) {
    // Another program on this address has used the window up.
    RateLimitedService service(5, 1s, 5);
    serve(service);
    vantrel::GeoLocator geo;
    EXPECT_EQ(geo.lookup("203.0.113.1"), GeoInfo{}); // refused: "Unknown" now
    EXPECT_EQ(service.refused_count(), 1);
    EXPECT_EQ(geo.lookup("203.0.113.2"), GeoInfo{}); // within the closed window: nothing sent
    EXPECT_EQ(geo.lookup("203.0.113.1"), GeoInfo{}); // and the refusal was not kept as an answer
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(geo.waiting_count(), 2u);

    ASSERT_TRUE(server.wait_for_requests(3, 5s));
    for (int i = 0; i < 100 && geo.waiting_count() > 0; ++i)
        std::this_thread::sleep_for(20ms);
    EXPECT_EQ(geo.waiting_count(), 0u);
    EXPECT_EQ(geo.lookup("203.0.113.1").isp, "203.0.113.1");
    EXPECT_EQ(geo.lookup("203.0.113.2").isp, "203.0.113.2");
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(service.refused_count(), 1);
}

TEST_F(GeoRateTest, RateHeadersThatMakeNoSenseAreBounded) {
    // 429 with no header at all closes the window for a minute; a lookup is not sent then.
    server.set_handler([](const RecordedRequest&) { return ScriptedReply::json("{}", 429); });
    vantrel::Settings s;
    s["geo_api_base"] = server.base_url();
    ASSERT_TRUE(vantrel::save_config(s));
    std::atomic<steady_clock::time_point> now{steady_clock::now()};
    vantrel::GeoLocator geo(16, [&] { return now.load(); });
    EXPECT_EQ(geo.lookup("192.0.2.1"), GeoInfo{});
    now = now.load() + 59s;
    EXPECT_EQ(geo.lookup("192.0.2.2"), GeoInfo{});
    EXPECT_EQ(server.request_count(), 1u);
}

} // namespace
