#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace vantrel {

// Counts distinct texts (source addresses) in bounded memory. Up to `exact_limit` distinct
// texts it keeps them and the count is exact; past that it lets them go and gives the
// HyperLogLog estimate of a sketch it has fed from the first text on (2^18 one-byte
// registers, 256 KiB, standard error about 0.2%; linear counting while many registers are
// still empty). The count never goes down: an estimate below the exact count reached before
// the switch gives that exact count.
class DistinctCounter {
public:
    static constexpr std::size_t DEFAULT_EXACT_LIMIT = 100'000;
    static constexpr int PRECISION = 18;

    explicit DistinctCounter(std::size_t exact_limit = DEFAULT_EXACT_LIMIT);

    void add(std::string_view text);
    std::size_t count() const;
    // True while the count is exact (no more than `exact_limit` distinct texts seen).
    bool exact() const { return is_exact; }

    // The sketch's own estimate, whatever the mode (tests compare it with the truth).
    double estimate() const;

private:
    std::size_t exact_limit;
    bool is_exact = true;
    std::size_t exact_count = 0; // the exact count when the switch happened, then kept
    std::unordered_set<std::string> texts;
    std::vector<std::uint8_t> registers;
    // Running sum of 2^-register over all registers, and how many are still zero, so that
    // count() costs the same whatever the number of texts.
    double inverse_sum = 0;
    std::size_t zero_registers = 0;
};

} // namespace vantrel
