#include "core/shared_state.h"

#include <gtest/gtest.h>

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
    EXPECT_EQ(s.active_port_count(), 2u);
    EXPECT_TRUE(s.is_port_active(80));
    EXPECT_FALSE(s.is_port_active(81));
    for (int i = 0; i < 150; ++i) {
        AlertRecord a;
        a.src_ip = std::to_string(i);
        s.append_alert(a);
    }
    auto snap = s.feed_snapshot();
    EXPECT_EQ(snap.active_ports, 2u);
    ASSERT_EQ(snap.recent_alerts.size(), 150u);
    EXPECT_EQ(snap.recent_alerts.front().src_ip, "0");
    EXPECT_EQ(snap.recent_alerts.back().src_ip, "149");
}

} // namespace
} // namespace vantrel
