// Finding a file's record by path: version rule, byte AND 0xDF comparison,
// depth-first order, sector walk bounds and the refusal of looping trees.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "fixtures/iso_builder.h"
#include "iso9660/iso9660.h"
#include "media/media.h"
#include "support/failure_of.h"
#include "support/scratch_dir.h"

namespace {

// The layout the image under test was stored in.
sector_layout stored_layout = sector_layout::user_data_2048;

using Lookup = in_scratch_dir;

constexpr sector_layout both_kinds[] = {sector_layout::user_data_2048, sector_layout::raw_mode1_2352};

std::uint64_t position(sector_layout kind, std::uint32_t lba, std::uint32_t offset)
{
    return kind == sector_layout::raw_mode1_2352 ? std::uint64_t{lba} * RAW_SECTOR + RAW_DATA + offset
                                                 : std::uint64_t{lba} * SECTOR + offset;
}

// Writes the image in the layout of kind and sets the geometry for it.
void store(const iso_bytes& image, sector_layout kind)
{
    put_file("image", in_layout(image, kind));
    stored_layout = kind;
}

// Filler file records from offset up to exactly end (end - offset >= 34).
std::uint32_t pad_to(iso_bytes& image, std::uint32_t lba, std::uint32_t offset, std::uint32_t end)
{
    while (end - offset > 234)
        offset = put_record(image, lba, offset, {30, 1, 0, "PAD;1", 200});
    return put_record(image, lba, offset, {30, 1, 0, "PAD;1", end - offset});
}

std::uint64_t lookup(const std::string& path, std::uint32_t root_lba, std::uint32_t root_size)
{
    const opened_image image = opened_as("image", stored_layout);
    const std::optional<found_record> found = find_file_record(image, path.c_str(), {root_lba, root_size});
    return found ? sector_file(image).byte_of(found->position) : 0;
}

// Root at 20, DIR at 21, VER;1 at 22; records are named "<lba>:<identifier>".
struct tree {
    iso_bytes image;
    std::map<std::string, std::pair<std::uint32_t, std::uint32_t>> at;  // lba, offset
};

tree names_tree()
{
    tree t{new_image(40), {}};
    const std::vector<dir_record> root = {
        own_rec(20),
        parent_rec(20),
        file_rec("FILE.TXT;12", 30),
        file_rec("PLAIN.TXT", 30),
        file_rec("README.;1", 30),
        file_rec("A.BIN;2", 30),
        file_rec("A.BIN;1", 31),
        dir_rec("DIR", 21),
        file_rec("_0@[\xC1", 30),
        file_rec(std::string("\x01;1", 3), 30),
        file_rec("DOT.;1;1", 30),
        file_rec(";1", 30),
        dir_rec("VER;1", 22),
    };
    const std::vector<dir_record> dir = {own_rec(21), parent_rec(20), file_rec("FILE.TXT;1", 32)};
    const std::vector<dir_record> versioned = {own_rec(22), parent_rec(20), file_rec("IN;1", 33)};
    std::vector<std::uint32_t> offsets = put_records(t.image, 20, root);
    for (std::size_t i = 0; i < root.size(); ++i)
        t.at["20:" + root[i].name] = {20, offsets[i]};
    offsets = put_records(t.image, 21, dir);
    for (std::size_t i = 0; i < dir.size(); ++i)
        t.at["21:" + dir[i].name] = {21, offsets[i]};
    offsets = put_records(t.image, 22, versioned);
    for (std::size_t i = 0; i < versioned.size(); ++i)
        t.at["22:" + versioned[i].name] = {22, offsets[i]};
    return t;
}

struct NameCase {
    const char* path;
    const char* record;  // nullptr: nothing found
};

const NameCase name_cases[] = {
    {"/DIR/FILE.TXT", "21:FILE.TXT;1"},
    {"/dir/file.txt", "21:FILE.TXT;1"},
    {"/Dir/File.Txt", "21:FILE.TXT;1"},
    {"/DIR/FILE.TXT;1", nullptr},  // candidates carry no one-character suffix
    {"/FILE.TXT;12", "20:FILE.TXT;12"},
    {"/FILE.TXT", nullptr},  // a longer suffix stays
    {"/FILE.TXT;1", nullptr},
    {"/PLAIN.TXT", "20:PLAIN.TXT"},
    {"/PLAIN.TX", nullptr},
    {"/PLAIN.TXTX", nullptr},
    {"/README.", "20:README.;1"},
    {"/README", nullptr},
    {"/DOT.;1", "20:DOT.;1;1"},  // only the last suffix is cut
    {"/;1", "20:;1"},            // too short to have a suffix
    {"/A.BIN", "20:A.BIN;2"},    // stored first, found first
    {"/VER/IN", "22:IN;1"},      // directories lose their suffix too
    {"/VER;1/IN", nullptr},
    {"/DIR", nullptr},  // directories are searched, never matched
    {"/DIR/FILE.TXT/", nullptr},
    {"//FILE.TXT;12", nullptr},
    {"/", nullptr},
    // Bytes equal once bit 0x20 is cleared: 5F/7F, 30/10, 40/60, 5B/7B, C1/E1.
    {"/_0@[\xC1", "20:_0@[\xC1"},
    {"/\x7F\x10`{\xE1", "20:_0@[\xC1"},
    {"/_1@[\xC1", nullptr},
    {"/_0@[\xC2", nullptr},
    // Own and parent records are recognised after the version rule.
    {"/\x01", nullptr},
};

TEST_F(Lookup, NamesVersionsAndCase)
{
    const tree t = names_tree();
    for (sector_layout kind : both_kinds) {
        store(t.image, kind);
        for (const NameCase& c : name_cases) {
            SCOPED_TRACE("kind " + layout_name(kind) + " path " + ::testing::PrintToString(std::string(c.path)));
            std::uint64_t expected = 0;
            if (c.record != nullptr) {
                auto [lba, offset] = t.at.at(c.record);
                expected = position(kind, lba, offset);
            }
            EXPECT_EQ(lookup(c.path, 20, SECTOR), expected);
        }
    }
}

TEST_F(Lookup, RawPositionCountsTheBytesBeforeTheUserData)
{
    iso_bytes image = new_image(40);
    // Own and parent records take 0x44 bytes, so FILE starts at 0x44.
    put_records(image, 20, {own_rec(20), parent_rec(20), file_rec("FILE;1", 30)});
    store(image, sector_layout::raw_mode1_2352);
    EXPECT_EQ(lookup("/FILE", 20, SECTOR), 20u * 2352 + 16 + 0x44);
    store(image, sector_layout::user_data_2048);
    EXPECT_EQ(lookup("/FILE", 20, SECTOR), 20u * 2048 + 0x44);
}

TEST_F(Lookup, FoundRecordIsReturnedAsRead)
{
    // The plan takes the file's location, length and flags from here.
    iso_bytes image = new_image(40);
    put_records(image, 20, {own_rec(20), parent_rec(20), dir_rec("SUB", 21)});
    const auto offsets =
        put_records(image, 21, {own_rec(21), parent_rec(20), {0x01020304u, 0xA0B0C0D0u, 0x81, "MULTI;1"}});
    for (sector_layout kind : both_kinds) {
        SCOPED_TRACE(layout_name(kind));
        store(image, kind);
        const std::optional<found_record> found =
            find_file_record(opened_as("image", stored_layout), "/SUB/MULTI", {20, SECTOR});
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(found->position, (user_position{21, offsets[2]}));
        EXPECT_EQ(found->lba, 21u);
        EXPECT_EQ(found->offset, offsets[2]);
        EXPECT_EQ(found->extent, 0x01020304u);
        EXPECT_EQ(found->size, 0xA0B0C0D0u);
        EXPECT_EQ(found->flags, 0x81);
    }
}

TEST_F(Lookup, SubtreeIsSearchedWhereItsRecordIsMet)
{
    // A file record whose identifier holds a '/' gives the same candidate
    // path as a file inside a directory; the one met first in pre-order wins.
    struct OrderCase {
        bool directory_first;
        std::uint32_t found_lba;
    };
    constexpr OrderCase cases[] = {{true, 21}, {false, 20}};
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.directory_first);
        iso_bytes image = new_image(40);
        const dir_record sub = dir_rec("SUB", 21);
        const dir_record flat = file_rec("SUB/X;1", 30);
        const auto root = put_records(
            image, 20, {own_rec(20), parent_rec(20), c.directory_first ? sub : flat, c.directory_first ? flat : sub});
        const auto inner = put_records(image, 21, {own_rec(21), parent_rec(20), file_rec("X;1", 31)});
        store(image, sector_layout::user_data_2048);
        const std::uint32_t offset = c.found_lba == 21 ? inner[2] : root[c.directory_first ? 3 : 2];
        EXPECT_EQ(lookup("/SUB/X", 20, SECTOR), position(sector_layout::user_data_2048, c.found_lba, offset));
    }
}

TEST_F(Lookup, SectorsOfADirectory)
{
    // Root of six sectors (20..25) given as five sectors and one byte.
    iso_bytes image = new_image(40);
    // 20: records fill the user data to its very last byte.
    std::uint32_t offset = put_record(image, 20, 0, own_rec(20));
    offset = pad_to(image, 20, put_record(image, 20, offset, parent_rec(20)), 1700);
    put_record(image, 20, offset, {30, 1, 0, "LAST20;1", SECTOR - offset});
    // 21: a zero length byte in the middle hides what lies behind it.
    const std::uint32_t end21 = put_record(image, 21, 0, file_rec("FIRST21;1", 31));
    put_record(image, 21, end21 + 2, file_rec("HIDDEN21;1", 31));
    // 22: a record too short for its fixed fields is walked past by its length.
    offset = put_record(image, 22, 0, file_rec("FIRST22;1", 31));
    put_record(image, 22, put_record(image, 22, offset, {31, 1, 0, "", 20}), file_rec("BEHIND22;1", 31));
    // 23: an identifier longer than its record is read on into the next
    // record ("LONGNAM" and that record's length byte), then walked past.
    offset = put_record(image, 23, 0, file_rec("FIRST23;1", 31));
    put_record(image, 23, put_record(image, 23, offset, {31, 1, 0, "LONGNAME;1", 40, 30}), file_rec("BEHIND23;1", 31));
    // 24: a record running past the sector's end.
    offset = pad_to(image, 24, put_record(image, 24, 0, file_rec("FIRST24;1", 31)), 1900);
    put_record(image, 24, offset, {31, 1, 0, "CROSS;1", 200});
    // 25: a length byte so close to the end that the fixed fields cannot fit;
    // in a 2048-byte image any look at them would leave the sector buffer.
    offset = pad_to(image, 25, put_record(image, 25, 0, file_rec("FIRST25;1", 31)), 2030);
    user_data(image, 25)[offset] = 40;

    for (sector_layout kind : both_kinds) {
        SCOPED_TRACE(kind);
        store(image, kind);
        const std::uint32_t size = 5 * SECTOR + 1;
        EXPECT_EQ(lookup("/LAST20", 20, size), position(kind, 20, 1700));
        EXPECT_EQ(lookup("/FIRST21", 20, size), position(kind, 21, 0));
        EXPECT_EQ(lookup("/HIDDEN21", 20, size), 0u);
        EXPECT_EQ(lookup("/FIRST22", 20, size), position(kind, 22, 0));
        EXPECT_EQ(lookup("/BEHIND22", 20, size), position(kind, 22, 42 + 20));
        EXPECT_EQ(lookup("/LONGNAME", 20, size), 0u);
        EXPECT_EQ(lookup("/LONGNAM,", 20, size), position(kind, 23, 42));
        EXPECT_EQ(lookup("/BEHIND23", 20, size), position(kind, 23, 42 + 40));
        EXPECT_EQ(lookup("/FIRST24", 20, size), position(kind, 24, 0));
        EXPECT_EQ(lookup("/CROSS", 20, size), 0u);
        EXPECT_EQ(lookup("/FIRST25", 20, size), position(kind, 25, 0));
        EXPECT_EQ(lookup("/NONE", 20, size), 0u);
        // One sector less: sector 25 is not part of the directory.
        EXPECT_EQ(lookup("/FIRST25", 20, 5 * SECTOR), 0u);
    }
}

TEST_F(Lookup, WalkOfASectorIsBoundedByTheSectorNotTheDataLength)
{
    // The root claims 100 bytes, but its sector's records run on to 600.
    iso_bytes image = new_image(40);
    std::uint32_t offset = put_record(image, 20, 0, own_rec(20, 100));
    offset = pad_to(image, 20, put_record(image, 20, offset, parent_rec(20, 100)), 600);
    put_record(image, 20, offset, file_rec("BEYOND;1", 30));
    store(image, sector_layout::user_data_2048);
    EXPECT_EQ(lookup("/BEYOND", 20, 100), position(sector_layout::user_data_2048, 20, 600));
}

TEST_F(Lookup, DirectoryDataLengths)
{
    iso_bytes image = new_image(40);
    put_records(image, 20, {own_rec(20), parent_rec(20), file_rec("F;1", 30)});
    store(image, sector_layout::user_data_2048);
    // Length 0 reads nothing, not even a sector far past the image's end.
    EXPECT_EQ(lookup("/F", 1000000, 0), 0u);
    // A length of 4 GiB - 1 walks on until the image ends, then stops.
    EXPECT_EQ(failure_of([] { lookup("/NONE", 20, 0xFFFFFFFFu); }), "Read past the end");
    // An extent at the top of the LBA range does not wrap to sector 0.
    EXPECT_EQ(failure_of([] { lookup("/F", 0xFFFFFFFFu, 2 * SECTOR); }), "Read past the end");
    EXPECT_EQ(failure_of([] { lookup("/F", 40, SECTOR); }), "Read past the end");
}

TEST_F(Lookup, CandidatePathsLongerThan255CharactersNeverMatch)
{
    const std::string d(100, 'D');
    iso_bytes image = new_image(40);
    put_records(image, 20, {own_rec(20), parent_rec(20), dir_rec(d, 21)});
    // "/" + 100 + "/" + 153 = 255 characters; 154 makes 256.
    put_records(image, 21,
                {own_rec(21), parent_rec(20), file_rec(std::string(153, 'E') + ";1", 30),
                 file_rec(std::string(154, 'F') + ";1", 30),
                 // A directory that cannot be named is not entered: this
                 // one points back at the root and would be a loop.
                 dir_rec(std::string(154, 'G'), 20)});
    store(image, sector_layout::user_data_2048);
    const std::string fits = "/" + d + "/" + std::string(153, 'E');
    const std::string too_long = "/" + d + "/" + std::string(154, 'F');
    ASSERT_EQ(fits.size(), 255u);
    std::uint64_t found = 1;
    EXPECT_EQ(failure_of([&] { found = lookup(fits, 20, SECTOR); }), "");
    EXPECT_EQ(found, position(sector_layout::user_data_2048, 21, 68));
    EXPECT_EQ(failure_of([&] { found = lookup(too_long, 20, SECTOR); }), "");
    EXPECT_EQ(found, 0u);
}

TEST_F(Lookup, LoopingTreesAreRefused)
{
    struct LoopCase {
        const char* name;
        std::vector<dir_record> root;
        std::vector<dir_record> sub;  // directory at 21
    };
    const LoopCase cases[] = {
        {"subdirectory pointing at itself",
         {own_rec(20), parent_rec(20), dir_rec("SUB", 21)},
         {own_rec(21), parent_rec(20), dir_rec("SELF", 21)}},
        {"subdirectory pointing at the root",
         {own_rec(20), parent_rec(20), dir_rec("SUB", 21)},
         {own_rec(21), parent_rec(20), dir_rec("UP", 20)}},
        {"two records for one directory",
         {own_rec(20), parent_rec(20), dir_rec("A", 21), dir_rec("B", 21)},
         {own_rec(21), parent_rec(20), file_rec("X;1", 30)}},
        {"two directories sharing a sector",
         {own_rec(20), parent_rec(20), dir_rec("A", 21, 2 * SECTOR), dir_rec("B", 22)},
         {own_rec(21), parent_rec(20), file_rec("X;1", 30)}},
    };
    for (const LoopCase& c : cases) {
        SCOPED_TRACE(c.name);
        iso_bytes image = new_image(40);
        put_records(image, 20, c.root);
        put_records(image, 21, c.sub);
        store(image, sector_layout::user_data_2048);
        EXPECT_EQ(failure_of([] { lookup("/NOWHERE", 20, SECTOR); }), "Directory loop in the CD image");
    }
}

}  // namespace
