#pragma once
// Shared by the codec's source files: the polynomials, the lookup tables,
// the shape of the two parity sets, and the entry points of the fast
// variants.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "sector/sector.h"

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

// The EDC step of one byte, and GF(2^8) multiplication by alpha and division
// by alpha + 1: built once, at compile time, for every variant.
struct codec_tables {
    std::uint32_t edc[256];
    std::uint8_t gf_mul2[256];
    std::uint8_t gf_div3[256];
};
constexpr codec_tables make_codec_tables()
{
    codec_tables t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t a = i;
        for (int bit = 0; bit < 8; ++bit)
            a = (a & 1) ? (a >> 1) ^ EDC_POLYNOMIAL : a >> 1;
        t.edc[i] = a;

        std::uint32_t m = i << 1;
        if (i & 0x80) m ^= GF_POLYNOMIAL;
        t.gf_mul2[i] = static_cast<std::uint8_t>(m);
        // m ^ i is 3 * i; multiplying by 3 is one to one, so each entry is
        // written exactly once over the loop.
        t.gf_div3[m ^ i] = static_cast<std::uint8_t>(i);
    }
    return t;
}
inline constexpr codec_tables CODEC_TABLES = make_codec_tables();

// ---- Shared by the variants ------------------------------------------------
// P codeword c takes byte c of each of 24 rows of 86 bytes.
constexpr std::size_t P_ROW_BYTES = 2 * P_SET.codewords;
constexpr std::size_t P_ROWS = P_SET.data_bytes;
static_assert(P_SET.start_step == 1 && P_SET.data_step == P_SET.codewords);

// The Q codewords run diagonally through 26 rows of 43 words. The fast variants
// walk those rows once, steps t = 0..67, keeping codeword j in lane
// u = 25 - j: at step t lane u takes word Q_WINDOW.word[t] + u, which is
// its data byte k = t - 25 + u whenever 0 <= k < 43. The lanes of one step
// are thus contiguous words, and they enter each codeword in order of k.
constexpr std::size_t Q_ROWS = Q_SET.codewords;
constexpr std::size_t Q_ROW_WORDS = Q_SET.data_bytes;
constexpr std::size_t Q_STEPS = Q_ROWS - 1 + Q_ROW_WORDS;
static_assert(Q_ROWS * Q_ROW_WORDS == Q_SET.words);
static_assert(Q_SET.start_step == Q_ROW_WORDS && Q_SET.data_step == Q_ROW_WORDS + 1);

// First word of step t's window, as a table: the step loops are short and
// tight enough that a division by 26 per step shows.
struct q_window_starts {
    std::ptrdiff_t word[Q_STEPS];
};
constexpr q_window_starts make_q_window_starts()
{
    q_window_starts w{};
    for (std::size_t t = 0; t < Q_STEPS; ++t)
        w.word[t] =
            static_cast<std::ptrdiff_t>(Q_ROW_WORDS * (t % Q_ROWS) + t) - static_cast<std::ptrdiff_t>(Q_ROWS - 1);
    return w;
}
constexpr q_window_starts Q_WINDOW = make_q_window_starts();

// Lane u holds data at step t exactly when word u + t of this mask is all
// ones. Wide enough for 32 lanes at the last step.
constexpr std::size_t Q_MASK_WORDS = Q_STEPS + 32;
struct q_lane_mask {
    std::uint8_t byte[2 * Q_MASK_WORDS];
};
constexpr q_lane_mask make_q_lane_mask()
{
    q_lane_mask m{};
    for (std::size_t x = 0; x < Q_MASK_WORDS; ++x) {
        const bool live = x >= Q_ROWS - 1 && x < Q_ROWS - 1 + Q_ROW_WORDS;
        m.byte[2 * x] = m.byte[2 * x + 1] = live ? 0xFF : 0x00;
    }
    return m;
}
constexpr q_lane_mask Q_LANE_MASK = make_q_lane_mask();

// The words [start, start + width) of the covered area: a pointer into it
// when they all lie inside, else a copy in stage with zeros for the words
// outside (only the first step and one near the end read past an edge).
inline const std::uint8_t* q_window(const std::uint8_t* covered, std::ptrdiff_t start, std::size_t width,
                                    std::uint8_t* stage)
{
    const auto words = static_cast<std::ptrdiff_t>(Q_SET.words);
    const std::ptrdiff_t end = start + static_cast<std::ptrdiff_t>(width);
    if (start >= 0 && end <= words) return covered + 2 * start;
    std::memset(stage, 0, 2 * width);
    const std::ptrdiff_t from = start > 0 ? start : 0;
    const std::ptrdiff_t to = end < words ? end : words;
    if (from < to)
        std::memcpy(stage + 2 * (from - start), covered + 2 * from, static_cast<std::size_t>(2 * (to - from)));
    return stage;
}

std::uint32_t edc_update_portable(std::uint32_t edc, const std::uint8_t* data, std::size_t length);
void ecc_compute_p_portable(const std::uint8_t* covered, std::uint8_t* parity);
void ecc_compute_q_portable(const std::uint8_t* covered, std::uint8_t* parity);

#if defined(__x86_64__)
// AVX2 and PCLMULQDQ; call only where accelerated_cpu_supported().
bool accelerated_cpu_supported();
std::uint32_t edc_accelerated(const std::uint8_t* data, std::size_t length);
void ecc_compute_p_accelerated(const std::uint8_t* covered, std::uint8_t* parity);
void ecc_compute_q_accelerated(const std::uint8_t* covered, std::uint8_t* parity);
void encode_checks_accelerated(std::uint8_t* sector);
#endif

// EDC, then P, then Q of a raw sector whose sync, header and intermediate
// field are already in place.
void encode_checks_on(codec_variant variant, std::uint8_t* sector);
