// The rule for what moves, with more than one resized file: shifts add up
// past each old extent, and empty records at a shared LBA keep their order
// relative to the resized records inserted there.
#include <gtest/gtest.h>

#include <cstdint>

#include "iso9660/iso9660.h"

namespace {

constexpr std::uint64_t SECTOR_BYTES = 2048;

// A file of 3 sectors at 30 growing by 2, an empty file at 40 growing by 1
// whose record lies at 2000, and a second empty file at 40 growing by 4
// whose record lies at 3000 (xorriso gives empty files one location).
const extent_moves moves = {
    {2000, 40, 0, 0, 1},
    {500, 30, 3 * 2048, 3, 2},
    {3000, 40, 0, 0, 4},
};

TEST(ExtentMoves, SectorsAndBlocks)
{
    EXPECT_EQ(moves.first_changed(), 30u);
    struct Case {
        std::uint32_t lba;
        bool refused;
        std::int64_t shift;
    };
    const Case cases[] = {{29, false, 0}, {30, true, 0}, {32, true, 0}, {33, false, 2}, {40, false, 7}, {41, false, 7}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lba);
        const moved m = moves.block(c.lba);
        EXPECT_EQ(m.refused, c.refused);
        EXPECT_EQ(m.shift, c.shift);
        EXPECT_EQ(moves.inside_old_extent(c.lba), c.refused);
        // A non-empty file follows the same rule.
        EXPECT_EQ(moves.record(false, c.lba, 10, 0).shift, c.shift);
    }
    EXPECT_EQ(moves.position_after(33 * SECTOR_BYTES + 5, SECTOR_BYTES), 35 * SECTOR_BYTES + 5);
    EXPECT_EQ(moves.position_after(31 * SECTOR_BYTES, SECTOR_BYTES), 31 * SECTOR_BYTES);
}

TEST(ExtentMoves, EmptyRecordsKeepTheirPlaceAmongTheResizedOnes)
{
    struct Case {
        std::uint32_t extent;
        std::uint64_t position;
        std::int64_t shift;
    };
    const Case cases[] = {
        {30, 400, 0},   // before the first file's record
        {30, 600, 2},   // after it
        {31, 100, 2},   // past the first file's location, wherever it lies
        {40, 1500, 2},  // between the records of the two empty files at 40
        {40, 2500, 3},  // after the first of them
        {40, 3500, 7},  // after both
        {41, 10, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extent) + " at " + ::testing::PrintToString(c.position));
        const moved m = moves.record(false, c.extent, 0, c.position);
        EXPECT_FALSE(m.refused);
        EXPECT_EQ(m.shift, c.shift);
    }
    // A path-table location comes before every record at its LBA.
    EXPECT_EQ(moves.table_location_shift(30), 0);
    EXPECT_EQ(moves.table_location_shift(31), 2);
    EXPECT_EQ(moves.table_location_shift(40), 2);
    EXPECT_EQ(moves.table_location_shift(41), 7);
}

TEST(ExtentMoves, DirectoriesAndOtherNames)
{
    EXPECT_EQ(moves.record(true, 29, 2048, 0).shift, 0);
    EXPECT_FALSE(moves.record(true, 29, 2048, 0).refused);
    EXPECT_TRUE(moves.record(true, 29, 2 * 2048, 0).refused);  // runs into the first file
    EXPECT_TRUE(moves.record(true, 40, 2048, 0).refused);      // at an empty file's location
    EXPECT_TRUE(moves.record(true, 39, 2 * 2048, 0).refused);  // spanning it
    EXPECT_EQ(moves.record(true, 33, 2048, 0).shift, 2);
    EXPECT_TRUE(moves.is_same_file(false, 30, 3 * 2048));
    EXPECT_FALSE(moves.is_same_file(true, 30, 3 * 2048));
    EXPECT_FALSE(moves.is_same_file(false, 30, 100));
    EXPECT_FALSE(moves.is_same_file(false, 40, 0));  // an empty file's location names nothing
    EXPECT_TRUE(moves.is_resized_record(3000));
    EXPECT_FALSE(moves.is_resized_record(3001));
}

}  // namespace
