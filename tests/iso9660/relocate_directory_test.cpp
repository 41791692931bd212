// Moving extent locations in the directory tree of a rebuilt image: which
// records move, where subdirectories are walked, which sectors are rewritten.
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

using RelocateDirectory = in_scratch_dir;

constexpr sector_layout both_kinds[] = {sector_layout::user_data_2048, sector_layout::raw_mode1_2352};
constexpr std::uint32_t FILE_LBA = 30;

void store(const iso_bytes& image, sector_layout kind)
{
    put_file("image", in_layout(image, kind));
    stored_layout = kind;
}

// The replaced file: its record, FILE_LBA and old_size bytes.
resized_file rules(user_position record_pos, std::int32_t delta, std::uint32_t old_size = SECTOR)
{
    return {record_pos, FILE_LBA, old_size, static_cast<std::uint32_t>(user_sectors(old_size)), delta};
}

void relocate(std::uint32_t dir_size, const resized_file& r, const std::vector<user_position>& same_file = {})
{
    relocate_directory_extents(opened_as("image", stored_layout), {20, dir_size}, {r, r.old_size}, same_file);
}

std::uint32_t moved(std::uint32_t extent, std::int32_t delta)
{
    return extent > FILE_LBA ? extent + static_cast<std::uint32_t>(delta) : extent;
}

TEST_F(RelocateDirectory, RecordsAfterTheFileMoveInBothHalves)
{
    // Root in sectors 20 and 21; the replaced file's record is in 21.
    constexpr std::uint32_t extents[] = {0, 1, FILE_LBA - 1, FILE_LBA + 3, FILE_LBA + 5, 100000, 0xFFFFFF00u};
    for (sector_layout kind : both_kinds) {
        for (std::int32_t delta : {3, -2}) {
            SCOPED_TRACE("kind " + layout_name(kind) + " delta " + std::to_string(delta));
            auto build = [&](bool relocated) {
                auto at = [&](std::uint32_t extent) { return relocated ? moved(extent, delta) : extent; };
                iso_bytes image = new_image(40);
                std::vector<dir_record> first = {own_rec(20, 2 * SECTOR), parent_rec(20, 2 * SECTOR),
                                                 file_rec("EMPTY_EARLIER_SECTOR;1", FILE_LBA, 0)};
                for (std::uint32_t e : extents)
                    first.push_back(file_rec(std::to_string(e) + ";1", at(e), 777));
                put_records(image, 20, first);
                // Records at FILE_LBA move only when they lie after the file's own.
                const auto offsets =
                    put_records(image, 21,
                                {
                                    file_rec("EMPTY_BEFORE;1", FILE_LBA, 0),
                                    file_rec("REPLACED;1", FILE_LBA, 3 * SECTOR),
                                    file_rec("EMPTY_AFTER;1",
                                             relocated ? FILE_LBA + static_cast<std::uint32_t>(delta) : FILE_LBA, 0),
                                });
                return std::make_pair(image, offsets[1]);
            };
            const auto [before, file_offset] = build(false);
            const iso_bytes after = build(true).first;
            store(before, kind);
            relocate(2 * SECTOR, rules(user_position{21, file_offset}, delta, 3 * SECTOR));
            EXPECT_EQ(file_bytes("image"), in_layout(after, kind));
        }
    }
}

TEST_F(RelocateDirectory, MovedDirectoriesAreWalkedWhereTheyNowLie)
{
    // The image was rebuilt with delta 3: SUB (old 40) now lies at 43 and
    // SUBSUB (old 41) at 44, their records still holding the old locations.
    constexpr std::int32_t delta = 3;
    auto build = [](bool relocated) {
        const std::uint32_t shift = relocated ? delta : 0;
        iso_bytes image = new_image(50);
        put_records(
            image, 20,
            {own_rec(20), parent_rec(20), file_rec("REPLACED;1", FILE_LBA, 3 * SECTOR), dir_rec("SUB", 40 + shift)});
        put_records(
            image, 43,
            {own_rec(40 + shift), parent_rec(20), dir_rec("SUBSUB", 41 + shift), file_rec("DATA;1", 45 + shift)});
        put_records(image, 44, {own_rec(41 + shift), parent_rec(40 + shift), file_rec("OLD;1", FILE_LBA - 1)});
        // What now occupies the old locations must not be taken for them.
        put_records(image, 40, {own_rec(40), parent_rec(20), dir_rec("STALE", 20)});
        return image;
    };
    for (sector_layout kind : both_kinds) {
        SCOPED_TRACE(kind);
        store(build(false), kind);
        relocate(SECTOR, rules(user_position{20, 68}, delta, 3 * SECTOR));
        EXPECT_EQ(file_bytes("image"), in_layout(build(true), kind));
    }
}

TEST_F(RelocateDirectory, OnlyChangedSectorsAreRewrittenEachForItsOwnAddress)
{
    // Root in 20..22. Every sector is stored encoded for a wrong address, so
    // a rewritten sector shows by its header: 20 holds nothing to move, 21
    // one record to move, 22 one to move but is no Mode 1 data sector.
    iso_bytes image = new_image(40);
    put_records(image, 20, {own_rec(20, 3 * SECTOR), parent_rec(20, 3 * SECTOR), file_rec("EARLY;1", 25)});
    put_records(image, 21, {file_rec("LATE;1", 35)});
    put_records(image, 22, {file_rec("LATER;1", 36)});
    iso_bytes raw;
    for (std::uint32_t lba = 0; lba < 40; ++lba) {
        iso_bytes sector = raw_sector(user_data(image, lba), static_cast<std::int32_t>(lba + 1000));
        raw.insert(raw.end(), sector.begin(), sector.end());
    }
    raw[22 * RAW_SECTOR + 15] = 2;  // mode byte
    put_file("image", raw);
    stored_layout = sector_layout::raw_mode1_2352;

    relocate(3 * SECTOR, rules(user_position{20, 0}, 1));

    iso_bytes after = image;
    put_records(after, 21, {file_rec("LATE;1", 36)});
    put_records(after, 22, {file_rec("LATER;1", 37)});
    iso_bytes expected = raw;
    const iso_bytes sector21 = raw_sector(user_data(after, 21), 21);
    std::copy(sector21.begin(), sector21.end(), expected.begin() + 21 * RAW_SECTOR);
    std::copy(user_data(after, 22), user_data(after, 22) + SECTOR, expected.begin() + 22 * RAW_SECTOR + RAW_DATA);
    EXPECT_EQ(file_bytes("image"), expected);
}

TEST_F(RelocateDirectory, WalkOfASectorStopsAtDataLengthZeroLengthOrSectorEnd)
{
    struct WalkCase {
        const char* name;
        std::uint32_t dir_size;
        std::vector<dir_record> sector20;
        std::vector<dir_record> sector20_after;
        std::vector<dir_record> sector21;
        std::vector<dir_record> sector21_after;
        int zeroed = -1;  // record of sector 20 whose length byte is set to 0
    };
    // Hidden directories point back at the root: entering one would be a loop.
    const WalkCase cases[] = {
        {"records past the data length in the first sector",
         100,
         {own_rec(20, 100), parent_rec(20, 100), file_rec("A", 40), file_rec("B", 41), dir_rec("H", 20)},
         {own_rec(20, 100), parent_rec(20, 100), file_rec("A", 41), file_rec("B", 41), dir_rec("H", 20)},
         {file_rec("C", 42)},
         {file_rec("C", 42)}},
        {"in a later sector, offsets are compared with the whole data length",
         SECTOR + 100,
         {own_rec(20), parent_rec(20)},
         {own_rec(20), parent_rec(20)},
         {file_rec("A", 40), file_rec("B", 41), file_rec("C", 42), file_rec("D", 43)},
         {file_rec("A", 41), file_rec("B", 42), file_rec("C", 43), file_rec("D", 44)}},
        {"a zero length byte ends the sector's walk",
         2 * SECTOR,
         {own_rec(20), parent_rec(20), file_rec("A", 40), dir_rec("H", 20), file_rec("B", 41)},
         {own_rec(20), parent_rec(20), file_rec("A", 41), dir_rec("H", 20), file_rec("B", 41)},
         {file_rec("C", 42)},
         {file_rec("C", 43)},
         3},
        {"a record too short for its fixed fields is walked past, unread",
         2 * SECTOR,
         {own_rec(20), parent_rec(20), {40, 0, 0, "", 30, 0}, file_rec("B", 41)},
         {own_rec(20), parent_rec(20), {40, 0, 0, "", 30, 0}, file_rec("B", 42)},
         {file_rec("C", 42)},
         {file_rec("C", 43)}},
        {"a record whose identifier runs past it moves and is walked past",
         2 * SECTOR,
         {own_rec(20), parent_rec(20), {40, 0, 0, "X", 34, 2}, file_rec("B", 41)},
         {own_rec(20), parent_rec(20), {41, 0, 0, "X", 34, 2}, file_rec("B", 42)},
         {file_rec("C", 42)},
         {file_rec("C", 43)}},
    };
    for (sector_layout kind : both_kinds) {
        for (const WalkCase& c : cases) {
            SCOPED_TRACE(std::string(c.name) + ", kind " + layout_name(kind));
            auto build = [&](const std::vector<dir_record>& sector20, const std::vector<dir_record>& sector21) {
                iso_bytes image = new_image(50);
                const auto offsets = put_records(image, 20, sector20);
                if (c.zeroed >= 0) user_data(image, 20)[offsets[static_cast<std::size_t>(c.zeroed)]] = 0;
                put_records(image, 21, sector21);
                return image;
            };
            const iso_bytes before = build(c.sector20, c.sector21);
            const iso_bytes after = build(c.sector20_after, c.sector21_after);
            store(before, kind);
            EXPECT_EQ(failure_of([&] { relocate(c.dir_size, rules(user_position{20, 0}, 1)); }), "");
            EXPECT_EQ(file_bytes("image"), in_layout(after, kind));
        }
    }
}

TEST_F(RelocateDirectory, RecordsFillingASectorToItsLastByte)
{
    // Nothing past the 2048 user-data bytes is taken for a record: in a raw
    // sector the EDC and parity follow directly.
    auto build = [](std::uint32_t shift) {
        iso_bytes image = new_image(50);
        std::uint32_t offset = put_record(image, 20, 0, own_rec(20, 2 * SECTOR));
        offset = put_record(image, 20, offset, parent_rec(20, 2 * SECTOR));
        while (SECTOR - offset > 234)
            offset = put_record(image, 20, offset, {40 + shift, 1, 0, "PAD", 200});
        put_record(image, 20, offset, {41 + shift, 1, 0, "LAST", SECTOR - offset});
        put_records(image, 21, {file_rec("NEXT", 42 + shift)});
        return image;
    };
    for (sector_layout kind : both_kinds) {
        SCOPED_TRACE(kind);
        store(build(0), kind);
        relocate(2 * SECTOR, rules(user_position{20, 0}, 2));
        EXPECT_EQ(file_bytes("image"), in_layout(build(2), kind));
    }
}

TEST_F(RelocateDirectory, LoopingTreesAreRefused)
{
    struct LoopCase {
        const char* name;
        std::vector<dir_record> root;  // at 20
        std::vector<dir_record> sub;   // at 21, or at 41 for a directory after the file
        std::uint32_t sub_lba;
    };
    const LoopCase cases[] = {
        {"subdirectory pointing at itself",
         {own_rec(20), parent_rec(20), dir_rec("SUB", 21)},
         {own_rec(21), parent_rec(20), dir_rec("SELF", 21)},
         21},
        {"subdirectory pointing at the root",
         {own_rec(20), parent_rec(20), dir_rec("SUB", 21)},
         {own_rec(21), parent_rec(20), dir_rec("UP", 20)},
         21},
        {"two records for one directory",
         {own_rec(20), parent_rec(20), dir_rec("A", 21), dir_rec("B", 21)},
         {own_rec(21), parent_rec(20)},
         21},
        {"two directories sharing a sector",
         {own_rec(20), parent_rec(20), dir_rec("A", 21, 2 * SECTOR), dir_rec("B", 22)},
         {own_rec(21), parent_rec(20)},
         21},
        {"moved subdirectory pointing at itself",
         {own_rec(20), parent_rec(20), dir_rec("SUB", 40)},
         {own_rec(40), parent_rec(20), dir_rec("SELF", 40)},
         41},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        iso_bytes image = new_image(50);
        put_records(image, 20, c.root);
        put_records(image, c.sub_lba, c.sub);
        store(image, sector_layout::user_data_2048);
        EXPECT_EQ(failure_of([] { relocate(SECTOR, rules({0, 1}, 1)); }), "Directory loop in the CD image");
    }
}

TEST_F(RelocateDirectory, DirectoryOnTheVolumeDescriptorsIsRefused)
{
    // Moving "extents" there would rewrite the descriptors' own bytes.
    struct DescriptorCase {
        const char* name;
        dir_record sub;
    };
    const DescriptorCase cases[] = {
        {"directory at the primary descriptor", dir_rec("PVD", 16)},
        {"directory at the terminator", dir_rec("END", 17)},
        {"directory running into the primary descriptor", dir_rec("RUN", 15, SECTOR + 1)},
    };
    for (const DescriptorCase& c : cases) {
        SCOPED_TRACE(c.name);
        iso_bytes image = new_image(40);
        put_records(image, 20, {own_rec(20), parent_rec(20), c.sub});
        store(image, sector_layout::user_data_2048);
        const iso_bytes untouched = file_bytes("image");
        EXPECT_EQ(failure_of([] { relocate(SECTOR, rules({0, 1}, 1)); }), "CD image layout not supported for resizing");
        EXPECT_EQ(file_bytes("image"), untouched);
    }
}

TEST_F(RelocateDirectory, HostileTreesEndWithOneLine)
{
    // A chain of nested directories far deeper than any real tree.
    constexpr std::uint32_t levels = 1100;
    iso_bytes image = new_image(20 + levels + 1);
    for (std::uint32_t lba = 20; lba < 20 + levels; ++lba)
        put_records(image, lba, {own_rec(lba), parent_rec(lba > 20 ? lba - 1 : 20), dir_rec("D", lba + 1)});
    store(image, sector_layout::user_data_2048);
    EXPECT_EQ(failure_of([] {
                  relocate_directory_extents(opened_as("image", stored_layout), {20, SECTOR},
                                             {{{0, 1}, 5000, SECTOR, 1, 1}, SECTOR}, {});
              }),
              "Directory tree too deep in the CD image");

    // A data length of 4 GiB - 1 walks on until the image ends.
    iso_bytes flat = new_image(40);
    put_records(flat, 20, {own_rec(20), parent_rec(20)});
    store(flat, sector_layout::user_data_2048);
    EXPECT_EQ(failure_of([] { relocate(0xFFFFFFFFu, rules({0, 1}, 1)); }), "Read past the end");
    // Length 0: nothing is read, not even far past the image's end.
    EXPECT_EQ(
        failure_of([] {
            relocate_directory_extents(opened_as("image", stored_layout), {1000000, 0}, {rules({0, 1}, 1), SECTOR}, {});
        }),
        "");
}

}  // namespace
