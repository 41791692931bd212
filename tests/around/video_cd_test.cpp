// The addresses of a Video CD's tables: BCD minute:second:frame in, the
// moves' rule applied, BCD out; every other byte as it was.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <vector>

#include "around/video_cd.h"

namespace {

// README.TXT of 3 sectors at LSN 225 grown by 25: the MPEG tracks after it move.
const extent_moves grown = {{{2, 904}, 225, 3 * 2048, 3, 25}, 28 * 2048};

const address_move by_the_moves = [](std::uint32_t lsn) { return grown.block(lsn); };

TEST(VideoCdAddresses, MsfAndSectorsBothWays)
{
    struct Case {
        std::array<std::uint8_t, 3> msf;
        std::optional<std::uint32_t> lsn;
    };
    const Case cases[] = {
        {{0x00, 0x02, 0x00}, 0},      {{0x00, 0x08, 0x00}, 450}, {{0x00, 0x12, 0x73}, 823},
        {{0x99, 0x59, 0x74}, 449849}, {{0x00, 0x01, 0x74}, {}},  {{0x00, 0x00, 0x00}, {}},
        {{0x00, 0x0A, 0x00}, {}},     {{0x00, 0x60, 0x00}, {}},  {{0x00, 0x02, 0x75}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << std::hex << int{c.msf[0]} << ":" << int{c.msf[1]} << ":" << int{c.msf[2]});
        EXPECT_EQ(lsn_of_msf(c.msf.data()), c.lsn);
        if (!c.lsn) continue;
        std::array<std::uint8_t, 3> back{};
        ASSERT_TRUE(write_msf(*c.lsn, back.data()));
        EXPECT_EQ(back, c.msf);
    }
    std::array<std::uint8_t, 3> past{};
    EXPECT_FALSE(write_msf(449850, past.data()));
}

// A table of the given kind: its bytes, a count at 10 where it has one.
std::vector<std::uint8_t> table_of(std::size_t size, std::initializer_list<std::pair<std::size_t, std::uint8_t>> bytes)
{
    std::vector<std::uint8_t> table(size, 0xEE);
    for (const auto& [at, value] : bytes)
        table[at] = value;
    return table;
}

TEST(VideoCdAddresses, EachTableTakesItsAddressesOnly)
{
    struct Case {
        const char* name;
        vcd_table_kind kind;
        std::vector<std::uint8_t> in;
        std::vector<std::uint8_t> out;  // empty: as in
        vcd_rewrite result;
    };
    // Two entries (track 2 at 00:08:00, track 3 at 00:12:73), a third past the count.
    const auto entries = table_of(2048, {{10, 0},
                                         {11, 2},
                                         {12, 0x02},
                                         {13, 0x00},
                                         {14, 0x08},
                                         {15, 0x00},
                                         {16, 0x03},
                                         {17, 0x00},
                                         {18, 0x12},
                                         {19, 0x73},
                                         {20, 0x04},
                                         {21, 0x00},
                                         {22, 0x20},
                                         {23, 0x00}});
    const auto entries_moved = table_of(2048, {{10, 0},
                                               {11, 2},
                                               {12, 0x02},
                                               {13, 0x00},
                                               {14, 0x08},
                                               {15, 0x25},
                                               {16, 0x03},
                                               {17, 0x00},
                                               {18, 0x13},
                                               {19, 0x23},
                                               {20, 0x04},
                                               {21, 0x00},
                                               {22, 0x20},
                                               {23, 0x00}});
    // An entry before the file and one not in BCD stay; one in its second sector cannot follow.
    const auto before =
        table_of(2048, {{10, 0}, {11, 2}, {13, 0x00}, {14, 0x04}, {15, 0x00}, {17, 0x00}, {18, 0x0F}, {19, 0x00}});
    const auto inside = table_of(2048, {{10, 0}, {11, 1}, {13, 0x00}, {14, 0x05}, {15, 0x01}});
    // The first segment at 00:05:03 moves; 00:00:00 names none.
    const auto info = table_of(2048, {{48, 0x00}, {49, 0x05}, {50, 0x03}});
    const auto info_moved = table_of(2048, {{48, 0x00}, {49, 0x05}, {50, 0x28}});
    const auto no_segments = table_of(2048, {{48, 0x00}, {49, 0x00}, {50, 0x00}});
    // Two scan points, the second cut off by the file's end.
    const auto search = table_of(18, {{10, 0}, {11, 2}, {13, 0x00}, {14, 0x08}, {15, 0x01}});
    const auto search_moved = table_of(18, {{10, 0}, {11, 2}, {13, 0x00}, {14, 0x08}, {15, 0x26}});
    const auto scan_v2 = table_of(15, {{10, 0}, {11, 1}, {12, 0x00}, {13, 0x08}, {14, 0x01}});
    const auto scan_v2_moved = table_of(15, {{10, 0}, {11, 1}, {12, 0x00}, {13, 0x08}, {14, 0x26}});
    // One track, no segment: its playing time (00:08:00 at 16) is a duration
    // and stays; the one table entry at 16 + 3 + 2 + 3 = 24 moves.
    const auto scan_v1 = table_of(27, {{10, 0},
                                       {11, 1},
                                       {12, 0},
                                       {13, 1},
                                       {14, 0},
                                       {15, 0},
                                       {16, 0x00},
                                       {17, 0x08},
                                       {18, 0x00},
                                       {24, 0x00},
                                       {25, 0x08},
                                       {26, 0x00}});
    const auto scan_v1_moved = table_of(27, {{10, 0},
                                             {11, 1},
                                             {12, 0},
                                             {13, 1},
                                             {14, 0},
                                             {15, 0},
                                             {16, 0x00},
                                             {17, 0x08},
                                             {18, 0x00},
                                             {24, 0x00},
                                             {25, 0x08},
                                             {26, 0x25}});
    const Case cases[] = {
        {"entries", vcd_table_kind::entries, entries, entries_moved, vcd_rewrite::done},
        {"entries before the file", vcd_table_kind::entries, before, {}, vcd_rewrite::done},
        {"entry inside the file", vcd_table_kind::entries, inside, {}, vcd_rewrite::refused},
        {"first segment", vcd_table_kind::info, info, info_moved, vcd_rewrite::done},
        {"no segments", vcd_table_kind::info, no_segments, {}, vcd_rewrite::done},
        {"scan points", vcd_table_kind::search, search, search_moved, vcd_rewrite::done},
        {"2.0 scan data", vcd_table_kind::scandata_v2, scan_v2, scan_v2_moved, vcd_rewrite::done},
        {"SVCD scan data", vcd_table_kind::scandata_v1, scan_v1, scan_v1_moved, vcd_rewrite::done},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::uint8_t> bytes = c.in;
        EXPECT_EQ(rewrite_vcd_addresses(c.kind, bytes, by_the_moves), c.result);
        if (c.result == vcd_rewrite::done) {
            EXPECT_EQ(bytes, c.out.empty() ? c.in : c.out);
        }
    }
}

TEST(VideoCdAddresses, ANewAddressPast100MinutesIsRefused)
{
    // 99:59:60 is LSN 449835: 25 more is past 99:59:74.
    auto table = table_of(2048, {{10, 0}, {11, 1}, {13, 0x99}, {14, 0x59}, {15, 0x60}});
    EXPECT_EQ(rewrite_vcd_addresses(vcd_table_kind::entries, table, by_the_moves), vcd_rewrite::past_100_min);
}

}  // namespace
