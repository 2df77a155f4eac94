#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

// Counters and gauges that every module bumps; the dashboard renders them at /metrics in
// Prometheus' text format. Names follow Prometheus' conventions: `vantrel_..._total` for
// counters, base units (bytes, seconds).
namespace vantrel::metrics {

using Labels = std::vector<std::pair<std::string, std::string>>;

// Adds `n` to a counter, made at its first use.
void count(std::string_view name, const Labels& labels = {}, std::uint64_t n = 1);
// Adds `n` to the counter of `key` in a family whose label `label` could take very many
// values (one per network, say). /metrics shows the RANKED_SHOWN largest of them and the
// sum of the rest under the value "other"; past RANKED_KEPT distinct keys, new ones count
// as "other" at once, so neither the page nor the memory grows without bound.
void count_ranked(std::string_view name, std::string_view label, std::string_view key, std::uint64_t n = 1);
inline constexpr std::size_t RANKED_SHOWN = 20;
inline constexpr std::size_t RANKED_KEPT = 100'000;
inline constexpr const char* RANKED_REST = "other";

// Moves a gauge up or down (open connections), or sets it.
void gauge_add(std::string_view name, const Labels& labels, std::int64_t delta);
void gauge_set(std::string_view name, const Labels& labels, double value);

struct Sample {
    std::string name;
    Labels labels;
    double value = 0;
};

// Every counter and gauge kept here, by name and labels.
std::vector<Sample> snapshot();
// The value of one counter or gauge (0 when never touched), for tests and figures.
double value(std::string_view name, const Labels& labels = {});

// Seconds since the program started.
double uptime_seconds();

// The text exposition format (version 0.0.4): per family "# HELP" and "# TYPE" lines, then
// its samples, families in name order. Label values are escaped (\\, \", \n).
std::string render_prometheus(const std::vector<Sample>& samples);

} // namespace vantrel::metrics
