// Raw sectors through the encoder to the target: with worker threads or
// without, the same bytes at the same LBAs, and a chunk that cannot be read
// whole refused after the chunks before it are written whole.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>

#include "job/job.h"
#include "media/media.h"
#include "sector/sector.h"
#include "support/failure_of.h"
#include "support/raw_samples.h"
#include "support/scratch_dir.h"

namespace {

using EncodeChunks = in_scratch_dir;

// What the target must hold: count sectors from first, one after another
// through encode_sector, at the LBAs from lba on, zeros before them.
byte_buffer expected_target(const byte_buffer& source, sector_source layout, std::uint64_t first, std::uint64_t count,
                            std::uint64_t lba, bool check_first)
{
    byte_buffer out((lba + count) * RAW_SECTOR_SIZE, 0);
    for (std::uint64_t i = 0; i < count; ++i) {
        std::uint8_t* sector = out.data() + (lba + i) * RAW_SECTOR_SIZE;
        if (layout == sector_source::stored_sectors)
            std::copy_n(source.begin() + static_cast<std::ptrdiff_t>((first + i) * RAW_SECTOR_SIZE), RAW_SECTOR_SIZE,
                        sector);
        else
            std::copy_n(source.begin() + static_cast<std::ptrdiff_t>((first + i) * USER_SIZE), USER_SIZE,
                        sector + SECTOR_USER_DATA);
        encode_sector(sector, static_cast<std::int32_t>(lba + i), sector_layout::raw_mode1_2352, check_first);
    }
    return out;
}

// A rebuild's plan with korvane.$ as the (empty) target and source opened.
replace_plan rebuild_plan()
{
    replace_plan plan;
    plan.layout = sector_layout::raw_mode1_2352;
    plan.delta = 1;
    plan.temporary() = open_file(TEMP_IMAGE_NAME, open_as::create_exclusive);
    return plan;
}

struct ChunkCase {
    sector_source layout;
    std::uint64_t first;
    std::uint64_t count;
    std::uint32_t output_lba;
    bool check_first;
};
constexpr std::uint64_t RING = BATCHES_IN_FLIGHT * BATCH_SECTORS;
constexpr ChunkCase chunk_cases[] = {
    {sector_source::stored_sectors, 0, 1, 0, true},
    {sector_source::stored_sectors, 3, RING + 1, 4000, true},  // one slice more than the ring, into minute 1
    {sector_source::stored_sectors, 5, CHUNK_SECTORS + SLICE_SECTORS + 7, 6, true},  // a second chunk, a short slice
    {sector_source::stored_sectors, 0, 2 * SLICE_SECTORS, 2, false},
    {sector_source::user_data, 0, 1, 30, false},
    {sector_source::user_data, 0, CHUNK_SECTORS + 3, 40, false},
};

TEST_F(EncodeChunks, SameBytesWithAndWithoutWorkers)
{
    std::uint32_t seed = 1;
    for (const ChunkCase& c : chunk_cases) {
        const std::uint64_t source_sectors = c.first + c.count + 2;
        const byte_buffer source = c.layout == sector_source::stored_sectors
                                       ? mixed_raw_sectors(source_sectors, seed, 2)
                                       : random_bytes(source_sectors * USER_SIZE, seed);
        ++seed;
        put_file("source", source);
        const byte_buffer expected = expected_target(source, c.layout, c.first, c.count, c.output_lba, c.check_first);
        for (unsigned workers : {0u, 1u, 3u}) {
            SCOPED_TRACE(::testing::Message() << c.count << " sectors from " << c.first << " to LBA " << c.output_lba
                                              << ", " << workers << " workers");
            {
                replace_plan plan = rebuild_plan();
                const held_file in = open_file("source", open_as::read);
                EXPECT_EQ(encode_chunks(plan, in, c.layout, c.first, c.count, c.check_first, workers, c.output_lba),
                          c.output_lba + c.count);
            }
            EXPECT_TRUE(file_bytes(TEMP_IMAGE_NAME) == expected);
            ASSERT_EQ(::unlink(TEMP_IMAGE_NAME), 0);
        }
    }
}

TEST_F(EncodeChunks, ChunkThatCannotBeReadWholeIsNotWrittenAtAll)
{
    // The source ends 20 sectors into the second chunk: the first chunk is
    // written whole, nothing of the second.
    for (sector_source layout : {sector_source::stored_sectors, sector_source::user_data}) {
        const std::uint64_t unit = layout == sector_source::stored_sectors ? RAW_SECTOR_SIZE : USER_SIZE;
        const byte_buffer source = layout == sector_source::stored_sectors
                                       ? mixed_raw_sectors(CHUNK_SECTORS + 20, 7, 2)
                                       : random_bytes((CHUNK_SECTORS + 20) * unit, 7);
        put_file("source", source);
        const byte_buffer expected = expected_target(source, layout, 0, CHUNK_SECTORS, 10, true);
        for (unsigned workers : {0u, 3u}) {
            SCOPED_TRACE(::testing::Message() << workers << " workers");
            {
                replace_plan plan = rebuild_plan();
                const held_file in = open_file("source", open_as::read);
                EXPECT_EQ(
                    failure_of([&] { encode_chunks(plan, in, layout, 0, CHUNK_SECTORS + 50, true, workers, 10); }),
                    "Read past the end");
            }
            EXPECT_TRUE(file_bytes(TEMP_IMAGE_NAME) == expected);
            ASSERT_EQ(::unlink(TEMP_IMAGE_NAME), 0);
        }
    }
}

}  // namespace
