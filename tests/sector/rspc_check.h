#pragma once
// An independent checker for raw Mode 1 sectors, written from the parity
// equations with bit-by-bit arithmetic: it shares no table or routine with
// the codec, so a sector it accepts is valid whatever the codec did.
#include <cstddef>
#include <cstdint>

namespace rspc_check {

inline std::uint8_t gf_mul(std::uint8_t x, std::uint8_t y)
{
    std::uint32_t product = 0;
    for (int bit = 0; bit < 8; ++bit)
        if (y & (1u << bit)) product ^= static_cast<std::uint32_t>(x) << bit;
    for (int bit = 14; bit >= 8; --bit)
        if (product & (1u << bit)) product ^= 0x11Du << (bit - 8);
    return static_cast<std::uint8_t>(product);
}

// CRC with x^32+x^31+x^16+x^15+x^4+x^3+x+1, least significant bit first,
// initial value 0, no final XOR: one bit at a time.
inline std::uint32_t edc_bitwise(const std::uint8_t* data, std::size_t length)
{
    std::uint32_t c = 0;
    for (std::size_t n = 0; n < length; ++n) {
        c ^= data[n];
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 1) ? (c >> 1) ^ 0xD8018001u : c >> 1;
    }
    return c;
}

struct parity_shape {
    std::size_t words;       // W, counted from sector offset 12
    std::size_t codewords;   // per lane
    std::size_t data_bytes;  // n
    std::size_t start_step;  // word index (start_step*j + data_step*k) mod W
    std::size_t data_step;
    std::size_t parity_offset;  // sector offset of the parity field
};
constexpr parity_shape P_SHAPE = {1032, 43, 24, 1, 43, 2076};
constexpr parity_shape Q_SHAPE = {1118, 26, 43, 43, 44, 2248};

// Offset from sector offset 12 of data byte k of codeword c (= 2j + lane).
inline std::size_t data_position(const parity_shape& s, std::size_t c, std::size_t k)
{
    const std::size_t j = c / 2;
    const std::size_t lane = c % 2;
    return 2 * ((s.start_step * j + s.data_step * k) % s.words) + lane;
}

// True when codeword c of the set meets both checks: the XOR of all its
// bytes is 0 and sum d_k*alpha^(n+1-k) + p0*alpha + p1 is 0.
inline bool codeword_holds(const std::uint8_t* sector, const parity_shape& s, std::size_t c)
{
    const std::uint8_t* covered = sector + 12;
    const std::uint8_t p0 = sector[s.parity_offset + c];
    const std::uint8_t p1 = sector[s.parity_offset + c + 2 * s.codewords];
    std::uint8_t sum = p0 ^ p1;
    std::uint8_t weighted = gf_mul(p0, 2) ^ p1;
    // alpha^(n+1-k) for k counting down from n-1 to 0.
    std::uint8_t power = 4;
    for (std::size_t k = s.data_bytes; k-- > 0;) {
        const std::uint8_t d = covered[data_position(s, c, k)];
        sum ^= d;
        weighted ^= gf_mul(d, power);
        power = gf_mul(power, 2);
    }
    return sum == 0 && weighted == 0;
}

inline std::size_t failing_codewords(const std::uint8_t* sector, const parity_shape& s)
{
    std::size_t failing = 0;
    for (std::size_t c = 0; c < 2 * s.codewords; ++c)
        if (!codeword_holds(sector, s, c)) ++failing;
    return failing;
}

// The EDC over offsets 0..2063 followed by its stored value leaves 0.
inline bool edc_holds(const std::uint8_t* sector)
{
    return edc_bitwise(sector, 2068) == 0;
}

}  // namespace rspc_check
