#pragma once
// Constants and little-endian helpers shared by the codec's source files.
#include <cstddef>
#include <cstdint>

// x^32 + x^31 + x^16 + x^15 + x^4 + x^3 + x + 1, bit-reversed: bit 31 is x^0.
constexpr std::uint32_t EDC_POLYNOMIAL = 0xD8018001;
// x^8 + x^4 + x^3 + x^2 + 1, the field of the P and Q parity.
constexpr std::uint32_t GF_POLYNOMIAL = 0x11D;

// One RSPC parity set. Data byte k of codeword j (per lane) is the lane's
// byte of word (start_step * j + data_step * k) mod words.
struct parity_set {
    std::size_t words;       // 16-bit words in the covered area
    std::size_t codewords;   // per lane
    std::size_t data_bytes;  // per codeword
    std::size_t start_step;
    std::size_t data_step;
};
constexpr parity_set P_SET = {1032, 43, 24, 1, 43};
constexpr parity_set Q_SET = {1118, 26, 43, 43, 44};
// Parity bytes per set: two per codeword and lane.
constexpr std::size_t P_PARITY_SIZE = 4 * P_SET.codewords;
constexpr std::size_t Q_PARITY_SIZE = 4 * Q_SET.codewords;

inline void store_le32(std::uint8_t* out, std::uint32_t value) {
    out[0] = static_cast<std::uint8_t>(value);
    out[1] = static_cast<std::uint8_t>(value >> 8);
    out[2] = static_cast<std::uint8_t>(value >> 16);
    out[3] = static_cast<std::uint8_t>(value >> 24);
}
