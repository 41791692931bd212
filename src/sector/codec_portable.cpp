// Portable fast variant, for any CPU: the EDC by slicing-by-16 and the P and Q
// parity with eight field bytes per 64-bit word. Same bytes as the
// reference routines.
#include "sector/codec_internal.h"

namespace {

// slice[k][b]: the EDC step of byte b followed by k zero bytes, so that a
// block of 16 bytes costs 16 independent lookups.
constexpr std::size_t EDC_SLICES = 16;
struct edc_slice_table {
    std::uint32_t slice[EDC_SLICES][256];
};
constexpr edc_slice_table make_edc_slices()
{
    edc_slice_table t{};
    const auto& step = CODEC_TABLES.edc;
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t a = step[i];
        t.slice[0][i] = a;
        for (std::size_t k = 1; k < EDC_SLICES; ++k) {
            a = (a >> 8) ^ step[a & 0xFF];
            t.slice[k][i] = a;
        }
    }
    return t;
}
constexpr edc_slice_table EDC_SLICE = make_edc_slices();

// Byte-lane arithmetic needs no particular byte order: native loads do.
std::uint64_t load64(const std::uint8_t* p)
{
    std::uint64_t v;
    std::memcpy(&v, p, sizeof v);
    return v;
}
void store64(std::uint8_t* p, std::uint64_t v)
{
    std::memcpy(p, &v, sizeof v);
}

constexpr std::uint64_t LOW_SEVEN_BITS = 0x7F7F7F7F7F7F7F7F;
constexpr std::uint64_t HIGH_BIT = 0x8080808080808080;
constexpr std::uint64_t GF_REDUCTION = GF_POLYNOMIAL & 0xFF;

// Eight bytes times alpha at once.
std::uint64_t mul2_x8(std::uint64_t x)
{
    return ((x & LOW_SEVEN_BITS) << 1) ^ (((x & HIGH_BIT) >> 7) * GF_REDUCTION);
}

// p0 = (alpha * a + b) / (alpha + 1) and p1 = p0 + b, from the bytes of
// t = alpha * a + b and b.
void finish_codeword(std::uint8_t t, std::uint8_t b, std::uint8_t* p0, std::uint8_t* p1)
{
    *p0 = CODEC_TABLES.gf_div3[t];
    *p1 = *p0 ^ b;
}

// The 86 columns of a P row as eleven words; the last overlaps the tenth.
constexpr std::size_t P_WORDS = (P_ROW_BYTES + 7) / 8;
constexpr std::size_t p_column(std::size_t w)
{
    return 8 * w + 8 <= P_ROW_BYTES ? 8 * w : P_ROW_BYTES - 8;
}

// Q lanes per step: seven words of four lanes cover the 26 codewords.
constexpr std::size_t Q_WORDS = 7;
constexpr std::size_t Q_LANES = 4 * Q_WORDS;
static_assert(Q_LANES >= Q_ROWS);

}  // namespace

std::uint32_t edc_update_portable(std::uint32_t edc, const std::uint8_t* data, std::size_t length)
{
    // Short names: the table expression below is long enough.
    std::uint32_t c = edc;
    const std::uint8_t* p = data;
    const auto& t = EDC_SLICE.slice;
    while (length >= 16) {
        c ^= get_le32(p);
        c = t[15][c & 0xFF] ^ t[14][(c >> 8) & 0xFF] ^ t[13][(c >> 16) & 0xFF] ^ t[12][c >> 24] ^ t[11][p[4]] ^
            t[10][p[5]] ^ t[9][p[6]] ^ t[8][p[7]] ^ t[7][p[8]] ^ t[6][p[9]] ^ t[5][p[10]] ^ t[4][p[11]] ^ t[3][p[12]] ^
            t[2][p[13]] ^ t[1][p[14]] ^ t[0][p[15]];
        p += 16;
        length -= 16;
    }
    for (; length > 0; --length)
        c = (c >> 8) ^ t[0][(c ^ *p++) & 0xFF];
    return c;
}

void ecc_compute_p_portable(const std::uint8_t* covered, std::uint8_t* parity)
{
    std::uint8_t t_bytes[P_ROW_BYTES];
    std::uint8_t b_bytes[P_ROW_BYTES];
    // Four words of columns per pass keep the sums in registers; the last
    // pass overlaps the one before.
    constexpr std::size_t PASS = 4;
    constexpr std::size_t passes[] = {0, PASS, P_WORDS - PASS};
    for (std::size_t first : passes) {
        std::uint64_t a[PASS] = {};
        std::uint64_t b[PASS] = {};
        for (std::size_t row = 0; row < P_ROWS; ++row) {
            const std::uint8_t* r = covered + row * P_ROW_BYTES;
            for (std::size_t w = 0; w < PASS; ++w) {
                const std::uint64_t d = load64(r + p_column(first + w));
                a[w] = mul2_x8(a[w] ^ d);
                b[w] ^= d;
            }
        }
        for (std::size_t w = 0; w < PASS; ++w) {
            store64(t_bytes + p_column(first + w), mul2_x8(a[w]) ^ b[w]);
            store64(b_bytes + p_column(first + w), b[w]);
        }
    }
    for (std::size_t c = 0; c < P_ROW_BYTES; ++c)
        finish_codeword(t_bytes[c], b_bytes[c], parity + c, parity + c + P_ROW_BYTES);
}

void ecc_compute_q_portable(const std::uint8_t* covered, std::uint8_t* parity)
{
    std::uint64_t a[Q_WORDS] = {};
    std::uint64_t b[Q_WORDS] = {};
    std::uint8_t stage[2 * Q_LANES];
    for (std::size_t t = 0; t < Q_STEPS; ++t) {
        const std::uint8_t* d = q_window(covered, Q_WINDOW.word[t], Q_LANES, stage);
        const std::uint8_t* m = Q_LANE_MASK.byte + 2 * t;
        for (std::size_t w = 0; w < Q_WORDS; ++w) {
            const std::uint64_t live = load64(m + 8 * w);
            const std::uint64_t x = load64(d + 8 * w) & live;
            b[w] ^= x;
            // Lanes not started yet hold 0 and stay 0; finished lanes keep their sum.
            a[w] = (mul2_x8(a[w] ^ x) & live) | (a[w] & ~live);
        }
    }
    std::uint8_t t_bytes[2 * Q_LANES];
    std::uint8_t b_bytes[2 * Q_LANES];
    for (std::size_t w = 0; w < Q_WORDS; ++w) {
        store64(t_bytes + 8 * w, mul2_x8(a[w]) ^ b[w]);
        store64(b_bytes + 8 * w, b[w]);
    }
    constexpr std::size_t per_set = 2 * Q_SET.codewords;
    for (std::size_t j = 0; j < Q_SET.codewords; ++j) {
        const std::size_t u = Q_ROWS - 1 - j;
        for (std::size_t lane = 0; lane < 2; ++lane) {
            const std::size_t c = 2 * j + lane;
            finish_codeword(t_bytes[2 * u + lane], b_bytes[2 * u + lane], parity + c, parity + c + per_set);
        }
    }
}
