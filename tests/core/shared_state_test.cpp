#include "core/shared_state.h"

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <string>

namespace vantrel {
namespace {

TEST(SharedState, CountsAlertsNotAddresses) {
    SharedState s;
    auto snap = s.feed_snapshot();
    EXPECT_EQ(snap.total_threats + snap.blocked_ips + snap.unique_ips + snap.active_ports, 0u);
    EXPECT_TRUE(snap.recent_alerts.empty());

    s.count_alert("203.0.113.7", true);
    auto c = s.count_alert("203.0.113.7", true);
    EXPECT_EQ(c.total_threats, 2u);
    EXPECT_EQ(c.blocked_ips, 2u);
    EXPECT_EQ(c.unique_ips, 1u);
    c = s.count_alert("", false);
    EXPECT_EQ(c.total_threats, 3u);
    EXPECT_EQ(c.unique_ips, 1u);
}

TEST(SharedState, PortsAndAlertsInOneSnapshot) {
    SharedState s;
    s.add_active_port(22);
    s.add_active_port(22);
    s.add_active_port(80);
    // A UDP decoy is a port of its own, even on a number a TCP decoy has too; it answers no
    // TCP connection.
    s.add_active_udp_port(80);
    s.add_active_udp_port(161);
    s.add_active_udp_port(161);
    EXPECT_EQ(s.active_port_count(), 4u);
    EXPECT_TRUE(s.is_port_active(80));
    EXPECT_FALSE(s.is_port_active(81));
    EXPECT_FALSE(s.is_port_active(161));
    EXPECT_TRUE(s.is_udp_port_active(161));
    EXPECT_FALSE(s.is_udp_port_active(22));
    for (int i = 0; i < 150; ++i) {
        AlertRecord a;
        a.src_ip = std::to_string(i);
        s.append_alert(a);
    }
    auto snap = s.feed_snapshot();
    EXPECT_EQ(snap.active_ports, 4u);
    ASSERT_EQ(snap.recent_alerts.size(), 150u);
    EXPECT_EQ(snap.recent_alerts.front().src_ip, "0");
    EXPECT_EQ(snap.recent_alerts.back().src_ip, "149");
}

AlertRecord alert_from(int i) {
    AlertRecord a;
    a.src_ip = "198.51.100." + std::to_string(i);
    a.payload = "payload " + std::to_string(i);
    return a;
}

TEST(SharedState, KeepsTheNewestAlertsOfItsWindow) {
    struct Row {
        const char* name;
        int appended;
        std::size_t kept;
    };
    const std::size_t window = MIN_ALERT_WINDOW;
    const Row rows[] = {{"one below", int(window) - 1, window - 1},
                        {"exactly the window", int(window), window},
                        {"one above", int(window) + 1, window},
                        {"many above", 5 * int(window), window}};
    for (const Row& row : rows) {
        SharedState s;
        s.set_alert_window(window);
        for (int i = 0; i < row.appended; ++i) s.append_alert(alert_from(i));
        const auto snap = s.feed_snapshot();
        ASSERT_EQ(snap.recent_alerts.size(), row.kept) << row.name;
        EXPECT_EQ(snap.recent_alerts.front(), alert_from(row.appended - int(row.kept))) << row.name;
        EXPECT_EQ(snap.recent_alerts.back(), alert_from(row.appended - 1)) << row.name;
    }
}

TEST(SharedState, TrimmingLeavesTheCountersCountingEveryAlert) {
    SharedState s;
    s.set_alert_window(MIN_ALERT_WINDOW);
    AlertCounts c;
    for (int i = 0; i < 1000; ++i) {
        const AlertRecord a = alert_from(i % 300);
        s.append_alert(a);
        c = s.count_alert(a.src_ip, i % 2 == 0);
    }
    EXPECT_EQ(c.total_threats, 1000u);
    EXPECT_EQ(c.blocked_ips, 500u);
    EXPECT_EQ(c.unique_ips, 300u);
    const auto snap = s.feed_snapshot();
    EXPECT_EQ(snap.total_threats, 1000u);
    EXPECT_EQ(snap.unique_ips, 300u);
    EXPECT_EQ(snap.recent_alerts.size(), MIN_ALERT_WINDOW);
}

TEST(SharedState, WindowDefaultFloorAndShrinking) {
    SharedState s;
    EXPECT_EQ(s.alert_window(), DEFAULT_ALERT_WINDOW);
    s.set_alert_window(3);
    EXPECT_EQ(s.alert_window(), MIN_ALERT_WINDOW);
    s.set_alert_window(500);
    for (int i = 0; i < 400; ++i) s.append_alert(alert_from(i));
    s.set_alert_window(150);
    const auto snap = s.feed_snapshot();
    ASSERT_EQ(snap.recent_alerts.size(), 150u);
    EXPECT_EQ(snap.recent_alerts.front(), alert_from(250));
}

TEST(SharedState, RevisionMovesExactlyWithWhatTheFeedShows) {
    SharedState s;
    struct Step {
        const char* name;
        std::function<void()> change;
        bool moves;
    };
    const Step steps[] = {
        {"a new port", [&] { s.add_active_port(22); }, true},
        {"the same port again", [&] { s.add_active_port(22); }, false},
        {"a port test", [&] { (void)s.is_port_active(22); }, false},
        {"an alert", [&] { s.append_alert(alert_from(1)); }, true},
        {"a count", [&] { s.count_alert("198.51.100.1", false); }, true},
        {"a count without a source", [&] { s.count_alert("", false); }, true},
        {"a snapshot", [&] { (void)s.feed_snapshot(); }, false},
        {"a window that trims nothing", [&] { s.set_alert_window(1000); }, false},
    };
    for (const Step& step : steps) {
        const std::uint64_t before = s.revision();
        step.change();
        EXPECT_EQ(s.revision() != before, step.moves) << step.name;
    }
    EXPECT_EQ(s.feed_snapshot().revision, s.revision());
}

TEST(DistinctCounter, ExactUpToItsLimitThenAnEstimateWithinOnePercent) {
    DistinctCounter counter(1000);
    for (int round = 0; round < 3; ++round) // repeats never count twice
        for (int i = 0; i < 1000; ++i) counter.add("10.0." + std::to_string(i / 256) + "." + std::to_string(i % 256));
    EXPECT_TRUE(counter.exact());
    EXPECT_EQ(counter.count(), 1000u);

    // Past the limit the count comes from the sketch, checked at points across its two
    // estimators (linear counting below about 1.3 million, HyperLogLog above).
    const std::size_t checkpoints[] = {1001, 5000, 50'000, 400'000, 1'500'000};
    std::size_t added = 1000;
    std::size_t previous = 1000;
    for (const std::size_t target : checkpoints) {
        for (; added < target; ++added) counter.add("addr-" + std::to_string(added));
        EXPECT_FALSE(counter.exact());
        const double error = std::abs(static_cast<double>(counter.count()) - double(target)) / double(target);
        EXPECT_LT(error, 0.01) << target << " distinct texts counted as " << counter.count();
        EXPECT_GE(counter.count(), previous) << "the count went down at " << target;
        previous = counter.count();
    }
}

TEST(DistinctCounter, SwitchingToTheEstimateNeverShowsLessThanTheExactCount) {
    DistinctCounter counter(100);
    for (int i = 0; i < 100; ++i) counter.add("a" + std::to_string(i));
    ASSERT_EQ(counter.count(), 100u);
    counter.add("one more");
    EXPECT_FALSE(counter.exact());
    EXPECT_GE(counter.count(), 101u);
}

} // namespace
} // namespace vantrel
