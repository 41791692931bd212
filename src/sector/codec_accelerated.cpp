// Accelerated variant for x86-64 CPUs with AVX2 and PCLMULQDQ: the EDC by
// carry-less multiplication, folding 64 bytes per step, and the P and Q
// parity 32 field bytes per instruction. Compiled for those instructions
// function by function, so the rest of the binary runs on any x86-64.
// Same bytes as the reference routines.
#if defined(__x86_64__)

#include <immintrin.h>

#include "sector/codec_internal.h"
#include "sector/sector.h"

#define ACCELERATED __attribute__((target("avx2,pclmul")))

bool accelerated_cpu_supported()
{
    __builtin_cpu_init();
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("pclmul");
}

namespace {

// ---- EDC -----------------------------------------------------------------
// The EDC of a message from 0 is M(x) * x^32 mod P(x), so any 16 bytes R
// with R(x) = M(x) mod P(x) have the same EDC. Folding replaces a block X
// followed by `bits` more bits with X(x) * x^bits mod P(x), which
// carry-less multiplies compute 64 bits of X at a time.
//
// The bit order is reversed throughout: bit 0 of the first byte is the
// highest power. A register's low qword then holds x^127..x^64, its high
// qword x^63..x^0, and the product of two 64-bit reversed operands comes
// out one place short of 128 bits, which the constants absorb (x^(n-1)
// instead of x^n).

constexpr std::uint64_t reverse_bits(std::uint64_t v, int width)
{
    std::uint64_t r = 0;
    for (int bit = 0; bit < width; ++bit)
        if (v >> bit & 1) r |= std::uint64_t{1} << (width - 1 - bit);
    return r;
}

// x^n mod P(x), x^0 in bit 0.
constexpr std::uint64_t x_power_mod(unsigned n)
{
    const std::uint64_t p = (std::uint64_t{1} << 32) | reverse_bits(EDC_POLYNOMIAL, 32);
    std::uint64_t r = 1;
    for (unsigned step = 0; step < n; ++step) {
        r <<= 1;
        if (r >> 32 & 1) r ^= p;
    }
    return r;
}

struct fold_constants {
    std::uint64_t for_low;   // multiplies the low qword, x^(bits+64)
    std::uint64_t for_high;  // multiplies the high qword, x^bits
};
constexpr fold_constants fold_by(unsigned bits)
{
    return {reverse_bits(x_power_mod(bits + 63), 64), reverse_bits(x_power_mod(bits - 1), 64)};
}
constexpr fold_constants FOLD_128 = fold_by(128);
constexpr fold_constants FOLD_256 = fold_by(256);
constexpr fold_constants FOLD_384 = fold_by(384);
constexpr fold_constants FOLD_512 = fold_by(512);

ACCELERATED inline __m128i constants(const fold_constants& k)
{
    return _mm_set_epi64x(static_cast<long long>(k.for_high), static_cast<long long>(k.for_low));
}

ACCELERATED inline __m128i fold(__m128i x, __m128i k)
{
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

ACCELERATED inline __m128i load128(const std::uint8_t* p)
{
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// ---- GF(2^8) on 32 bytes ---------------------------------------------------

ACCELERATED inline __m256i load256(const std::uint8_t* p)
{
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ACCELERATED inline void store256(std::uint8_t* p, __m256i v)
{
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

// Doubling drops the top bit of each byte; where it was set, the
// reduction goes in.
ACCELERATED inline __m256i mul2(__m256i x)
{
    const __m256i reduction = _mm256_set1_epi8(static_cast<char>(GF_POLYNOMIAL & 0xFF));
    const __m256i carry = _mm256_cmpgt_epi8(_mm256_setzero_si256(), x);
    return _mm256_xor_si256(_mm256_add_epi8(x, x), _mm256_and_si256(carry, reduction));
}

// Division by alpha + 1 is linear over GF(2), so it splits into a lookup of
// each nibble, sixteen entries at a time.
struct nibble_table {
    std::uint8_t entry[16];
};
constexpr nibble_table div3_nibbles(unsigned shift)
{
    nibble_table t{};
    for (unsigned n = 0; n < 16; ++n)
        t.entry[n] = CODEC_TABLES.gf_div3[n << shift];
    return t;
}
constexpr nibble_table DIV3_LOW = div3_nibbles(0);
constexpr nibble_table DIV3_HIGH = div3_nibbles(4);

ACCELERATED inline __m256i div3(__m256i x)
{
    const __m256i low = _mm256_broadcastsi128_si256(load128(DIV3_LOW.entry));
    const __m256i high = _mm256_broadcastsi128_si256(load128(DIV3_HIGH.entry));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    return _mm256_xor_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble)),
                            _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
}

// The sixteen word lanes of a register in reverse order.
ACCELERATED inline __m256i reverse_words(__m256i v)
{
    const __m256i pattern = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1, 14, 15, 12, 13, 10,
                                             11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, pattern), 0x4E);
}

// ---- EDC in blocks ---------------------------------------------------------

// Four running remainders, each one 16-byte block of every 64.
struct edc_folds {
    __m128i x0, x1, x2, x3;
};

ACCELERATED inline edc_folds edc_start(const std::uint8_t* p)
{
    return {load128(p), load128(p + 16), load128(p + 32), load128(p + 48)};
}

ACCELERATED inline void edc_fold_64(edc_folds& f, const std::uint8_t* p)
{
    const __m128i k512 = constants(FOLD_512);
    f.x0 = _mm_xor_si128(fold(f.x0, k512), load128(p));
    f.x1 = _mm_xor_si128(fold(f.x1, k512), load128(p + 16));
    f.x2 = _mm_xor_si128(fold(f.x2, k512), load128(p + 32));
    f.x3 = _mm_xor_si128(fold(f.x3, k512), load128(p + 48));
}

// The EDC of everything folded so far followed by the length bytes at p.
ACCELERATED inline std::uint32_t edc_finish(const edc_folds& f, const std::uint8_t* p, std::size_t length)
{
    const __m128i k128 = constants(FOLD_128);
    __m128i x = _mm_xor_si128(_mm_xor_si128(fold(f.x0, constants(FOLD_384)), fold(f.x1, constants(FOLD_256))),
                              _mm_xor_si128(fold(f.x2, k128), f.x3));
    for (; length >= 16; p += 16, length -= 16)
        x = _mm_xor_si128(fold(x, k128), load128(p));
    alignas(16) std::uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return edc_update_portable(edc_update_portable(0, rest, 16), p, length);
}

// ---- P ---------------------------------------------------------------------

// The 86 columns as three registers; the last overlaps the second.
constexpr std::size_t P_COLUMNS_1 = 32;
constexpr std::size_t P_COLUMNS_2 = P_ROW_BYTES - 32;

struct p_sums {
    __m256i a0, a1, a2, b0, b1, b2;
};

ACCELERATED inline p_sums p_start()
{
    const __m256i z = _mm256_setzero_si256();
    return {z, z, z, z, z, z};
}

ACCELERATED inline void p_row(p_sums& s, const std::uint8_t* covered, std::size_t row)
{
    const std::uint8_t* r = covered + row * P_ROW_BYTES;
    const __m256i d0 = load256(r);
    const __m256i d1 = load256(r + P_COLUMNS_1);
    const __m256i d2 = load256(r + P_COLUMNS_2);
    s.a0 = mul2(_mm256_xor_si256(s.a0, d0));
    s.a1 = mul2(_mm256_xor_si256(s.a1, d1));
    s.a2 = mul2(_mm256_xor_si256(s.a2, d2));
    s.b0 = _mm256_xor_si256(s.b0, d0);
    s.b1 = _mm256_xor_si256(s.b1, d1);
    s.b2 = _mm256_xor_si256(s.b2, d2);
}

ACCELERATED inline void p_finish(const p_sums& s, std::uint8_t* parity)
{
    const __m256i p0 = div3(_mm256_xor_si256(mul2(s.a0), s.b0));
    const __m256i p1 = div3(_mm256_xor_si256(mul2(s.a1), s.b1));
    const __m256i p2 = div3(_mm256_xor_si256(mul2(s.a2), s.b2));
    store256(parity, p0);
    store256(parity + P_COLUMNS_1, p1);
    store256(parity + P_COLUMNS_2, p2);
    store256(parity + P_ROW_BYTES, _mm256_xor_si256(p0, s.b0));
    store256(parity + P_ROW_BYTES + P_COLUMNS_1, _mm256_xor_si256(p1, s.b1));
    store256(parity + P_ROW_BYTES + P_COLUMNS_2, _mm256_xor_si256(p2, s.b2));
}

// ---- Q ---------------------------------------------------------------------

// The 26 lanes of the walk split into two registers of 13 word lanes
// (three spare), so that a lane register does not idle through the 25 steps
// of stagger between its first and last lane: the low register holds lanes
// 0..12 for steps 13..67, the high one lanes 13..25 for steps 0..54, and
// walk step i moves both, the high register at step i and the low one at
// step i + 13. Their phases then coincide: before step 12 of the walk some
// lanes have not started, from step 43 some have finished.
constexpr std::size_t Q_GROUP = Q_ROWS / 2;
constexpr std::size_t Q_PAIR_STEPS = Q_STEPS - Q_GROUP;
constexpr std::size_t Q_ALL_STARTED = Q_ROWS - 1 - Q_GROUP;
constexpr std::size_t Q_NONE_FINISHED = Q_ROW_WORDS;
static_assert(Q_ROWS % 2 == 0 && Q_GROUP <= 16);

struct q_lanes {
    __m256i a, b;
};

struct q_sums {
    q_lanes low, high;
};

// Room for a window that reaches past an edge of the covered area. Kept
// apart from the sums, which must stay in registers.
struct q_stage {
    alignas(32) std::uint8_t bytes[32];
};

ACCELERATED inline q_sums q_start()
{
    const __m256i z = _mm256_setzero_si256();
    return {{z, z}, {z, z}};
}

// Step t for the 16 lanes from `first`. masked: some lanes lie outside
// their codeword and take no data; hold: some have finished and keep
// their sum.
template <bool masked, bool hold>
ACCELERATED inline void q_lanes_step(q_lanes& g, const std::uint8_t* covered, std::size_t t, std::size_t first,
                                     std::uint8_t* stage)
{
    const std::ptrdiff_t start = Q_WINDOW.word[t] + static_cast<std::ptrdiff_t>(first);
    __m256i d = load256(q_window(covered, start, 16, stage));
    __m256i m = _mm256_setzero_si256();
    if (masked) {
        m = load256(Q_LANE_MASK.byte + 2 * (t + first));
        d = _mm256_and_si256(d, m);
    }
    g.b = _mm256_xor_si256(g.b, d);
    const __m256i n = mul2(_mm256_xor_si256(g.a, d));
    g.a = hold ? _mm256_blendv_epi8(g.a, n, m) : n;
}

template <bool masked, bool hold>
ACCELERATED inline void q_step(q_sums& s, const std::uint8_t* covered, std::size_t i, q_stage& stage)
{
    q_lanes_step<masked, hold>(s.high, covered, i, Q_GROUP, stage.bytes);
    q_lanes_step<masked, hold>(s.low, covered, i + Q_GROUP, 0, stage.bytes);
}

// Walk steps [from, Q_PAIR_STEPS).
ACCELERATED inline void q_steps_from(q_sums& s, const std::uint8_t* covered, std::size_t from, q_stage& stage)
{
    std::size_t i = from;
    for (; i < Q_ALL_STARTED; ++i)
        q_step<true, false>(s, covered, i, stage);
    for (; i < Q_NONE_FINISHED; ++i)
        q_step<false, false>(s, covered, i, stage);
    for (; i < Q_PAIR_STEPS; ++i)
        q_step<true, true>(s, covered, i, stage);
}

// Register lane v holds codeword first + 12 - v (first = 0 for the high
// register, 13 for the low one); reversed, codeword first + j is in lane
// j + 3.
ACCELERATED inline void q_store(__m256i high, __m256i low, std::uint8_t* out)
{
    constexpr std::size_t skip = 2 * (16 - Q_GROUP);
    alignas(32) std::uint8_t r[32];
    store256(r, reverse_words(high));
    std::memcpy(out, r + skip, 2 * Q_GROUP);
    store256(r, reverse_words(low));
    std::memcpy(out + 2 * Q_GROUP, r + skip, 2 * Q_GROUP);
}

ACCELERATED inline void q_finish(const q_sums& s, std::uint8_t* parity)
{
    const __m256i p0_high = div3(_mm256_xor_si256(mul2(s.high.a), s.high.b));
    const __m256i p0_low = div3(_mm256_xor_si256(mul2(s.low.a), s.low.b));
    q_store(p0_high, p0_low, parity);
    q_store(_mm256_xor_si256(p0_high, s.high.b), _mm256_xor_si256(p0_low, s.low.b), parity + 2 * Q_SET.codewords);
}

// ---- Whole sector ----------------------------------------------------------

constexpr std::size_t EDC_BLOCKS_64 = SECTOR_EDC / 64;
// P rows and Q walk steps that read nothing of the EDC field or the P
// parity: rows 0..22, and the walk steps whose windows end before row 23.
constexpr std::size_t EARLY_P_ROWS = P_ROWS - 1;
constexpr std::size_t EARLY_Q_STEPS = 10;
static_assert(EARLY_P_ROWS < EDC_BLOCKS_64 && EARLY_Q_STEPS < EDC_BLOCKS_64);
static_assert(EARLY_Q_STEPS <= Q_ALL_STARTED);  // all in the first phase of the walk

constexpr bool early_q_steps_read_only_early_rows()
{
    const auto row_23 = static_cast<std::ptrdiff_t>(EARLY_P_ROWS * Q_ROW_WORDS);
    for (std::size_t i = 0; i < EARLY_Q_STEPS; ++i)
        if (Q_WINDOW.word[i] + static_cast<std::ptrdiff_t>(Q_GROUP + 16) > row_23 ||
            Q_WINDOW.word[i + Q_GROUP] + 16 > row_23)
            return false;
    return true;
}
static_assert(early_q_steps_read_only_early_rows());

}  // namespace

ACCELERATED std::uint32_t edc_accelerated(const std::uint8_t* data, std::size_t length)
{
    if (length < 64) return edc_update_portable(0, data, length);
    edc_folds f = edc_start(data);
    std::size_t done = 64;
    for (; length - done >= 64; done += 64)
        edc_fold_64(f, data + done);
    return edc_finish(f, data + done, length - done);
}

ACCELERATED void ecc_compute_p_accelerated(const std::uint8_t* covered, std::uint8_t* parity)
{
    p_sums s = p_start();
    for (std::size_t row = 0; row < P_ROWS; ++row)
        p_row(s, covered, row);
    p_finish(s, parity);
}

ACCELERATED void ecc_compute_q_accelerated(const std::uint8_t* covered, std::uint8_t* parity)
{
    q_sums s = q_start();
    q_stage stage;
    q_steps_from(s, covered, 0, stage);
    q_finish(s, parity);
}

// The EDC's carry-less multiplies leave the vector units mostly idle, so
// the P rows and Q steps that do not depend on the EDC run between them.
ACCELERATED void encode_checks_accelerated(std::uint8_t* sector)
{
    const std::uint8_t* covered = sector + SECTOR_HEADER;
    edc_folds f = edc_start(sector);
    p_sums p = p_start();
    q_sums q = q_start();
    q_stage stage;
    for (std::size_t block = 1; block < EDC_BLOCKS_64; ++block) {
        edc_fold_64(f, sector + 64 * block);
        const std::size_t early = block - 1;
        if (early < EARLY_P_ROWS) p_row(p, covered, early);
        if (early < EARLY_Q_STEPS) q_step<true, false>(q, covered, early, stage);
    }
    put_le32(sector + SECTOR_EDC, edc_finish(f, sector + 64 * EDC_BLOCKS_64, SECTOR_EDC - 64 * EDC_BLOCKS_64));
    for (std::size_t row = EARLY_P_ROWS; row < P_ROWS; ++row)
        p_row(p, covered, row);
    p_finish(p, sector + SECTOR_P_PARITY);
    q_steps_from(q, covered, EARLY_Q_STEPS, stage);
    q_finish(q, sector + SECTOR_Q_PARITY);
}

#endif
