// Every codec variant against the reference routines, byte for byte, on
// random data (fixed seeds, so a failure repeats).
#include <gtest/gtest.h>

#include <random>
#include <vector>

#include "sector/variant_cases.h"

namespace {

using bytes = std::vector<std::uint8_t>;

// Takes one draw from the generator for each byte and keeps its low 8 bits. The generator moves
// on, so adding or removing a call shifts the later values of the same test.
bytes random_bytes(std::mt19937& gen, std::size_t size)
{
    bytes b(size);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(gen());
    return b;
}

// Half of them pass the Mode 1 test, with a stale address, EDC and parity;
// the rest are random, and most fail it.
bytes random_sector(std::mt19937& gen)
{
    bytes s = random_bytes(gen, RAW_SECTOR_SIZE);
    // With check_first set, a sector that fails the Mode 1 test is left untouched, so without this
    // half nearly every such comparison would be between two unchanged copies.
    if (gen() % 2) {
        write_sync(s.data());
        s[SECTOR_MODE] = 1;
        std::fill(s.begin() + SECTOR_INTERMEDIATE, s.begin() + SECTOR_P_PARITY, 0);
    }
    return s;
}

// Mixes addresses 0 to 99, those that fit two BCD minute digits (up to 449849, which is 99:59:74),
// those from 449850 to 1449849, and the whole non-negative range. The mask in the last case clears
// the sign bit, so no LBA is negative.
std::int32_t random_lba(std::mt19937& gen)
{
    switch (gen() % 4) {
    case 0:
        return static_cast<std::int32_t>(gen() % 100);
    case 1:
        return static_cast<std::int32_t>(gen() % 449850);
    case 2:
        return static_cast<std::int32_t>(449850 + gen() % 1000000);
    default:
        return static_cast<std::int32_t>(gen() & 0x7FFFFFFF);
    }
}

using VariantMatchesReference = OnEachVariant;
INSTANTIATE_TEST_SUITE_P(Variants, VariantMatchesReference, ALL_CODEC_VARIANTS, variant_test_name);

TEST_P(VariantMatchesReference, EdcOfEveryLengthAndAlignment)
{
    std::mt19937 gen(1);
    const bytes data = random_bytes(gen, 5000);
    std::vector<std::size_t> lengths;
    for (std::size_t n = 0; n <= 300; ++n)
        lengths.push_back(n);
    for (int n = 0; n < 200; ++n)
        lengths.push_back(gen() % 4900);
    // In a raw Mode 1 sector the EDC covers bytes 0 to 2063, so this is the length used for whole
    // sectors.
    lengths.push_back(2064);
    for (std::size_t length : lengths) {
        // The + 1 lets a run finish exactly at the end of the data: length 300 gives starts 0 to
        // 4700, and 4700 + 300 is 5000. Lengths stay below 4900, so the modulus is never zero.
        const std::size_t start = gen() % (data.size() - length + 1);
        std::uint8_t want[4];
        std::uint8_t got[4];
        edc_compute(data.data() + start, length, want);
        edc_compute_on(GetParam(), data.data() + start, length, got);
        ASSERT_EQ(bytes(got, got + 4), bytes(want, want + 4)) << "length " << length << " at " << start;
    }
}

TEST_P(VariantMatchesReference, ParityOfRandomCoveredAreas)
{
    std::mt19937 gen(2);
    for (int n = 0; n < 500; ++n) {
        // Sparse areas too, where a lane or word mix-up is easier to miss.
        bytes covered = random_bytes(gen, 2236);
        if (n % 3 == 0)
            for (auto& b : covered)
                b = (gen() % 16 == 0) ? b : 0;
        bytes want_p(172), got_p(172), want_q(104), got_q(104);
        ecc_compute_p(covered.data(), want_p.data());
        ecc_compute_p_on(GetParam(), covered.data(), got_p.data());
        ecc_compute_q(covered.data(), want_q.data());
        ecc_compute_q_on(GetParam(), covered.data(), got_q.data());
        ASSERT_EQ(got_p, want_p) << "area " << n;
        ASSERT_EQ(got_q, want_q) << "area " << n;
    }
}

// Each data byte alone, so that a wrong lane, row or step shows exactly.
TEST_P(VariantMatchesReference, ParityOfSingleBytes)
{
    for (std::size_t pos = 0; pos < 2236; ++pos) {
        bytes covered(2236, 0);
        // The high bit keeps the byte nonzero at each position, since a zero byte would leave the
        // parity zero and show nothing. Only the low 8 bits survive: position 300 is 0x12C and
        // gives 0xAC.
        covered[pos] = static_cast<std::uint8_t>(0x80 | pos);
        bytes want_p(172), got_p(172), want_q(104), got_q(104);
        // P covers the first 2064 bytes, 86 columns of 24, and gives 172 bytes. Q covers those as
        // well: 2064 + 172 is 2236. The last 172 positions therefore matter to Q alone.
        if (pos < 2064) {
            ecc_compute_p(covered.data(), want_p.data());
            ecc_compute_p_on(GetParam(), covered.data(), got_p.data());
            ASSERT_EQ(got_p, want_p) << "P, byte " << pos;
        }
        ecc_compute_q(covered.data(), want_q.data());
        ecc_compute_q_on(GetParam(), covered.data(), got_q.data());
        ASSERT_EQ(got_q, want_q) << "Q, byte " << pos;
    }
}

TEST_P(VariantMatchesReference, WholeSectorsAtRandomAddresses)
{
    std::mt19937 gen(3);
    for (int n = 0; n < 2000; ++n) {
        const bytes original = random_sector(gen);
        const std::int32_t lba = random_lba(gen);
        // Encoding works in place, so each setting starts both routines from fresh copies of the
        // same sector.
        for (bool check_first : {true, false}) {
            bytes want = original;
            bytes got = original;
            encode_sector_on(codec_variant::reference, want.data(), lba, sector_layout::raw_mode1_2352, check_first);
            encode_sector_on(GetParam(), got.data(), lba, sector_layout::raw_mode1_2352, check_first);
            ASSERT_EQ(got, want) << "sector " << n << " lba " << lba << " check_first " << check_first;
        }
    }
}

TEST(CodecVariants, EncodeSectorTakesTheFastestAvailableVariant)
{
    EXPECT_TRUE(codec_variant_available(codec_variant::reference));
    EXPECT_TRUE(codec_variant_available(codec_variant::portable));
    // The choice must agree with what is reported as available, and the reference variant is never
    // the expected answer.
    const codec_variant fastest = fastest_codec_variant();
    EXPECT_EQ(fastest, codec_variant_available(codec_variant::accelerated) ? codec_variant::accelerated
                                                                           : codec_variant::portable);
    std::mt19937 gen(4);
    for (int n = 0; n < 200; ++n) {
        const bytes original = random_sector(gen);
        const std::int32_t lba = random_lba(gen);
        bytes want = original;
        bytes got = original;
        encode_sector_on(codec_variant::reference, want.data(), lba, sector_layout::raw_mode1_2352, false);
        encode_sector(got.data(), lba, sector_layout::raw_mode1_2352, false);
        ASSERT_EQ(got, want) << "sector " << n;
    }
}

}  // namespace
