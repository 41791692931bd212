// The CD-ROM XA Mode 2 forms: known sectors, what a move changes, what a
// patch rebuilds, and the 2336-byte layout.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <random>
#include <vector>

#include "sector/rspc_check.h"
#include "sector/sector.h"
#include "sector/variant_cases.h"

namespace {

using sector_bytes = std::vector<std::uint8_t>;

constexpr std::array<std::uint8_t, 12> SYNC = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// A raw Mode 2 sector of random bytes with the sync, mode byte and
// subheader (both copies) given: encoding it gives a fresh sector.
sector_bytes mode2_sector(std::uint32_t seed, std::array<std::uint8_t, 4> sub)
{
    std::mt19937 gen(seed);
    sector_bytes s(RAW_SECTOR_SIZE);
    for (auto& b : s)
        b = static_cast<std::uint8_t>(gen());
    std::copy(SYNC.begin(), SYNC.end(), s.begin());
    s[SECTOR_MODE] = MODE2;
    for (std::size_t copy = 0; copy < 2; ++copy)
        std::copy(sub.begin(), sub.end(), s.begin() + static_cast<std::ptrdiff_t>(MODE2_SUBHEADER + 4 * copy));
    return s;
}

// The checks, from the forms' definitions with the tests' own arithmetic:
// Form 1 parity with the header counted as zero, EDC from the subheader on.
bool valid_form1(const sector_bytes& s)
{
    sector_bytes zeroed = s;
    std::fill(zeroed.begin() + 12, zeroed.begin() + 16, 0);
    return rspc_check::edc_bitwise(s.data() + 16, 2076 - 16) == 0 &&
           rspc_check::failing_codewords(zeroed.data(), rspc_check::P_SHAPE) == 0 &&
           rspc_check::failing_codewords(zeroed.data(), rspc_check::Q_SHAPE) == 0;
}

bool valid_form2_edc(const sector_bytes& s)
{
    return rspc_check::edc_bitwise(s.data() + 16, RAW_SECTOR_SIZE - 16) == 0;
}

sector_bytes header_for(std::int32_t lba)
{
    sector_bytes h(4);
    write_header(h.data(), lba, MODE2);
    return h;
}

sector_bytes bytes_at(const sector_bytes& s, std::size_t offset, std::size_t count)
{
    return {s.begin() + static_cast<std::ptrdiff_t>(offset), s.begin() + static_cast<std::ptrdiff_t>(offset + count)};
}

// Offsets at which a and b differ.
std::vector<std::size_t> differences(const sector_bytes& a, const sector_bytes& b)
{
    std::vector<std::size_t> at;
    for (std::size_t n = 0; n < a.size(); ++n)
        if (a[n] != b[n]) at.push_back(n);
    return at;
}

using Mode2InEachVariant = OnEachVariant;
INSTANTIATE_TEST_SUITE_P(Variants, Mode2InEachVariant, ALL_CODEC_VARIANTS, variant_test_name);

// Known sectors: the user data, the subheader and the LBA, then bytes the
// tests' own Python encoder (tests/fixtures/xa.py) gives at some offsets.
struct KnownSector {
    const char* what;
    std::int32_t lba;
    std::array<std::uint8_t, 4> subheader;
    std::size_t user_bytes;  // of the pattern 0, 1, ..., 255, 0, ...; zeros after them
    std::vector<std::pair<std::size_t, sector_bytes>> runs;
};
const KnownSector known_sectors[] = {
    {"zero Form 1 data sector",
     16,
     {0x00, 0x00, 0x08, 0x00},
     0,
     {{12, {0x00, 0x02, 0x16, 0x02}}, {2072, {0x0B, 0x88, 0x81, 0x94}}, {2076, {0, 0, 0, 0}}, {2248, {0, 0, 0, 0}}}},
    {"Form 1 last sector at 99:59:74",
     449849,
     {0x01, 0x02, 0x89, 0x03},
     2048,
     {{12, {0x99, 0x59, 0x74, 0x02}},
      {2072, {0xB8, 0x19, 0x81, 0x19}},
      {2076, {0x59, 0xFF, 0x7F, 0xD9}},
      {2248, {0x13, 0xFD, 0x68, 0xAA}},
      {2348, {0x0C, 0xBB, 0xD3, 0x87}}}},
    {"zero Form 2 sector", 0, {0x00, 0x00, 0x20, 0x00}, 0, {{2348, {0x3F, 0x13, 0xB0, 0xBE}}}},
    {"Form 2 audio sector", 150, {0x01, 0x01, 0x64, 0x00}, 2304, {{2348, {0xC4, 0x66, 0x36, 0x31}}}},
};

TEST_P(Mode2InEachVariant, FreshSectorsGetTheKnownBytes)
{
    for (const KnownSector& k : known_sectors) {
        sector_bytes s = mode2_sector(7, k.subheader);
        for (std::size_t n = MODE2_USER_DATA; n < RAW_SECTOR_SIZE; ++n)
            s[n] = n - MODE2_USER_DATA < k.user_bytes ? static_cast<std::uint8_t>(n - MODE2_USER_DATA) : 0;
        const bool form2 = (k.subheader[2] & SUBMODE_FORM2) != 0;
        if (form2) s[FORM2_EDC] = 1;  // an EDC to make fresh
        encode_sector_on(GetParam(), s.data(), k.lba, sector_layout::raw_mode2_2352, false);
        for (const auto& [offset, bytes] : k.runs)
            EXPECT_EQ(bytes_at(s, offset, bytes.size()), bytes) << k.what << " offset " << offset;
        EXPECT_EQ(bytes_at(s, 0, 12), sector_bytes(SYNC.begin(), SYNC.end())) << k.what;
        EXPECT_TRUE(form2 ? valid_form2_edc(s) : valid_form1(s)) << k.what;
    }
}

TEST_P(Mode2InEachVariant, Form2WithoutEdcKeepsNone)
{
    sector_bytes s = mode2_sector(8, {0x01, 0x01, 0x64, 0x00});
    std::fill(s.begin() + FORM2_EDC, s.end(), 0);
    const sector_bytes before = s;
    encode_sector_on(GetParam(), s.data(), 300, sector_layout::raw_mode2_2352, false);
    EXPECT_EQ(bytes_at(s, 12, 4), header_for(300));
    EXPECT_EQ(bytes_at(s, 16, RAW_SECTOR_SIZE - 16), bytes_at(before, 16, RAW_SECTOR_SIZE - 16));
}

// A valid sector encoded as moved to another address changes only its
// three address bytes, also where its EDC was bad: neither form's checks
// cover the header.
TEST_P(Mode2InEachVariant, MovingChangesOnlyTheAddress)
{
    struct Case {
        const char* what;
        std::array<std::uint8_t, 4> subheader;
        bool zero_edc;
        bool bad_edc;
    };
    const Case cases[] = {
        {"Form 1", {0x00, 0x00, 0x08, 0x00}, false, false},
        {"Form 1 with a bad EDC", {0x00, 0x00, 0x89, 0x00}, false, true},
        {"Form 2 with EDC", {0x01, 0x00, 0x62, 0x00}, false, false},
        {"Form 2 without EDC", {0x01, 0x01, 0x64, 0x00}, true, false},
    };
    for (const Case& c : cases) {
        sector_bytes placed = mode2_sector(9, c.subheader);
        if (c.zero_edc) std::fill(placed.begin() + FORM2_EDC, placed.end(), 0);
        encode_sector_on(GetParam(), placed.data(), 1000, sector_layout::raw_mode2_2352, false);
        if (c.bad_edc) placed[FORM1_EDC + 1] ^= 0x10;
        for (std::int32_t to : {1001, 5000, 449849}) {
            sector_bytes moved = placed;
            encode_sector_on(GetParam(), moved.data(), to, sector_layout::raw_mode2_2352, true);
            EXPECT_EQ(bytes_at(moved, 12, 4), header_for(to)) << c.what;
            for (std::size_t at : differences(placed, moved))
                EXPECT_TRUE(at >= 12 && at < 15) << c.what << " changed byte " << at << " moving to " << to;
        }
        sector_bytes same = placed;
        encode_sector_on(GetParam(), same.data(), 1000, sector_layout::raw_mode2_2352, true);
        EXPECT_EQ(same, placed) << c.what;
    }
}

// A patched sector is encoded as Form 1 at its LBA with its subheader.
TEST_P(Mode2InEachVariant, PatchedSectorsBecomeValidForm1KeepingTheirSubheader)
{
    sector_bytes s = mode2_sector(10, {0x00, 0x00, 0x89, 0x00});
    encode_sector_on(GetParam(), s.data(), 22, sector_layout::raw_mode2_2352, false);
    s[MODE2_USER_DATA + 100] ^= 0xFF;  // the change of a record
    const sector_bytes changed = s;
    encode_patched_sector_on(GetParam(), s.data(), 23, sector_layout::raw_mode2_2352);
    EXPECT_TRUE(valid_form1(s));
    EXPECT_EQ(bytes_at(s, 12, 4), header_for(23));
    EXPECT_EQ(bytes_at(s, 0, 12), bytes_at(changed, 0, 12));
    EXPECT_EQ(bytes_at(s, 16, 2072 - 16), bytes_at(changed, 16, 2072 - 16));
}

// In a Mode 2 image a Mode 1 sector is rebuilt as in a Mode 1 image, and
// audio or anything else without sync and mode 2 is left alone.
TEST_P(Mode2InEachVariant, OtherSectorsOfAMode2Image)
{
    sector_bytes mode1(RAW_SECTOR_SIZE, 0x5A);
    std::copy(SYNC.begin(), SYNC.end(), mode1.begin());
    mode1[SECTOR_MODE] = MODE1;
    std::fill(mode1.begin() + SECTOR_INTERMEDIATE, mode1.begin() + SECTOR_P_PARITY, 0);
    sector_bytes as_in_mode1 = mode1;
    encode_sector_on(GetParam(), as_in_mode1.data(), 77, sector_layout::raw_mode1_2352, true);
    for (bool patched : {false, true}) {
        sector_bytes s = mode1;
        if (patched)
            encode_patched_sector_on(GetParam(), s.data(), 77, sector_layout::raw_mode2_2352);
        else
            encode_sector_on(GetParam(), s.data(), 77, sector_layout::raw_mode2_2352, true);
        EXPECT_EQ(s, as_in_mode1) << "patched " << patched;
    }

    sector_bytes audio = mode2_sector(11, {0, 0, 0x08, 0});
    audio[11] = 0xFF;  // no sync
    for (bool patched : {false, true}) {
        sector_bytes s = audio;
        if (patched)
            encode_patched_sector_on(GetParam(), s.data(), 78, sector_layout::raw_mode2_2352);
        else
            encode_sector_on(GetParam(), s.data(), 78, sector_layout::raw_mode2_2352, true);
        EXPECT_EQ(s, audio) << "patched " << patched;
    }
}

// A 2336-byte sector is a raw one from byte 16 on: the same checks, no
// address to move.
TEST_P(Mode2InEachVariant, Sectors2336AreRawSectorsWithoutSyncAndHeader)
{
    for (std::array<std::uint8_t, 4> sub : {std::array<std::uint8_t, 4>{0, 0, 0x08, 0}, {1, 0, 0x62, 0}}) {
        sector_bytes raw = mode2_sector(12, sub);
        const sector_bytes short_sector = bytes_at(raw, MODE2_2336_START, MODE2_2336_SIZE);
        encode_sector_on(GetParam(), raw.data(), 40, sector_layout::raw_mode2_2352, false);

        sector_bytes fresh = short_sector;
        encode_sector_on(GetParam(), fresh.data(), 40, sector_layout::mode2_2336, false);
        EXPECT_EQ(fresh, bytes_at(raw, MODE2_2336_START, MODE2_2336_SIZE));

        sector_bytes moved = fresh;
        encode_sector_on(GetParam(), moved.data(), 41, sector_layout::mode2_2336, true);
        EXPECT_EQ(moved, fresh);
    }
    sector_bytes patched = bytes_at(mode2_sector(13, {0, 0, 0x89, 0}), MODE2_2336_START, MODE2_2336_SIZE);
    encode_patched_sector_on(GetParam(), patched.data(), 50, sector_layout::mode2_2336);
    sector_bytes whole(MODE2_2336_START, 0);
    whole.insert(whole.end(), patched.begin(), patched.end());
    EXPECT_TRUE(valid_form1(whole));
    EXPECT_EQ(bytes_at(patched, 2, 1), sector_bytes{0x89});
}

TEST(Mode2Sector, TellsModeAndForm)
{
    sector_bytes s = mode2_sector(14, {0, 0, 0x08, 0});
    EXPECT_TRUE(is_mode2_sector(s.data()));
    EXPECT_FALSE(is_mode1_sector(s.data()));
    EXPECT_FALSE(is_form2(s.data() + MODE2_SUBHEADER));
    s[MODE2_SUBHEADER + 2] = 0x28;
    EXPECT_TRUE(is_form2(s.data() + MODE2_SUBHEADER));
    s[SECTOR_MODE] = 1;
    EXPECT_FALSE(is_mode2_sector(s.data()));
    s[SECTOR_MODE] = 2;
    s[0] = 1;
    EXPECT_FALSE(is_mode2_sector(s.data()));
}

}  // namespace
