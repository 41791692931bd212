// What a resize does to records other than the replaced file's own: the
// check refuses what would point at bytes not its own and lists the file's
// other names; the relocation keeps those names and moves Rock Ridge block
// numbers with their sectors.
#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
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

using ResizeRules = in_scratch_dir;

constexpr const char* LAYOUT = "CD image layout not supported for resizing";
constexpr std::uint32_t FILE_LBA = 30;
constexpr std::uint32_t FILE_SIZE = 3 * SECTOR;  // 30..32
constexpr std::uint32_t OWN_OFFSET = 68;         // after "." and ".."

void store(const iso_bytes& image, sector_layout kind = sector_layout::user_data_2048)
{
    put_file("image", in_layout(image, kind));
    stored_layout = kind;
}

user_position position(std::uint32_t lba, std::uint32_t offset)
{
    return {lba, offset};
}

extent_moves rules_for(std::uint32_t old_size, std::int32_t delta, std::uint32_t own_offset = OWN_OFFSET)
{
    return {{position(20, own_offset), FILE_LBA, old_size, static_cast<std::uint32_t>(user_sectors(old_size)), delta},
            old_size};
}

// Root at 20 holding the replaced file and then the record under test.
iso_bytes root_with(std::uint32_t old_size, const dir_record& other)
{
    iso_bytes image = new_image(60);
    put_records(image, 20, {own_rec(20), parent_rec(20), file_rec("FILE;1", FILE_LBA, old_size), other});
    return image;
}

struct RuleCase {
    const char* name;
    std::uint32_t old_size;
    dir_record other;
    bool refused;
    bool same_file = false;
};

const RuleCase rule_cases[] = {
    {"file before the extent", FILE_SIZE, file_rec("B;1", 29, SECTOR), false},
    {"file starting before and spanning it", FILE_SIZE, file_rec("S;1", 28, 6 * SECTOR), false},
    {"another name of the file", FILE_SIZE, file_rec("A;1", FILE_LBA, FILE_SIZE), false, true},
    {"a name at its location with another length", FILE_SIZE, file_rec("A;1", FILE_LBA, 100), true},
    {"a file inside the extent", FILE_SIZE, file_rec("I;1", FILE_LBA + 1, 10), true},
    {"a file in the extent's last sector", FILE_SIZE, file_rec("I;1", FILE_LBA + 2, 10), true},
    {"a file just after the extent", FILE_SIZE, file_rec("N;1", FILE_LBA + 3, 10), false},
    {"an empty file inside the extent", FILE_SIZE, file_rec("E;1", FILE_LBA + 1, 0), false},
    {"an empty file at its location", FILE_SIZE, file_rec("E;1", FILE_LBA, 0), false},
    {"a directory at its location", FILE_SIZE, dir_rec("D", FILE_LBA, FILE_SIZE), true},
    {"a directory overlapping its first sector", FILE_SIZE, dir_rec("D", FILE_LBA - 1, 2 * SECTOR), true},
    {"a directory just before it", FILE_SIZE, dir_rec("D", FILE_LBA - 1), false},
    {"a directory just after it", FILE_SIZE, dir_rec("D", FILE_LBA + 3), false},
    {"a record too short for its fields", FILE_SIZE, {40, 1, 0, "", 30, 0}, true},
    // An empty target's location is the next file's: that file moves.
    {"empty target: a file at its location", 0, file_rec("N;1", FILE_LBA, 10), false},
    {"empty target: an empty file at its location", 0, file_rec("E;1", FILE_LBA, 0), false},
    {"empty target: a directory at its location", 0, dir_rec("D", FILE_LBA), true},
    {"empty target: a directory spanning its location", 0, dir_rec("D", FILE_LBA - 1, 2 * SECTOR), true},
};

TEST_F(ResizeRules, CheckRefusesRecordsThatWouldReadBytesNotTheirOwn)
{
    for (const RuleCase& c : rule_cases) {
        SCOPED_TRACE(c.name);
        store(root_with(c.old_size, c.other));
        std::vector<user_position> same_file;
        const std::string outcome = failure_of([&] {
            same_file = check_directory_tree(opened_as("image", stored_layout), {20, SECTOR},
                                             {rules_for(c.old_size, c.old_size ? 2 : 1)}, {});
        });
        EXPECT_EQ(outcome, c.refused ? LAYOUT : "");
        if (!c.refused) {
            const std::uint32_t other_offset = OWN_OFFSET + 40;  // "FILE;1" takes 40 bytes
            EXPECT_EQ(same_file, c.same_file ? std::vector<user_position>{position(20, other_offset)}
                                             : std::vector<user_position>{});
        }
    }
}

TEST_F(ResizeRules, DirectorySectorsInsideAPathTableAreRefused)
{
    // The path tables' relocation would rewrite the directory's records as
    // table entries.
    store(root_with(FILE_SIZE, dir_rec("D", 25)));
    for (const sector_range& table : {sector_range{25, 26}, sector_range{24, 27}, sector_range{20, 21}}) {
        SCOPED_TRACE(table.first);
        EXPECT_EQ(failure_of([&] {
                      check_directory_tree(opened_as("image", stored_layout), {20, SECTOR}, {rules_for(FILE_SIZE, 2)},
                                           {table});
                  }),
                  LAYOUT);
    }
    EXPECT_EQ(failure_of([] {
                  check_directory_tree(opened_as("image", stored_layout), {20, SECTOR}, {rules_for(FILE_SIZE, 2)},
                                       {{21, 25}, {26, 28}});
              }),
              "");
}

TEST_F(ResizeRules, SurveyInPlaceFindsOtherNamesAndSkipsWhatItCannotRead)
{
    iso_bytes image = new_image(60);
    const auto root = put_records(image, 20,
                                  {own_rec(20), parent_rec(20), file_rec("FILE;1", FILE_LBA, FILE_SIZE),
                                   file_rec("A;1", FILE_LBA, FILE_SIZE), file_rec("B;1", FILE_LBA, 10),
                                   dir_rec("SUB", 21), dir_rec("LOOP", 20), dir_rec("OFF", 5000)});
    const auto sub = put_records(image, 21, {own_rec(21), parent_rec(20), file_rec("S;1", FILE_LBA, FILE_SIZE)});
    store(image);
    std::vector<user_position> found;
    EXPECT_EQ(
        failure_of([&] {
            found = find_same_file_records(opened_as("image", stored_layout), {20, SECTOR}, {rules_for(FILE_SIZE, 0)});
        }),
        "");
    EXPECT_EQ(found, (std::vector<user_position>{position(20, root[3]), position(21, sub[2])}));
}

// System use entries, as Rock Ridge writes them.
iso_bytes sp_entry(std::uint8_t skip)
{
    return {'S', 'P', 7, 1, 0xBE, 0xEF, skip};
}

iso_bytes both(std::uint32_t value)
{
    iso_bytes out(8);
    set_both32(out.data(), value);
    return out;
}

iso_bytes ce_entry(std::uint32_t block, std::uint32_t offset, std::uint32_t length)
{
    iso_bytes out = {'C', 'E', 28, 1};
    for (std::uint32_t v : {block, offset, length}) {
        const iso_bytes b = both(v);
        out.insert(out.end(), b.begin(), b.end());
    }
    return out;
}

iso_bytes link_entry(char kind, std::uint32_t block)
{
    iso_bytes out = {static_cast<std::uint8_t>(kind), 'L', 12, 1};
    const iso_bytes b = both(block);
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

iso_bytes join(std::initializer_list<iso_bytes> parts)
{
    iso_bytes out;
    for (const iso_bytes& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

// The record with a system use area after its identifier (and pad byte).
dir_record with_system_use(dir_record r, const iso_bytes& area)
{
    r.name_length = static_cast<std::uint32_t>(r.name.size());
    if (r.name.size() % 2 == 0) r.name += '\0';
    r.name.append(area.begin(), area.end());
    r.length = 33 + static_cast<std::uint32_t>(r.name.size());
    r.length += r.length & 1;
    return r;
}

// A rebuilt image (delta 2) whose Rock Ridge blocks still hold the old
// numbers: the root's "." names a continuation area at 45 (now 47), whose CE
// chains to 46 (now 48), which holds a PL entry for 44 (now 46); a
// placeholder's CL names 41 (now 43); numbers before the file stay. The SP
// entry asks to skip 28 bytes, where a bogus CE inside the extent lies.
// Offset of FILE;1 in the root.
constexpr std::uint32_t RR_FILE_OFFSET = 70 + 34;

iso_bytes rock_ridge_image(bool relocated)
{
    const std::uint32_t d = relocated ? 2 : 0;
    iso_bytes image = new_image(60);
    const iso_bytes skipped = ce_entry(FILE_LBA + 1, 0, 28);
    const auto offsets =
        put_records(image, 20,
                    {with_system_use(own_rec(20), join({sp_entry(28), ce_entry(45 + d, 100, 28)})), parent_rec(20),
                     file_rec("FILE;1", FILE_LBA, FILE_SIZE),
                     with_system_use(file_rec("PLACE;1", 0, 0), join({skipped, link_entry('C', 41 + d)})),
                     with_system_use(file_rec("EARLY;1", 25, 10), join({skipped, link_entry('C', 24)}))});
    if (offsets[2] != RR_FILE_OFFSET) throw std::logic_error("fixture layout");
    std::copy_n(ce_entry(46 + d, 0, 40).begin(), 28, user_data(image, 47) + 100);
    const iso_bytes pl = join({link_entry('P', 44 + d), {'S', 'T', 4, 1}, link_entry('P', 45)});
    std::copy(pl.begin(), pl.end(), user_data(image, 48));
    return image;
}

TEST_F(ResizeRules, RockRidgeBlocksMoveWithTheirSectors)
{
    for (sector_layout kind : {sector_layout::user_data_2048, sector_layout::raw_mode1_2352}) {
        SCOPED_TRACE(kind);
        store(rock_ridge_image(false), kind);
        EXPECT_EQ(failure_of([&] {
                      relocate_directory_extents(opened_as("image", stored_layout), {20, SECTOR},
                                                 {rules_for(FILE_SIZE, 2, RR_FILE_OFFSET)}, {});
                  }),
                  "");
        // Nothing after the ST entry is taken for an entry.
        EXPECT_EQ(file_bytes("image"), in_layout(rock_ridge_image(true), kind));
    }
}

TEST_F(ResizeRules, RockRidgeBlocksTheCheckRefuses)
{
    struct BlockCase {
        const char* name;
        iso_bytes root_area;  // after the SP entry of the root's "."
        bool refused;
    };
    const BlockCase cases[] = {
        {"continuation area inside the extent", ce_entry(FILE_LBA + 1, 0, 28), true},
        {"child link inside the extent", link_entry('C', FILE_LBA + 2), true},
        {"parent link just after it", link_entry('P', FILE_LBA + 3), false},
        {"continuation area leaving its sector", ce_entry(40, 2040, 28), true},
        {"continuation area in a directory sector", join({ce_entry(21, 100, 28)}), true},
        {"continuation area on the terminator", ce_entry(17, 0, 28), true},
    };
    for (const BlockCase& c : cases) {
        SCOPED_TRACE(c.name);
        iso_bytes image = new_image(60);
        const auto offsets = put_records(image, 20,
                                         {with_system_use(own_rec(20), join({sp_entry(0), c.root_area})),
                                          parent_rec(20), file_rec("FILE;1", FILE_LBA, FILE_SIZE), dir_rec("SUB", 21)});
        put_records(image, 21, {own_rec(21), parent_rec(20)});
        // Sector 21's area at 100 names a block that moves, so the
        // relocation would rewrite a directory sector.
        std::copy_n(link_entry('P', 50).begin(), 12, user_data(image, 21) + 100);
        store(image);
        std::vector<user_position> same_file;
        EXPECT_EQ(failure_of([&] {
                      same_file = check_directory_tree(opened_as("image", stored_layout), {20, SECTOR},
                                                       {rules_for(FILE_SIZE, 2, offsets[2])}, {});
                  }),
                  c.refused ? LAYOUT : "");
        EXPECT_TRUE(same_file.empty());
    }
}

}  // namespace
