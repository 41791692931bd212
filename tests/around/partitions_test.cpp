// MBR entries through a resize, on tables of the tests' own: where ends go,
// the CHS fields of the geometry the entries imply, what cannot be kept.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <cstring>

#include "around/partitions.h"

namespace {

// A file of 3 sectors at LBA 30 growing by 2, in an image of 100 sectors.
const block_moves blocks = blocks_of({{{0, 500}, 30, 3 * 2048, 3, 2}, 5 * 2048 - 100}, 100);

using mbr_bytes = std::array<std::uint8_t, 512>;
// The four 16-byte entries begin at byte 446: placed by hand, not by the view.
constexpr std::size_t ENTRIES_AT = 446;
constexpr std::size_t ENTRY_BYTES = 16;

void put_entry(mbr_bytes& mbr, int index, std::uint8_t type, std::uint32_t start, std::uint32_t count,
               const std::uint8_t first_chs[3], const std::uint8_t last_chs[3])
{
    std::uint8_t* entry = mbr.data() + ENTRIES_AT + index * ENTRY_BYTES;
    std::memcpy(entry + 1, first_chs, 3);
    entry[4] = type;
    std::memcpy(entry + 5, last_chs, 3);
    put_le32(entry + 8, start);
    put_le32(entry + 12, count);
}

std::uint32_t field(const mbr_bytes& mbr, int index, int offset)
{
    return get_le32(mbr.data() + ENTRIES_AT + index * ENTRY_BYTES + offset);
}

TEST(BlockMoves, StartsAndEnds)
{
    // The file's old extent is blocks 120 to 131.
    EXPECT_EQ(blocks.old_blocks, 400u);
    EXPECT_EQ(blocks.new_blocks(), 408u);
    EXPECT_EQ(blocks.start(119), 119u);
    EXPECT_FALSE(blocks.start(120));
    EXPECT_FALSE(blocks.start(131));
    EXPECT_EQ(blocks.start(132), 140u);
    // An end right before the file stays, one at its end follows it, one
    // strictly inside is not known.
    EXPECT_EQ(blocks.end(120), 120u);
    EXPECT_FALSE(blocks.end(121));
    EXPECT_EQ(blocks.end(132), 140u);
    EXPECT_EQ(blocks.end(400), 408u);
    // A partition over exactly the file's data, in bytes or in sectors.
    EXPECT_EQ(blocks.partition(120, 132)->end, 140u);
    EXPECT_EQ(blocks.partition(120, 132)->start, 120u);
    EXPECT_FALSE(blocks.partition(120, 130));
    EXPECT_EQ(blocks.partition(100, 132)->end, 140u);
}

TEST(Mbr, EntriesMoveWithTheirGeometry)
{
    // As xorriso's protective label: the last block's CHS (cylinder 0, head
    // 12, sector 16 for block 399) implies 32 sectors a head, and 64 heads
    // come first among the geometries that fit.
    mbr_bytes mbr{};
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    const std::uint8_t first[3] = {0, 2, 0}, last[3] = {12, 16, 0};
    put_entry(mbr, 0, 0xCD, 1, 399, first, last);
    ASSERT_TRUE(is_mbr(mbr.data(), blocks.old_blocks));
    ASSERT_TRUE(move_mbr_entries(mbr.data(), blocks));
    EXPECT_EQ(field(mbr, 0, 8), 1u);
    EXPECT_EQ(field(mbr, 0, 12), 407u);
    // Block 407 is head 12, sector 24 of cylinder 0 with 32 sectors a head.
    const std::uint8_t* entry = mbr.data() + ENTRIES_AT;
    EXPECT_EQ(entry[1], 0);
    EXPECT_EQ(entry[2], 2);
    EXPECT_EQ(entry[5], 12);
    EXPECT_EQ(entry[6], 24);
    EXPECT_EQ(entry[7], 0);
}

TEST(Mbr, WhatCannotBeKept)
{
    const std::uint8_t beyond[3] = {0xFE, 0xFF, 0xFF};
    const std::uint8_t wrong[3] = {0, 0, 0};  // sector 0 names no block
    struct Case {
        std::uint32_t start, count;
        const std::uint8_t* chs;
    } cases[] = {
        {125, 10, beyond},  // starts inside the file
        {0, 125, beyond},   // ends inside it
        {0, 401, beyond},   // past the image
        {0, 400, wrong},    // no geometry fits
    };
    for (const Case& c : cases) {
        mbr_bytes mbr{};
        mbr[510] = 0x55;
        mbr[511] = 0xAA;
        put_entry(mbr, 0, 0x17, c.start, c.count, beyond, c.chs);
        EXPECT_FALSE(move_mbr_entries(mbr.data(), blocks)) << c.start << " " << c.count;
    }
}

TEST(Gpt, Crc32)
{
    const char text[] = "123456789";
    EXPECT_EQ(crc32(reinterpret_cast<const std::uint8_t*>(text), 9), 0xCBF43926u);
}

}  // namespace
