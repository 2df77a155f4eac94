#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

// SHA-256 (FIPS 180-4) taken in pieces, so a file arriving in chunks is hashed as it comes,
// kept or not. Plain C++: the core builds where no crypto library is.
namespace vantrel {

class Sha256 {
public:
    Sha256();
    void add(std::string_view bytes);
    // The digest as 64 lowercase hex digits; the object is spent afterwards.
    std::string hex();

private:
    void block(const unsigned char* p);
    std::array<std::uint32_t, 8> h;
    std::array<unsigned char, 64> buffer{};
    std::size_t buffered = 0;
    std::uint64_t length = 0;
};

// The hex digest of `bytes`.
std::string sha256_hex_of(std::string_view bytes);

} // namespace vantrel
