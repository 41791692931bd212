// EDC, field tables and P/Q parity, checked against bit-by-bit arithmetic.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <vector>

#include "sector/codec_internal.h"
#include "sector/rspc_check.h"
#include "sector/sector.h"
#include "sector/variant_cases.h"
#include "support/raw_samples.h"

namespace {

using rspc_check::P_SHAPE;
using rspc_check::Q_SHAPE;

constexpr std::size_t COVERED = 12;  // P and Q cover from the header on
// 2064 bytes are 86 P codewords of 24 data bytes each.
constexpr std::size_t P_COVERED_SIZE = 2064;
// 2236 bytes are 52 Q codewords of 43 data bytes each. The area is 172 bytes longer than P's
// because Q also covers the P parity, which must therefore be in place before Q is computed.
constexpr std::size_t Q_COVERED_SIZE = 2236;

std::uint32_t edc_of(codec_variant variant, const std::uint8_t* data, std::size_t length)
{
    std::uint8_t out[4];
    edc_compute_on(variant, data, length, out);
    // The first three bytes promote to int without trouble, but the top one is widened to unsigned
    // before the shift so that a value of 0x80 or more does not land in an int's sign bit. Bytes
    // 01 01 91 90 give 0x90910101.
    return out[0] | out[1] << 8 | out[2] << 16 | static_cast<std::uint32_t>(out[3]) << 24;
}

using ArithmeticInEachVariant = OnEachVariant;
INSTANTIATE_TEST_SUITE_P(Variants, ArithmeticInEachVariant, ALL_CODEC_VARIANTS, variant_test_name);

struct TableEntry {
    const char* table;
    std::size_t index;
    std::uint32_t value;
};
// Doubling 128 gives 0x100, which is reduced by 0x11D to 0x1D; doubling 255 gives 0x1FE, reduced
// to 0xE3. The div3 entry for 3 is 1 because 3 times 1 is 3.
constexpr TableEntry table_entries[] = {
    {"edc", 0, 0},       {"edc", 1, 0x90910101}, {"edc", 128, 0xD8018001}, {"mul2", 128, 0x1D},
    {"mul2", 255, 0xE3}, {"div3", 0, 0},         {"div3", 1, 0xF4},        {"div3", 3, 1},
};

std::uint32_t table_value(const TableEntry& e)
{
    if (std::strcmp(e.table, "edc") == 0) return CODEC_TABLES.edc[e.index];
    if (std::strcmp(e.table, "mul2") == 0) return CODEC_TABLES.gf_mul2[e.index];
    // Every name other than "edc" and "mul2" ends up here, so an entry for a further table needs
    // its own branch above.
    return CODEC_TABLES.gf_div3[e.index];
}

TEST(CodecArithmetic, TablesHoldTheKnownEntries)
{
    for (const TableEntry& e : table_entries)
        EXPECT_EQ(table_value(e), e.value) << e.table << "[" << e.index << "]";
}

TEST(CodecArithmetic, EveryTableEntryMatchesItsDefinition)
{
    // The counter is wider than a byte because a byte would wrap to 0 before reaching 256.
    for (std::uint32_t i = 0; i < 256; ++i) {
        const auto x = static_cast<std::uint8_t>(i);
        EXPECT_EQ(CODEC_TABLES.edc[i], rspc_check::edc_bitwise(&x, 1)) << i;
        EXPECT_EQ(CODEC_TABLES.gf_mul2[i], rspc_check::gf_mul(x, 2)) << i;
        // The quotient is checked by multiplying it back by 3, which needs no separate division
        // routine.
        EXPECT_EQ(rspc_check::gf_mul(CODEC_TABLES.gf_div3[i], 3), x) << i;
    }
}

TEST_P(ArithmeticInEachVariant, EdcOfNothingAndOfZeroBytesIsZero)
{
    const std::vector<std::uint8_t> zeros(4096, 0);
    for (std::size_t length : {0, 1, 7, 2064, 4096}) {
        // The nonzero fill makes a variant that writes nothing fail, also for length 0.
        std::uint8_t out[4] = {0xAA, 0xAA, 0xAA, 0xAA};
        edc_compute_on(GetParam(), zeros.data(), length, out);
        EXPECT_EQ(out[0] | out[1] | out[2] | out[3], 0) << length;
    }
}

TEST_P(ArithmeticInEachVariant, EdcMatchesTheBitwiseCrcAndIsStoredLowByteFirst)
{
    const auto data = random_bytes(3000, 7);
    // The lengths lie on both sides of 4, 16 and 64, so a variant working in blocks is tried with
    // and without leftover bytes.
    for (std::size_t length : {1, 2, 3, 4, 5, 15, 16, 17, 63, 64, 65, 2063, 2064, 3000}) {
        EXPECT_EQ(edc_of(GetParam(), data.data(), length), rspc_check::edc_bitwise(data.data(), length)) << length;
    }
    std::uint8_t out[4];
    const std::uint8_t one = 1;
    edc_compute_on(GetParam(), &one, 1, out);
    const std::array<std::uint8_t, 4> expected = {0x01, 0x01, 0x91, 0x90};
    EXPECT_EQ(std::memcmp(out, expected.data(), 4), 0);
}

TEST_P(ArithmeticInEachVariant, ZeroCoveredAreaGivesZeroParity)
{
    const std::vector<std::uint8_t> zeros(Q_COVERED_SIZE, 0);
    // Two parity bytes for each codeword: 172 for P's 86 and 104 for Q's 52.
    std::vector<std::uint8_t> p(172, 0xAA);
    std::vector<std::uint8_t> q(104, 0xAA);
    ecc_compute_p_on(GetParam(), zeros.data(), p.data());
    ecc_compute_q_on(GetParam(), zeros.data(), q.data());
    EXPECT_EQ(p, std::vector<std::uint8_t>(172, 0));
    EXPECT_EQ(q, std::vector<std::uint8_t>(104, 0));
}

TEST_P(ArithmeticInEachVariant, ParityOfRandomDataMeetsBothChecksInEveryCodeword)
{
    for (std::uint32_t seed = 1; seed <= 20; ++seed) {
        auto sector = random_bytes(RAW_SECTOR_SIZE, seed);
        // P goes first because its output lies inside the area Q reads. In the other order Q would
        // match the random bytes that P then overwrites.
        ecc_compute_p_on(GetParam(), sector.data() + COVERED, sector.data() + SECTOR_P_PARITY);
        ecc_compute_q_on(GetParam(), sector.data() + COVERED, sector.data() + SECTOR_Q_PARITY);
        EXPECT_EQ(rspc_check::failing_codewords(sector.data(), P_SHAPE), 0u) << seed;
        EXPECT_EQ(rspc_check::failing_codewords(sector.data(), Q_SHAPE), 0u) << seed;
    }
}

struct CoverageCase {
    const char* set;
    const rspc_check::parity_shape& shape;
    std::size_t covered_size;
    void (*compute)(codec_variant, const std::uint8_t*, std::uint8_t*);
};
const CoverageCase coverage_cases[] = {
    {"P", P_SHAPE, P_COVERED_SIZE, ecc_compute_p_on},
    {"Q", Q_SHAPE, Q_COVERED_SIZE, ecc_compute_q_on},
};

// The word indices of a set visit every covered byte exactly once, and the
// codec agrees: changing one covered byte changes the parity of the one
// codeword that byte belongs to, and of no other.
TEST_P(ArithmeticInEachVariant, EachCoveredByteBelongsToExactlyOneCodeword)
{
    for (const CoverageCase& tc : coverage_cases) {
        const rspc_check::parity_shape& s = tc.shape;
        // The shape counts half of the codewords, 43 for P, so the index c runs to twice that.
        const std::size_t codewords = 2 * s.codewords;
        // With this product equal to the covered size, positions that are in range and never
        // repeat must reach every byte, so no owner stays at -1 for the loop below.
        ASSERT_EQ(codewords * s.data_bytes, tc.covered_size) << tc.set;
        std::vector<int> owner(tc.covered_size, -1);
        for (std::size_t c = 0; c < codewords; ++c)
            for (std::size_t k = 0; k < s.data_bytes; ++k) {
                const std::size_t pos = rspc_check::data_position(s, c, k);
                ASSERT_LT(pos, tc.covered_size) << tc.set;
                ASSERT_EQ(owner[pos], -1) << tc.set << " byte " << pos << " in two codewords";
                owner[pos] = static_cast<int>(c);
            }

        const std::size_t parity_size = 2 * codewords;
        auto covered = random_bytes(tc.covered_size, 99);
        std::vector<std::uint8_t> before(parity_size);
        std::vector<std::uint8_t> after(parity_size);
        tc.compute(GetParam(), covered.data(), before.data());
        for (std::size_t pos = 0; pos < tc.covered_size; ++pos) {
            covered[pos] ^= 0x5A;
            tc.compute(GetParam(), covered.data(), after.data());
            // Undoing the flip keeps each round one byte away from the data that gave the
            // reference parity.
            covered[pos] ^= 0x5A;
            const auto c = static_cast<std::size_t>(owner[pos]);
            for (std::size_t n = 0; n < parity_size; ++n) {
                // A codeword's two parity bytes lie one full set apart: P codeword 5 owns parity
                // bytes 5 and 91.
                const bool own = n == c || n == c + codewords;
                if (!own && after[n] != before[n]) {
                    ADD_FAILURE() << tc.set << ": byte " << pos << " changed parity byte " << n;
                    // Stopping at the first mismatch avoids thousands of repeated failures.
                    return;
                }
            }
            // A change in either of the two parity bytes is enough to pass.
            if (after[c] == before[c] && after[c + codewords] == before[c + codewords]) {
                ADD_FAILURE() << tc.set << ": byte " << pos << " left codeword " << c << " unchanged";
                return;
            }
        }
    }
}

}  // namespace
