// Reference EDC and RSPC parity: one table lookup per byte, nothing clever.
// The faster variants must give exactly these bytes.
#include "sector/codec_internal.h"
#include "sector/sector.h"

void edc_compute(const std::uint8_t* data, std::size_t length, std::uint8_t* out)
{
    std::uint32_t c = 0;
    for (std::size_t n = 0; n < length; ++n)
        c = (c >> 8) ^ CODEC_TABLES.edc[(c ^ data[n]) & 0xFF];
    put_le32(out, c);
}

// Both parity sets: Horner's rule gives a = sum d_k * alpha^(n-k) and
// b = sum d_k; then p0 = (alpha * a + b) / (alpha + 1) and p1 = p0 + b.
static void ecc_compute(const parity_set& set, const std::uint8_t* covered, std::uint8_t* parity)
{
    const std::size_t per_set = 2 * set.codewords;
    for (std::size_t lane = 0; lane < 2; ++lane) {
        for (std::size_t j = 0; j < set.codewords; ++j) {
            std::uint8_t a = 0;
            std::uint8_t b = 0;
            std::size_t word = (set.start_step * j) % set.words;
            for (std::size_t k = 0; k < set.data_bytes; ++k) {
                const std::uint8_t d = covered[2 * word + lane];
                a = CODEC_TABLES.gf_mul2[a ^ d];
                b ^= d;
                word += set.data_step;
                if (word >= set.words) word -= set.words;
            }
            const std::uint8_t t = CODEC_TABLES.gf_div3[CODEC_TABLES.gf_mul2[a] ^ b];
            const std::size_t c = 2 * j + lane;
            parity[c] = t;
            parity[c + per_set] = t ^ b;
        }
    }
}

void ecc_compute_p(const std::uint8_t* covered, std::uint8_t* parity)
{
    ecc_compute(P_SET, covered, parity);
}

void ecc_compute_q(const std::uint8_t* covered, std::uint8_t* parity)
{
    ecc_compute(Q_SET, covered, parity);
}
