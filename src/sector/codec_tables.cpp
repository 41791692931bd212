// Lookup tables of the EDC and of GF(2^8) arithmetic, built on first use.
#include "sector/codec_internal.h"
#include "sector/sector.h"

std::uint32_t edc_table[256];
std::uint8_t gf_mul2_table[256];
std::uint8_t gf_div3_table[256];
bool codec_tables_ready = false;

void init_codec_tables() {
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t a = i;
        for (int bit = 0; bit < 8; ++bit)
            a = (a & 1) ? (a >> 1) ^ EDC_POLYNOMIAL : a >> 1;
        edc_table[i] = a;

        std::uint32_t m = i << 1;
        if (i & 0x80)
            m ^= GF_POLYNOMIAL;
        gf_mul2_table[i] = static_cast<std::uint8_t>(m);
        // m ^ i is 3 * i; multiplying by 3 is one to one, so each entry is
        // written exactly once over the loop.
        gf_div3_table[m ^ i] = static_cast<std::uint8_t>(i);
    }
}
