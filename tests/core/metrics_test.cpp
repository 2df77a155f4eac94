/*
 * Checks the process-wide metrics registry: render_prometheus turns samples into Prometheus text,
 * gathering samples of one name under a single HELP and TYPE header; count, gauge_add and
 * gauge_set change shared values that value and snapshot read back; and count_ranked keeps per-key
 * counts for a family but shows only the largest keys plus an "other" total. The registry is
 * shared across tests, so each test uses its own label values or family names, and the thread test
 * measures a difference from what it found before.
 */
#include "core/metrics.h"

#include <gtest/gtest.h>

#include <map>
#include <thread>
#include <vector>

using namespace vantrel;

TEST(Metrics, PrometheusTextWithHelpTypeAndEscapedLabels) {
    // The connections samples are split around the alerts one, so the expected text shows they are
    // gathered under one header and families come out by name. A name with no known help text gets
    // no HELP line and the type untyped; 1e20 is written as 1e+20.
    const std::vector<metrics::Sample> samples = {
        {"vantrel_connections_total", {{"port", "22"}}, 3},
        {"vantrel_alerts_total", {{"severity", "HIGH"}, {"threat_type", "a \"b\" \\c\nd"}}, 2},
        {"vantrel_connections_total", {{"port", "8080"}}, 1},
        {"vantrel_uptime_seconds", {}, 12.5},
        {"vantrel_something_new", {}, 1e20},
    };
    EXPECT_EQ(metrics::render_prometheus(samples),
              "# HELP vantrel_alerts_total Alerts made from event lines, by severity and threat type.\n"
              "# TYPE vantrel_alerts_total counter\n"
              "vantrel_alerts_total{severity=\"HIGH\",threat_type=\"a \\\"b\\\" \\\\c\\nd\"} 2\n"
              "# HELP vantrel_connections_total Decoy connections recorded in the event log, by decoy port.\n"
              "# TYPE vantrel_connections_total counter\n"
              "vantrel_connections_total{port=\"22\"} 3\n"
              "vantrel_connections_total{port=\"8080\"} 1\n"
              "# TYPE vantrel_something_new untyped\n"
              "vantrel_something_new 1e+20\n"
              "# HELP vantrel_uptime_seconds Seconds since the program started.\n"
              "# TYPE vantrel_uptime_seconds gauge\n"
              "vantrel_uptime_seconds 12.5\n");
}

TEST(Metrics, CountsFromManyThreadsAreNotLost) {
    const metrics::Labels port{{"port", "test-threads"}};
    // The registry outlives this test, so the count is checked as a difference from this starting
    // value rather than from zero.
    const double before = metrics::value("vantrel_connections_total", port);
    std::vector<std::thread> threads;
    // 8 threads times 10000 increments is 80000; a lost update shows as a smaller difference. Each
    // gauge step adds 1 and then removes 1, so the gauge must end at exactly 0.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&] {
            for (int i = 0; i < 10000; ++i) {
                metrics::count("vantrel_connections_total", port);
                metrics::gauge_add("vantrel_connections_open", {{"test", "threads"}}, 1);
                metrics::gauge_add("vantrel_connections_open", {{"test", "threads"}}, -1);
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(metrics::value("vantrel_connections_total", port) - before, 80000);
    EXPECT_EQ(metrics::value("vantrel_connections_open", {{"test", "threads"}}), 0);
    // gauge_set replaces the value: setting 7 and then 4 reads 4, not 11.
    metrics::gauge_set("vantrel_forward_lag_events", {{"test", "set"}}, 7);
    metrics::gauge_set("vantrel_forward_lag_events", {{"test", "set"}}, 4);
    EXPECT_EQ(metrics::value("vantrel_forward_lag_events", {{"test", "set"}}), 4);
}

TEST(Metrics, RankedFamilyShowsItsLargestKeysAndTheRestTogether) {
    // Gathers one family's shown samples from snapshot, keyed by the value of its first label.
    const auto samples_of = [](const char* name) {
        std::map<std::string, double> out;
        for (const auto& s : metrics::snapshot())
            if (s.name == name)
                out[s.labels.at(0).second] = s.value;
        return out;
    };
    // 25 networks, AS1 with 1 alert up to AS25 with 25: the 20 largest show, the 5 smallest
    // (1 + 2 + 3 + 4 + 5 alerts) are "other".
    for (std::uint64_t n = 1; n <= 25; ++n)
        metrics::count_ranked("test_ranked_total", "as", "AS" + std::to_string(n), n);
    auto shown = samples_of("test_ranked_total");
    // With 25 keys and 20 shown, AS6 to AS25 appear and AS1 to AS5 are summed into other: 1 + 2 +
    // 3 + 4 + 5 = 15.
    EXPECT_EQ(shown.size(), metrics::RANKED_SHOWN + 1);
    EXPECT_EQ(shown["AS25"], 25);
    EXPECT_EQ(shown["AS6"], 6);
    EXPECT_EQ(shown.count("AS5"), 0u);
    EXPECT_EQ(shown["other"], 15);
    // A key that grows into the top takes its place; counts stay whole while hidden.
    metrics::count_ranked("test_ranked_total", "as", "AS1", 99);
    shown = samples_of("test_ranked_total");
    EXPECT_EQ(shown["AS1"], 100);
    EXPECT_EQ(shown.count("AS6"), 0u);
    EXPECT_EQ(shown["other"], 2 + 3 + 4 + 5 + 6);
    EXPECT_EQ(metrics::value("test_ranked_total", {{"as", "AS2"}}), 2);
    // Past the keys kept, new ones count as the rest at once.
    for (std::size_t i = 0; i < metrics::RANKED_KEPT; ++i)
        metrics::count_ranked("test_ranked_many_total", "as", "AS" + std::to_string(i));
    metrics::count_ranked("test_ranked_many_total", "as", "AS-late", 7);
    EXPECT_EQ(metrics::value("test_ranked_many_total", {{"as", "AS-late"}}), 0);
    EXPECT_EQ(metrics::value("test_ranked_many_total", {{"as", "other"}}), 7);
    EXPECT_EQ(samples_of("test_ranked_many_total").size(), metrics::RANKED_SHOWN + 1);
}
