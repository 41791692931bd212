// The Mode 1 sector encoder: header, known sectors, the Mode 1 test and
// what check_first leaves alone.
#include <gtest/gtest.h>
#ifndef _WIN32
#include <sys/mman.h>
#include <unistd.h>
#endif

#include <array>
#include <cstdlib>
#include <random>
#include <vector>

#include "sector/rspc_check.h"
#include "sector/sector.h"
#include "sector/variant_cases.h"

namespace {

using sector_bytes = std::vector<std::uint8_t>;

// Spelled out here instead of calling write_sync, so the sectors built from it do not depend on
// the encoder's own sync pattern.
constexpr std::array<std::uint8_t, 12> SYNC = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Random bytes everywhere, then the three things the Mode 1 test looks at:
// a sector with a stale address, EDC and parity.
sector_bytes stale_mode1_sector(std::uint32_t seed)
{
    std::mt19937 gen(seed);
    sector_bytes s(RAW_SECTOR_SIZE);
    for (auto& b : s)
        b = static_cast<std::uint8_t>(gen());
    std::copy(SYNC.begin(), SYNC.end(), s.begin());
    s[SECTOR_MODE] = 1;
    // Clears the eight bytes 2068 to 2075; a single nonzero one among them makes the Mode 1 test
    // fail.
    std::fill(s.begin() + SECTOR_INTERMEDIATE, s.begin() + SECTOR_P_PARITY, 0);
    return s;
}

// Judges a sector with the rspc_check routines and not with the codec under test: the EDC must
// hold and no P or Q codeword may fail. It does not compare the address with an expected one, so
// tests that care about the LBA check the header themselves.
bool valid_mode1(const sector_bytes& s)
{
    return rspc_check::edc_holds(s.data()) && rspc_check::failing_codewords(s.data(), rspc_check::P_SHAPE) == 0 &&
           rspc_check::failing_codewords(s.data(), rspc_check::Q_SHAPE) == 0;
}

// True when every byte that differs lies in one of the [from, to) ranges.
bool differs_only_in(const sector_bytes& a, const sector_bytes& b,
                     std::initializer_list<std::pair<std::size_t, std::size_t>> ranges)
{
    // Both sectors must have the same size, as b is read at each index of a. Ranges are half open,
    // so {12, 15} allows bytes 12 to 14 but not the mode byte at 15. Identical sectors also give
    // true, so callers need another check to show that something was rebuilt.
    for (std::size_t n = 0; n < a.size(); ++n) {
        if (a[n] == b[n]) continue;
        bool allowed = false;
        for (auto [from, to] : ranges)
            allowed = allowed || (n >= from && n < to);
        if (!allowed) return false;
    }
    return true;
}

struct HeaderCase {
    std::int32_t lba;
    std::array<std::uint8_t, 4> header;
};
// The address is LBA + 150 split into minutes, seconds and 75 frames, in BCD. LBA 16 gives 166, or
// 2 seconds and 16 frames. LBA 1000000 gives minute 222, second 15, frame 25; the minute is 22 *
// 16 + 2 = 0x162, kept as 0x62. In the last case adding 150 goes past the signed 32-bit range, so
// the sum needs a wider or unsigned type.
constexpr HeaderCase header_cases[] = {
    {0, {0x00, 0x02, 0x00, 0x01}},
    {16, {0x00, 0x02, 0x16, 0x01}},
    {4349, {0x00, 0x59, 0x74, 0x01}},
    {4350, {0x01, 0x00, 0x00, 0x01}},
    {449849, {0x99, 0x59, 0x74, 0x01}},
    // Past 99:59:74 the minute keeps the low 8 bits of the same formula.
    {449850, {0xA0, 0x00, 0x00, 0x01}},
    {1000000, {0x62, 0x15, 0x25, 0x01}},
    {2147483647, {0x98, 0x37, 0x22, 0x01}},
};

TEST(SectorHeader, HoldsTheBcdAddressAndMode)
{
    for (const HeaderCase& tc : header_cases) {
        // The filler differs from the expected bytes, so a byte that write_header fails to set
        // shows up even where zero is expected.
        std::array<std::uint8_t, 4> header = {0xEE, 0xEE, 0xEE, 0xEE};
        write_header(header.data(), tc.lba, 1);
        EXPECT_EQ(header, tc.header) << "lba " << tc.lba;
    }
    std::array<std::uint8_t, 4> header{};
    write_header(header.data(), 0, 2);
    EXPECT_EQ(header[3], 2);
}

using EncodeInEachVariant = OnEachVariant;
INSTANTIATE_TEST_SUITE_P(Variants, EncodeInEachVariant, ALL_CODEC_VARIANTS, variant_test_name);

struct ByteRun {
    std::int32_t lba;
    std::size_t offset;
    std::vector<std::uint8_t> bytes;
};
// With zero user data, the first P parity bytes depend on the header alone. From LBA 0 to LBA 16
// the third header byte goes from 0x00 to 0x16, and the third byte at 2076 goes from 0x00 to 0xEF
// while its neighbours stay the same.
const ByteRun zero_sector_runs[] = {
    {0, 0, {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00, 0x00, 0x02, 0x00, 0x01}},
    {0, 2064, {0xC5, 0x13, 0x68, 0x2B}},
    {0, 2068, {0, 0, 0, 0, 0, 0, 0, 0}},
    {0, 2076, {0x00, 0xF7, 0x00, 0xF5}},
    {0, 2248, {0x00, 0x41, 0x00, 0x00}},
    {0, 2348, {0x00, 0xC1, 0x00, 0x12}},
    {16, 12, {0x00, 0x02, 0x16, 0x01}},
    {16, 2064, {0xBC, 0x17, 0x00, 0x5F}},
    {16, 2076, {0x00, 0xF7, 0xEF, 0xF5}},
};

TEST_P(EncodeInEachVariant, ZeroSectorGetsTheKnownBytes)
{
    for (const ByteRun& run : zero_sector_runs) {
        sector_bytes s(RAW_SECTOR_SIZE, 0);
        // An all-zero sector has no sync and no mode 1, so check_first must be false here or the
        // encoder would leave it as it is.
        encode_sector_on(GetParam(), s.data(), run.lba, sector_layout::raw_mode1_2352, false);
        const auto from = s.begin() + static_cast<std::ptrdiff_t>(run.offset);
        const sector_bytes got(from, from + static_cast<std::ptrdiff_t>(run.bytes.size()));
        EXPECT_EQ(got, run.bytes) << "lba " << run.lba << " offset " << run.offset;
        EXPECT_TRUE(valid_mode1(s)) << "lba " << run.lba;
    }
}

TEST_P(EncodeInEachVariant, StaleMode1SectorIsRebuiltOnlyOutsideItsUserData)
{
    for (std::int32_t lba : {0, 16, 4350, 449849}) {
        const sector_bytes before = stale_mode1_sector(static_cast<std::uint32_t>(lba) + 1);
        for (bool check_first : {true, false}) {
            sector_bytes s = before;
            encode_sector_on(GetParam(), s.data(), lba, sector_layout::raw_mode1_2352, check_first);
            // The allowed ranges are the address, the EDC and the parity. The sync, mode byte,
            // user data and intermediate bytes were already right and must come through unchanged.
            EXPECT_TRUE(differs_only_in(before, s, {{12, 15}, {2064, 2068}, {2076, 2352}}))
                << "lba " << lba << " check_first " << check_first;
            sector_bytes expected_header(4);
            write_header(expected_header.data(), lba, 1);
            EXPECT_EQ(sector_bytes(s.begin() + 12, s.begin() + 16), expected_header) << lba;
            EXPECT_TRUE(valid_mode1(s)) << "lba " << lba << " check_first " << check_first;
        }
    }
}

struct Damage {
    const char* what;
    std::size_t offset;
    std::uint8_t value;
};
// Each entry breaks one byte that the Mode 1 test looks at, taking the first, a middle and the
// last byte of the sync and intermediate fields. A value must differ from what stale_mode1_sector
// puts there, or the sector would still pass.
constexpr Damage damages[] = {
    {"first sync byte", 0, 0x01},
    {"a middle sync byte", 6, 0xFE},
    {"last sync byte", 11, 0xFF},
    {"mode 0", 15, 0},
    {"mode 2", 15, 2},
    {"first intermediate byte", 2068, 0x01},
    {"a middle intermediate byte", 2071, 0xFF},
    {"last intermediate byte", 2075, 0x80},
};

TEST_P(EncodeInEachVariant, CheckFirstLeavesNonMode1SectorsByteForByte)
{
    for (const Damage& d : damages) {
        sector_bytes before = stale_mode1_sector(42);
        before[d.offset] = d.value;
        // Confirms that the damage really makes the sector fail the test, which is the reason it
        // must stay unchanged below.
        EXPECT_FALSE(is_mode1_sector(before.data())) << d.what;
        sector_bytes s = before;
        encode_sector_on(GetParam(), s.data(), 100, sector_layout::raw_mode1_2352, true);
        EXPECT_EQ(s, before) << d.what;
    }
}

TEST_P(EncodeInEachVariant, WithoutCheckFirstNonMode1SectorsAreRebuiltInFull)
{
    for (const Damage& d : damages) {
        sector_bytes before = stale_mode1_sector(43);
        before[d.offset] = d.value;
        sector_bytes s = before;
        encode_sector_on(GetParam(), s.data(), 100, sector_layout::raw_mode1_2352, false);
        EXPECT_TRUE(is_mode1_sector(s.data())) << d.what;
        // Wider ranges than for a sector that passes the test, as sync, mode and intermediate
        // bytes may now be repaired too. User data, bytes 16 to 2063, must still be kept.
        EXPECT_TRUE(differs_only_in(before, s, {{0, 16}, {2064, 2352}})) << d.what;
        EXPECT_TRUE(valid_mode1(s)) << d.what;
    }
}

TEST_P(EncodeInEachVariant, ReencodingChangesOnlyAddressEdcAndParity)
{
    sector_bytes once = stale_mode1_sector(5);
    encode_sector_on(GetParam(), once.data(), 200, sector_layout::raw_mode1_2352, true);
    sector_bytes twice = once;
    encode_sector_on(GetParam(), twice.data(), 200, sector_layout::raw_mode1_2352, true);
    EXPECT_EQ(twice, once);

    // Moves the finished sector on by one address. EXPECT_NE is needed because differs_only_in
    // would also accept a sector that had not changed at all.
    sector_bytes moved = once;
    encode_sector_on(GetParam(), moved.data(), 201, sector_layout::raw_mode1_2352, true);
    EXPECT_NE(moved, once);
    EXPECT_TRUE(differs_only_in(once, moved, {{12, 15}, {2064, 2068}, {2076, 2352}}));
    EXPECT_TRUE(valid_mode1(moved));
}

// The encoder code is the same everywhere; the page that faults comes from
// mmap, so the check runs on POSIX systems.
#ifndef _WIN32
// A 2048-byte sector is neither read nor written: the encoder gets a page
// that faults on any access, in a child process that must exit normally.
// Under qemu-user the binary cannot be executed again, so there the runner
// asks for forking (GTEST_DEATH_TEST_STYLE=fast).
TEST(EncodeSectorDeathTest, Mode0SectorIsNeitherReadNorWritten)
{
    if (std::getenv("GTEST_DEATH_TEST_STYLE") == nullptr) GTEST_FLAG_SET(death_test_style, "threadsafe");
    // A fault ends the child by a signal, which does not count as exit code 0. Code 2 tells a
    // failed mmap from an encoder that touched the page. The closing exit is required, since a
    // death test whose statement simply finishes is a failure.
    EXPECT_EXIT(
        {
            const auto page = static_cast<std::size_t>(sysconf(_SC_PAGESIZE));
            void* p = mmap(nullptr, page, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
            if (p == MAP_FAILED) std::exit(2);
            for (bool check_first : {true, false})
                encode_sector(static_cast<std::uint8_t*>(p), 16, sector_layout::user_data_2048, check_first);
            std::exit(0);
        },
        ::testing::ExitedWithCode(0), "");
}
#endif

}  // namespace
