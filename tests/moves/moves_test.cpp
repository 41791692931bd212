// The rule for what moves, as a list of runs: shifts add up past each old
// extent, empty records at a shared LBA keep their order relative to the
// resized records inserted there, and the views in other units (512-byte
// blocks, a partition's own blocks) answer as the runs do.
#include <gtest/gtest.h>

#include <cstdint>

#include "moves/moves.h"

namespace {

// A file of 3 sectors at 30 growing by 2, an empty file at 40 growing by 1
// whose record lies at 2000, and a second empty file at 40 growing by 4
// whose record lies at 3000 (xorriso gives empty files one location). Each
// run finds its file where the runs before it left it: the first carries
// both empty files to 42, the second the third to 43.
extent_moves three_runs()
{
    extent_moves runs;
    runs.add_run({{0, 500}, 30, 3 * 2048, 3, 2}, {{0, 500}, 30, 3 * 2048, 3, 2}, 5 * 2048);
    runs.add_run({{0, 2000}, 40, 0, 0, 1}, {{0, 2000}, 42, 0, 0, 1}, 100);
    runs.add_run({{1, 952}, 40, 0, 0, 4}, {{1, 952}, 43, 0, 0, 4}, 8000);
    return runs;
}
const extent_moves moves = three_runs();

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
        EXPECT_EQ(moves.record(false, c.lba, 10, {}).shift, c.shift);
    }
    EXPECT_EQ(moves.position_after({33, 5}), (user_position{35, 5}));
    EXPECT_EQ(moves.position_after({31, 0}), (user_position{31, 0}));
    EXPECT_EQ(moves.position_after({40, 9}), (user_position{47, 9}));
    // The old image's questions ask the files where it has them.
    EXPECT_EQ(moves.lba_after(29), 29u);
    EXPECT_EQ(moves.lba_after(41), 48u);
    EXPECT_TRUE(moves.meets_old_extent(28, 3));
    EXPECT_FALSE(moves.meets_old_extent(27, 3));
    EXPECT_FALSE(moves.meets_old_extent(40, 1));  // empty files hold no sector
}

TEST(ExtentMoves, AViewFromAnotherFirstSector)
{
    // A partition from LBA 20: its block 15 is LBA 35, past the first file.
    const moves_from partition{moves, 20};
    EXPECT_EQ(partition.block(9), 9u);
    EXPECT_EQ(partition.block(15), 17u);
    EXPECT_EQ(partition.block(21), 28u);
}

TEST(ExtentMoves, EmptyRecordsKeepTheirPlaceAmongTheResizedOnes)
{
    struct Case {
        std::uint32_t extent;
        user_position position;
        std::int64_t shift;
    };
    const Case cases[] = {
        {30, {0, 400}, 0},   // before the first file's record
        {30, {0, 600}, 2},   // after it
        {31, {0, 100}, 2},   // past the first file's location, wherever it lies
        {40, {0, 1500}, 2},  // between the records of the two empty files at 40
        {40, {1, 452}, 3},   // after the first of them
        {40, {1, 1452}, 7},  // after both
        {41, {0, 10}, 7},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extent) + " at " + ::testing::PrintToString(c.position.lba) + ":" +
                     ::testing::PrintToString(c.position.offset));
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

TEST(ExtentMoves, NoExtentWrapsPastTheLastLba)
{
    // Records past the image's end (a damaged image's) that the growth
    // would carry past 2^32 - 1, back to the image's start.
    EXPECT_TRUE(moves.record(false, UINT32_MAX, 0, {0, 10}).refused);
    EXPECT_TRUE(moves.record(false, UINT32_MAX - 6, 10, {0, 10}).refused);
    EXPECT_TRUE(moves.record(true, UINT32_MAX - 1, 2048, {0, 10}).refused);
    EXPECT_TRUE(moves.block(UINT32_MAX - 6).refused);
    // Up to the last LBA they still move.
    EXPECT_EQ(moves.record(false, UINT32_MAX - 7, 0, {0, 10}).shift, 7);
    EXPECT_EQ(moves.block(UINT32_MAX - 7).shift, 7);
    // Composed runs refuse as the run that would wrap does.
    const extent_moves runs{{{0, 500}, 30, 3 * 2048, 3, 2}, 5 * 2048};
    EXPECT_TRUE(runs.record(false, UINT32_MAX - 1, 0, {0, 10}).refused);
    EXPECT_TRUE(runs.block(UINT32_MAX).refused);
    EXPECT_EQ(runs.record(false, UINT32_MAX - 2, 0, {0, 10}).shift, 2);
}

TEST(ExtentMoves, DirectoriesAndOtherNames)
{
    EXPECT_EQ(moves.record(true, 29, 2048, {}).shift, 0);
    EXPECT_FALSE(moves.record(true, 29, 2048, {}).refused);
    EXPECT_TRUE(moves.record(true, 29, 2 * 2048, {}).refused);  // runs into the first file
    EXPECT_TRUE(moves.record(true, 40, 2048, {}).refused);      // at an empty file's location
    EXPECT_TRUE(moves.record(true, 39, 2 * 2048, {}).refused);  // spanning it
    EXPECT_EQ(moves.record(true, 33, 2048, {}).shift, 2);
    EXPECT_TRUE(moves.is_same_file(false, 30, 3 * 2048));
    EXPECT_FALSE(moves.is_same_file(true, 30, 3 * 2048));
    EXPECT_FALSE(moves.is_same_file(false, 30, 100));
    EXPECT_FALSE(moves.is_same_file(false, 40, 0));  // an empty file's location names nothing
    EXPECT_TRUE(moves.is_resized_record({1, 952}));
    EXPECT_FALSE(moves.is_resized_record({1, 953}));
}

}  // namespace

// A patch's runs, one after the other: a file of 3 sectors at 30 (record at
// 500) shrinking to none, then an empty file at 30 (record at 400, before
// the first's) growing by 2. Run alone after the first, the empty file is
// still at 30; it goes in before the old data's place, which the first run
// emptied.
extent_moves runs_of_a_patch()
{
    extent_moves patch;
    patch.add_run({{0, 500}, 30, 3 * 2048, 3, -3}, {{0, 500}, 30, 3 * 2048, 3, -3}, 0);
    patch.add_run({{0, 400}, 30, 0, 0, 2}, {{0, 400}, 30, 0, 0, 2}, 4000);
    return patch;
}

TEST(ExtentMoves, RunsOfAPatchAnswerAsTheyWouldOneAfterTheOther)
{
    const extent_moves patch = runs_of_a_patch();
    struct Case {
        bool directory;
        std::uint32_t extent;
        std::uint32_t length;
        user_position position;
        bool refused;
        std::uint32_t new_extent;
        std::uint32_t new_length;
    };
    const Case cases[] = {
        {false, 30, 3 * 2048, {0, 500}, false, 32, 0},  // the first file: emptied, then after the second's data
        {false, 30, 0, {0, 400}, false, 30, 4000},      // the second: given data where it was
        {false, 33, 2048, {0, 700}, false, 32, 2048},   // a file after both: -3, then +2
        {false, 30, 0, {0, 450}, false, 32, 0},         // an empty record between the two records
        {false, 30, 0, {0, 550}, false, 27, 0},         // one after both moved back with the first
        {false, 31, 10, {0, 800}, true, 31, 10},        // inside the first file's old data
        {true, 20, 2048, {}, false, 20, 2048},          // a directory before them
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.extent) + " at " + ::testing::PrintToString(c.position.lba) + ":" +
                     ::testing::PrintToString(c.position.offset));
        const extent_moves::record_state s = patch.after_runs(c.directory, c.extent, c.length, c.position);
        EXPECT_EQ(s.refused, c.refused);
        if (c.refused) continue;
        EXPECT_EQ(s.extent, c.new_extent);
        EXPECT_EQ(s.length, c.new_length);
        EXPECT_EQ(patch.record(c.directory, c.extent, c.length, c.position).shift,
                  std::int64_t{c.new_extent} - c.extent);
    }
    EXPECT_EQ(patch.shift_of(33), -1);
    EXPECT_EQ(patch.block(33).shift, -1);
    EXPECT_TRUE(patch.block(31).refused);
    EXPECT_EQ(patch.table_location_shift(30), 0);
    // Record positions past both files move with them, and back.
    for (user_position position : {user_position{0, 100}, user_position{33, 7}, user_position{50, 0}}) {
        const user_position after = patch.position_after(position);
        EXPECT_EQ(patch.position_before(after), position);
    }
    EXPECT_EQ(patch.position_after({33, 7}), (user_position{32, 7}));
}

// The same rule in 512-byte blocks, in an image of 100 sectors (400
// blocks): a file of 3 sectors at 30 (blocks 120 to 131) growing by 2, then
// one at 60 written in place with a new length of 1000 bytes, which the
// first run moved to 62 (blocks 248 to 255).
TEST(BlockMoves, RunsInBlocks)
{
    extent_moves runs;
    runs.add_run({{0, 500}, 30, 3 * 2048, 3, 2}, {{0, 500}, 30, 3 * 2048, 3, 2}, 5 * 2048);
    runs.add_run({{0, 700}, 60, 2048, 1, 0}, {{0, 700}, 62, 2048, 1, 0}, 1000);
    const block_moves blocks = blocks_of(runs, 100);
    EXPECT_EQ(blocks.old_blocks, 400u);
    EXPECT_EQ(blocks.new_blocks(), 408u);
    struct Case {
        std::uint64_t first, end;
        std::optional<block_moves::span> moved;
    };
    const Case cases[] = {
        {0, 120, block_moves::span{0, 120}},      // before the first file
        {120, 132, block_moves::span{120, 140}},  // over the first file's sectors: its new ones
        {121, 140, std::nullopt},                 // starting inside its old data
        {100, 130, std::nullopt},                 // ending inside it
        {132, 400, block_moves::span{140, 408}},  // to the image's end: to the new end
        {240, 244, block_moves::span{248, 250}},  // over the second file: its new 1000 bytes
        {240, 242, std::nullopt},                 // ending inside it
        {241, 250, std::nullopt},                 // inside the second file's data, written in place
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.first) + " to " + ::testing::PrintToString(c.end));
        const std::optional<block_moves::span> got = blocks.partition(c.first, c.end);
        ASSERT_EQ(got.has_value(), c.moved.has_value());
        if (!got) continue;
        EXPECT_EQ(got->start, c.moved->start);
        EXPECT_EQ(got->end, c.moved->end);
    }
    EXPECT_EQ(blocks.start(131), std::nullopt);
    EXPECT_EQ(blocks.start(132), 140u);
    EXPECT_EQ(blocks.end(120), 120u);  // an end at the file's first block
}
