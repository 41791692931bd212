// Accelerated path for x86-64 CPUs with AVX2 and PCLMULQDQ: the EDC by
// carry-less multiplication, folding 64 bytes per step, and the P and Q
// parity 32 field bytes per instruction. Compiled for those instructions
// function by function, so the rest of the binary runs on any x86-64.
// Same bytes as the reference routines.
#if defined(__x86_64__)

#include <immintrin.h>

#include "sector/codec_internal.h"

#define ACCELERATED __attribute__((target("avx2,pclmul")))

bool accelerated_cpu_supported() {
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

constexpr std::uint64_t reverse_bits(std::uint64_t v, int width) {
    std::uint64_t r = 0;
    for (int bit = 0; bit < width; ++bit)
        if (v >> bit & 1)
            r |= std::uint64_t{1} << (width - 1 - bit);
    return r;
}

// x^n mod P(x), x^0 in bit 0.
constexpr std::uint64_t x_power_mod(unsigned n) {
    const std::uint64_t p = (std::uint64_t{1} << 32) | reverse_bits(EDC_POLYNOMIAL, 32);
    std::uint64_t r = 1;
    for (unsigned step = 0; step < n; ++step) {
        r <<= 1;
        if (r >> 32 & 1)
            r ^= p;
    }
    return r;
}

struct fold_constants {
    std::uint64_t for_low;   // multiplies the low qword, x^(bits+64)
    std::uint64_t for_high;  // multiplies the high qword, x^bits
};
constexpr fold_constants fold_by(unsigned bits) {
    return {reverse_bits(x_power_mod(bits + 63), 64), reverse_bits(x_power_mod(bits - 1), 64)};
}
constexpr fold_constants FOLD_128 = fold_by(128);
constexpr fold_constants FOLD_256 = fold_by(256);
constexpr fold_constants FOLD_384 = fold_by(384);
constexpr fold_constants FOLD_512 = fold_by(512);

ACCELERATED inline __m128i constants(const fold_constants& k) {
    return _mm_set_epi64x(static_cast<long long>(k.for_high), static_cast<long long>(k.for_low));
}

ACCELERATED inline __m128i fold(__m128i x, __m128i k) {
    return _mm_xor_si128(_mm_clmulepi64_si128(x, k, 0x00), _mm_clmulepi64_si128(x, k, 0x11));
}

ACCELERATED inline __m128i load128(const std::uint8_t* p) {
    return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
}

// ---- GF(2^8) on 32 bytes ---------------------------------------------------

ACCELERATED inline __m256i load256(const std::uint8_t* p) {
    return _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
}

ACCELERATED inline void store256(std::uint8_t* p, __m256i v) {
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(p), v);
}

ACCELERATED inline __m256i mul2(__m256i x) {
    const __m256i carry = _mm256_cmpgt_epi8(_mm256_setzero_si256(), x);
    const __m256i reduction = _mm256_set1_epi8(static_cast<char>(GF_POLYNOMIAL & 0xFF));
    return _mm256_xor_si256(_mm256_add_epi8(x, x), _mm256_and_si256(carry, reduction));
}

// Division by alpha + 1 is linear over GF(2), so it splits into a lookup of
// each nibble, sixteen entries at a time.
struct nibble_table {
    std::uint8_t entry[16];
};
constexpr nibble_table div3_nibbles(unsigned shift) {
    nibble_table t{};
    for (unsigned n = 0; n < 16; ++n)
        t.entry[n] = GF_DIV3.entry[n << shift];
    return t;
}
constexpr nibble_table DIV3_LOW = div3_nibbles(0);
constexpr nibble_table DIV3_HIGH = div3_nibbles(4);

ACCELERATED inline __m256i div3(__m256i x) {
    const __m256i low = _mm256_broadcastsi128_si256(load128(DIV3_LOW.entry));
    const __m256i high = _mm256_broadcastsi128_si256(load128(DIV3_HIGH.entry));
    const __m256i nibble = _mm256_set1_epi8(0x0F);
    return _mm256_xor_si256(_mm256_shuffle_epi8(low, _mm256_and_si256(x, nibble)),
                            _mm256_shuffle_epi8(high, _mm256_and_si256(_mm256_srli_epi16(x, 4), nibble)));
}

// Word lanes 0..31 of two registers in reverse order.
ACCELERATED inline __m256i reverse_words(__m256i v) {
    const __m256i pattern = _mm256_setr_epi8(14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1,
                                             14, 15, 12, 13, 10, 11, 8, 9, 6, 7, 4, 5, 2, 3, 0, 1);
    return _mm256_permute4x64_epi64(_mm256_shuffle_epi8(v, pattern), 0x4E);
}

// P columns as three registers; the last overlaps the second.
constexpr std::size_t P_COLUMNS_1 = 32;
constexpr std::size_t P_COLUMNS_2 = P_ROW_BYTES - 32;

// Q lanes: two registers of sixteen word lanes.
constexpr std::size_t Q_LANES = 32;

struct q_sums {
    __m256i a0, a1, b0, b1;
};

// One step of the Q walk. masked: some lanes lie outside their codeword
// and take no data; hold: some have finished and keep their sum.
template <bool masked, bool hold>
ACCELERATED inline void q_step(q_sums& s, const std::uint8_t* covered, std::size_t t, std::uint8_t* stage) {
    const std::uint8_t* d = q_window(covered, q_window_start(t), Q_LANES, stage);
    __m256i d0 = load256(d);
    __m256i d1 = load256(d + 32);
    __m256i m0 = _mm256_setzero_si256();
    __m256i m1 = _mm256_setzero_si256();
    if (masked) {
        m0 = load256(Q_LANE_MASK.byte + 2 * t);
        m1 = load256(Q_LANE_MASK.byte + 2 * t + 32);
        d0 = _mm256_and_si256(d0, m0);
        d1 = _mm256_and_si256(d1, m1);
    }
    s.b0 = _mm256_xor_si256(s.b0, d0);
    s.b1 = _mm256_xor_si256(s.b1, d1);
    const __m256i n0 = mul2(_mm256_xor_si256(s.a0, d0));
    const __m256i n1 = mul2(_mm256_xor_si256(s.a1, d1));
    s.a0 = hold ? _mm256_blendv_epi8(s.a0, n0, m0) : n0;
    s.a1 = hold ? _mm256_blendv_epi8(s.a1, n1, m1) : n1;
}

}  // namespace

ACCELERATED std::uint32_t edc_accelerated(const std::uint8_t* data, std::size_t length) {
    if (length < 64)
        return edc_update_portable(0, data, length);
    __m128i x0 = load128(data);
    __m128i x1 = load128(data + 16);
    __m128i x2 = load128(data + 32);
    __m128i x3 = load128(data + 48);
    data += 64;
    length -= 64;
    const __m128i k512 = constants(FOLD_512);
    for (; length >= 64; data += 64, length -= 64) {
        x0 = _mm_xor_si128(fold(x0, k512), load128(data));
        x1 = _mm_xor_si128(fold(x1, k512), load128(data + 16));
        x2 = _mm_xor_si128(fold(x2, k512), load128(data + 32));
        x3 = _mm_xor_si128(fold(x3, k512), load128(data + 48));
    }
    const __m128i k128 = constants(FOLD_128);
    __m128i x = _mm_xor_si128(_mm_xor_si128(fold(x0, constants(FOLD_384)), fold(x1, constants(FOLD_256))),
                              _mm_xor_si128(fold(x2, k128), x3));
    for (; length >= 16; data += 16, length -= 16)
        x = _mm_xor_si128(fold(x, k128), load128(data));
    alignas(16) std::uint8_t rest[16];
    _mm_store_si128(reinterpret_cast<__m128i*>(rest), x);
    return edc_update_portable(edc_update_portable(0, rest, 16), data, length);
}

ACCELERATED void ecc_compute_p_accelerated(const std::uint8_t* covered, std::uint8_t* parity) {
    __m256i a0 = _mm256_setzero_si256(), a1 = a0, a2 = a0;
    __m256i b0 = a0, b1 = a0, b2 = a0;
    for (std::size_t row = 0; row < P_ROWS; ++row) {
        const std::uint8_t* r = covered + row * P_ROW_BYTES;
        const __m256i d0 = load256(r);
        const __m256i d1 = load256(r + P_COLUMNS_1);
        const __m256i d2 = load256(r + P_COLUMNS_2);
        a0 = mul2(_mm256_xor_si256(a0, d0));
        a1 = mul2(_mm256_xor_si256(a1, d1));
        a2 = mul2(_mm256_xor_si256(a2, d2));
        b0 = _mm256_xor_si256(b0, d0);
        b1 = _mm256_xor_si256(b1, d1);
        b2 = _mm256_xor_si256(b2, d2);
    }
    const __m256i p0 = div3(_mm256_xor_si256(mul2(a0), b0));
    const __m256i p1 = div3(_mm256_xor_si256(mul2(a1), b1));
    const __m256i p2 = div3(_mm256_xor_si256(mul2(a2), b2));
    store256(parity, p0);
    store256(parity + P_COLUMNS_1, p1);
    store256(parity + P_COLUMNS_2, p2);
    store256(parity + P_ROW_BYTES, _mm256_xor_si256(p0, b0));
    store256(parity + P_ROW_BYTES + P_COLUMNS_1, _mm256_xor_si256(p1, b1));
    store256(parity + P_ROW_BYTES + P_COLUMNS_2, _mm256_xor_si256(p2, b2));
}

ACCELERATED void ecc_compute_q_accelerated(const std::uint8_t* covered, std::uint8_t* parity) {
    alignas(32) std::uint8_t stage[2 * Q_LANES];
    q_sums s = {_mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256(), _mm256_setzero_si256()};
    std::size_t t = 0;
    for (; t < Q_ROWS - 1; ++t)  // lanes still starting
        q_step<true, false>(s, covered, t, stage);
    for (; t < Q_ROW_WORDS; ++t)  // every codeword lane inside its codeword
        q_step<false, false>(s, covered, t, stage);
    for (; t < Q_STEPS; ++t)  // lanes finishing
        q_step<true, true>(s, covered, t, stage);

    const __m256i p0_low = div3(_mm256_xor_si256(mul2(s.a0), s.b0));
    const __m256i p0_high = div3(_mm256_xor_si256(mul2(s.a1), s.b1));
    const __m256i p1_low = _mm256_xor_si256(p0_low, s.b0);
    const __m256i p1_high = _mm256_xor_si256(p0_high, s.b1);
    // Lane u holds codeword 25 - u; reversed, codeword j sits in lane j + 6.
    constexpr std::size_t first = 2 * (Q_LANES - Q_ROWS);
    constexpr std::size_t per_set = 2 * Q_SET.codewords;
    alignas(32) std::uint8_t out[2 * Q_LANES];
    store256(out, reverse_words(p0_high));
    store256(out + 32, reverse_words(p0_low));
    std::memcpy(parity, out + first, per_set);
    store256(out, reverse_words(p1_high));
    store256(out + 32, reverse_words(p1_low));
    std::memcpy(parity + per_set, out + first, per_set);
}

#endif
