// Moving directory locations in a path table: strictly after the file's
// first sector, in the table's own byte order, across sector boundaries.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "fixtures/iso_builder.h"
#include "iso9660/iso9660.h"
#include "media/media.h"
#include "support/failure_of.h"
#include "support/scratch_dir.h"

namespace {

// The layout the image under test was stored in.
sector_layout stored_layout = sector_layout::user_data_2048;

using RelocatePathTable = in_scratch_dir;

constexpr sector_layout both_kinds[] = {sector_layout::user_data_2048, sector_layout::raw_mode1_2352};
constexpr std::uint32_t FILE_LBA = 30;
constexpr std::uint32_t TABLE_LBA = 18;

struct entry {
    std::string name;
    std::uint32_t extent;
};

std::uint32_t moved(std::uint32_t extent, std::int32_t delta)
{
    return extent > FILE_LBA ? extent + static_cast<std::uint32_t>(delta) : extent;
}

// The replaced file: one sector at FILE_LBA; a table location has no
// length, so only that LBA matters to it.
extent_moves file_moved_by(std::int32_t delta)
{
    return {{{0, 1}, FILE_LBA, SECTOR, 1, delta}, SECTOR};
}

iso_bytes table_of(const std::vector<entry>& entries, bool big_endian, std::int32_t delta = 0)
{
    iso_bytes table;
    for (const entry& e : entries) {
        const iso_bytes r = path_record(e.name, delta == 0 ? e.extent : moved(e.extent, delta), big_endian);
        table.insert(table.end(), r.begin(), r.end());
    }
    return table;
}

iso_bytes image_with_table(const iso_bytes& table)
{
    iso_bytes image = new_image(40);
    put_table(image, TABLE_LBA, table);
    return image;
}

void store(const iso_bytes& image, sector_layout kind)
{
    put_file("image", in_layout(image, kind));
    stored_layout = kind;
}

// Odd identifier lengths carry a pad byte; a walk that ignored it would
// read the following locations from the wrong bytes.
const std::vector<entry> directories = {
    {std::string(1, '\0'), 20}, {"A", FILE_LBA - 1}, {"BB", FILE_LBA}, {"CCC", FILE_LBA + 1}, {"DDDD", 40}, {"E", 0},
    {"FFFFF", 0x01020304u},
};

TEST_F(RelocatePathTable, LocationsAfterTheFileMoveInTheTablesByteOrder)
{
    for (sector_layout kind : both_kinds) {
        for (std::int32_t delta : {2, -1}) {
            for (bool big_endian : {false, true}) {
                SCOPED_TRACE("kind " + layout_name(kind) + " delta " + std::to_string(delta) +
                             (big_endian ? " type M" : " type L"));
                const iso_bytes before = table_of(directories, big_endian);
                store(image_with_table(before), kind);
                relocate_path_table(opened_as("image", stored_layout), TABLE_LBA,
                                    static_cast<std::uint32_t>(before.size()), file_moved_by(delta), big_endian);
                EXPECT_EQ(file_bytes("image"),
                          in_layout(image_with_table(table_of(directories, big_endian, delta)), kind));
            }
        }
    }
}

TEST_F(RelocatePathTable, TableNeedingNoChangeIsNotRewritten)
{
    // Stored encoded for wrong addresses: a rewrite would show in the headers.
    const iso_bytes image = image_with_table(table_of({{std::string(1, '\0'), 20}, {"A", FILE_LBA}, {"B", 3}}, false));
    iso_bytes raw;
    for (std::uint32_t lba = 0; lba < 40; ++lba) {
        const iso_bytes sector = raw_sector(image.data() + lba * SECTOR, static_cast<std::int32_t>(lba + 500));
        raw.insert(raw.end(), sector.begin(), sector.end());
    }
    put_file("image", raw);
    stored_layout = sector_layout::raw_mode1_2352;
    relocate_path_table(opened_as("image", stored_layout), TABLE_LBA, 3 * 10, file_moved_by(4), false);
    EXPECT_EQ(file_bytes("image"), raw);
}

TEST_F(RelocatePathTable, TableAcrossSectorsWithALocationSplitBetweenThem)
{
    // A record starts at table offset `split`; with 2044 its location takes
    // the last two bytes of the first sector and the first two of the second.
    for (std::uint32_t split : {2042u, 2044u, 2046u}) {
        std::vector<entry> entries;
        std::uint32_t offset = 0;
        for (std::uint32_t i = 0; split - offset > 60; ++i, offset += 28)
            entries.push_back({std::string(20, static_cast<char>('a' + i % 26)), 40 + i});
        entries.push_back({std::string(split - offset - 8, 'f'), FILE_LBA - 5});
        entries.push_back({"SPLIT", 0x00C0FFEEu});
        for (std::uint32_t i = 0; i < 150; ++i)
            entries.push_back({"NEXT" + std::to_string(i), 50 + i});
        const iso_bytes before = table_of(entries, true);
        ASSERT_GT(before.size(), 2u * SECTOR);
        const auto size = static_cast<std::uint32_t>(before.size());
        const iso_bytes expected = image_with_table(table_of(entries, true, 7));
        ASSERT_EQ(user_data_of(expected, sector_layout::user_data_2048, TABLE_LBA)[split],
                  5);  // "SPLIT" is where it should be

        for (sector_layout kind : both_kinds) {
            SCOPED_TRACE("split " + std::to_string(split) + " kind " + layout_name(kind));
            // In the raw form every table sector starts out addressed wrongly;
            // all of them are rewritten, each for its own LBA.
            iso_bytes stored = in_layout(image_with_table(before), kind);
            if (kind == sector_layout::raw_mode1_2352)
                for (std::uint32_t lba = TABLE_LBA; lba < TABLE_LBA + 3; ++lba)
                    stored[lba * RAW_SECTOR + 14] ^= 0x11;
            put_file("image", stored);
            stored_layout = kind;
            relocate_path_table(opened_as("image", stored_layout), TABLE_LBA, size, file_moved_by(7), true);
            EXPECT_EQ(file_bytes("image"), in_layout(expected, kind));
        }
    }
}

TEST_F(RelocatePathTable, WalkEndsAtZeroLengthOrTableSize)
{
    const std::vector<entry> first = {{std::string(1, '\0'), 20}, {"A", 40}, {"BB", 41}};
    const std::vector<entry> rest = {{"CCC", 42}, {"D", 43}};
    const iso_bytes head = table_of(first, false);
    auto image_of = [&](const iso_bytes& front, bool zero_between) {
        iso_bytes table = front;
        if (zero_between) table.insert(table.end(), {0, 0});
        const iso_bytes tail = table_of(rest, false);
        table.insert(table.end(), tail.begin(), tail.end());
        return image_with_table(table);
    };
    const auto full = static_cast<std::uint32_t>(head.size() + 2 + table_of(rest, false).size());

    for (sector_layout kind : both_kinds) {
        SCOPED_TRACE(kind);
        // A zero identifier length before the table's end: what follows stays.
        store(image_of(head, true), kind);
        relocate_path_table(opened_as("image", stored_layout), TABLE_LBA, full, file_moved_by(1), false);
        EXPECT_EQ(file_bytes("image"), in_layout(image_of(table_of(first, false, 1), true), kind));

        // A table size that ends after the first records: the rest stays.
        store(image_of(head, false), kind);
        relocate_path_table(opened_as("image", stored_layout), TABLE_LBA, static_cast<std::uint32_t>(head.size()),
                            file_moved_by(1), false);
        EXPECT_EQ(file_bytes("image"), in_layout(image_of(table_of(first, false, 1), false), kind));
    }
}

TEST_F(RelocatePathTable, LocationBeyondTheTablesLastSectorEndsTheWalk)
{
    // The last record's location would lie past the one sector read.
    std::vector<entry> entries = {{"A", 40}};
    for (std::uint32_t i = 0; i < 112; ++i)
        entries.push_back({"0123456789", 20});
    entries.push_back({"0123456789AB", 20});
    iso_bytes table = table_of(entries, false);
    ASSERT_EQ(table.size(), SECTOR - 2);
    table.push_back(4);  // identifier length of a record cut off by the sector's end
    table.push_back(0);
    for (sector_layout kind : both_kinds) {
        SCOPED_TRACE(kind);
        store(image_with_table(table), kind);
        EXPECT_EQ(failure_of([] {
                      relocate_path_table(opened_as("image", stored_layout), TABLE_LBA, SECTOR, file_moved_by(1),
                                          false);
                  }),
                  "");
        iso_bytes after = table;
        set_le32(after.data() + 2, 41);
        EXPECT_EQ(file_bytes("image"), in_layout(image_with_table(after), kind));
    }
}

TEST_F(RelocatePathTable, TableSizes)
{
    store(image_with_table(table_of(directories, false)), sector_layout::user_data_2048);
    const iso_bytes untouched = file_bytes("image");
    // Size 0: nothing is read, not even at a location past the image's end.
    EXPECT_EQ(
        failure_of([] { relocate_path_table(opened_as("image", stored_layout), 1000000, 0, file_moved_by(1), false); }),
        "");
    // 4 GiB - 1 bytes cannot be in the image: one clear failure.
    EXPECT_EQ(failure_of([] {
                  relocate_path_table(opened_as("image", stored_layout), TABLE_LBA, 0xFFFFFFFFu, file_moved_by(1),
                                      false);
              }),
              "Read past the end");
    EXPECT_EQ(failure_of([] {
                  relocate_path_table(opened_as("image", stored_layout), 39, 2 * SECTOR, file_moved_by(1), false);
              }),
              "Read past the end");
    EXPECT_EQ(file_bytes("image"), untouched);
}

}  // namespace
