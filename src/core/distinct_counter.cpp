#include "core/distinct_counter.h"

#include <algorithm>
#include <bit>
#include <cmath>
#include <functional>

namespace vantrel {
namespace {

constexpr std::size_t REGISTER_COUNT = std::size_t{1} << DistinctCounter::PRECISION;

// The standard library's string hash, finished with splitmix64's mixer so that every bit of
// the result depends on every bit of the input (the sketch reads the top bits and the rest
// separately).
std::uint64_t hash64(std::string_view text) {
    std::uint64_t x = static_cast<std::uint64_t>(std::hash<std::string_view>{}(text));
    x ^= x >> 30;
    x *= 0xbf58476d1ce4e5b9ULL;
    x ^= x >> 27;
    x *= 0x94d049bb133111ebULL;
    x ^= x >> 31;
    return x;
}

} // namespace

DistinctCounter::DistinctCounter(std::size_t limit)
    : exact_limit(limit), registers(REGISTER_COUNT, 0), inverse_sum(static_cast<double>(REGISTER_COUNT)),
      zero_registers(REGISTER_COUNT) {}

void DistinctCounter::add(std::string_view text) {
    const std::uint64_t h = hash64(text);
    const std::size_t index = static_cast<std::size_t>(h >> (64 - PRECISION));
    const std::uint64_t rest = h << PRECISION;
    // Position of the first one bit in what is left; all zero counts as one past the end.
    const int rank = rest == 0 ? 64 - PRECISION + 1 : std::countl_zero(rest) + 1;
    std::uint8_t& reg = registers[index];
    if (rank > reg) {
        if (reg == 0)
            --zero_registers;
        inverse_sum += std::ldexp(1.0, -rank) - std::ldexp(1.0, -reg);
        reg = static_cast<std::uint8_t>(rank);
    }

    if (!is_exact)
        return;
    std::string key(text);
    if (texts.size() < exact_limit || texts.count(key) != 0) {
        texts.insert(std::move(key));
        return;
    }
    // One text more than the limit: from here on the sketch answers.
    exact_count = texts.size() + 1;
    is_exact = false;
    std::unordered_set<std::string>().swap(texts);
}

double DistinctCounter::estimate() const {
    const double m = static_cast<double>(REGISTER_COUNT);
    // Linear counting is the better estimate while at least e^-5 of the registers are empty
    // (up to about 5 m texts); the raw HyperLogLog estimate is biased below that and exact
    // enough above it. 64-bit hashes need no large-range correction.
    if (zero_registers > 0) {
        const double linear = m * std::log(m / static_cast<double>(zero_registers));
        if (linear <= 5.0 * m)
            return linear;
    }
    const double alpha = 0.7213 / (1.0 + 1.079 / m);
    return alpha * m * m / inverse_sum;
}

std::size_t DistinctCounter::count() const {
    if (is_exact)
        return texts.size();
    const auto estimated = static_cast<std::size_t>(std::llround(estimate()));
    return std::max(exact_count, estimated);
}

} // namespace vantrel
