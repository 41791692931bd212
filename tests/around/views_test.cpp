// Where the views of the structures around the volume find their fields:
// the MBR and its entries, the GPT header and entries, El Torito's boot
// record and catalog entries, and the boot information table.
#include <gtest/gtest.h>

#include <cstdint>

#include "around/boot.h"
#include "around/partitions.h"
#include "support/field_table.h"

namespace {

auto u32(std::uint64_t x)
{
    return static_cast<std::uint32_t>(x);
}

TEST(AroundViews, MbrFields)
{
    check_fields(512,
                 {
                     {"boot pointer", 432, 8, false, false, [](std::uint8_t* b) { return mbr_view{b}.boot_pointer(); },
                      [](std::uint8_t* b, std::uint64_t x) { mbr_view{b}.set_boot_pointer(x); }},
                     {"third entry's type",
                      446 + 2 * 16 + 4,
                      1,
                      false,
                      false,
                      [](std::uint8_t* b) { return mbr_view{b}.entry(2).type(); },
                      {}},
                     {"second entry's start", 446 + 16 + 8, 4, false, false,
                      [](std::uint8_t* b) { return mbr_view{b}.entry(1).start(); },
                      [](std::uint8_t* b, std::uint64_t x) { mbr_view{b}.entry(1).set_start(u32(x)); }},
                     {"fourth entry's count", 446 + 3 * 16 + 12, 4, false, false,
                      [](std::uint8_t* b) { return mbr_view{b}.entry(3).count(); },
                      [](std::uint8_t* b, std::uint64_t x) { mbr_view{b}.entry(3).set_count(u32(x)); }},
                     {"first entry's first CHS",
                      446 + 1,
                      1,
                      false,
                      false,
                      [](std::uint8_t* b) { return std::uint64_t{*mbr_view{b}.entry(0).chs_first()}; },
                      {}},
                     {"first entry's last CHS",
                      446 + 5,
                      1,
                      false,
                      false,
                      [](std::uint8_t* b) { return std::uint64_t{*mbr_view{b}.entry(0).chs_last()}; },
                      {}},
                 });
    std::uint8_t mbr[512] = {};
    EXPECT_FALSE(mbr_view{mbr}.has_signature());
    mbr[510] = 0x55;
    mbr[511] = 0xAA;
    EXPECT_TRUE(mbr_view{mbr}.has_signature());
}

TEST(AroundViews, GptFields)
{
    using h = gpt_header_view;
    check_fields(512, {
                          {"header size", 12, 4, false, false, [](std::uint8_t* b) { return h{b}.header_size(); }, {}},
                          {"header CRC", 16, 4, false, false, [](std::uint8_t* b) { return h{b}.header_crc(); },
                           [](std::uint8_t* b, std::uint64_t x) { h{b}.set_header_crc(u32(x)); }},
                          {"own block", 24, 8, false, false, [](std::uint8_t* b) { return h{b}.own(); },
                           [](std::uint8_t* b, std::uint64_t x) { h{b}.set_own(x); }},
                          {"other block", 32, 8, false, false, [](std::uint8_t* b) { return h{b}.other(); },
                           [](std::uint8_t* b, std::uint64_t x) { h{b}.set_other(x); }},
                          {"first usable", 40, 8, false, false, [](std::uint8_t* b) { return h{b}.first_usable(); },
                           [](std::uint8_t* b, std::uint64_t x) { h{b}.set_first_usable(x); }},
                          {"last usable", 48, 8, false, false, [](std::uint8_t* b) { return h{b}.last_usable(); },
                           [](std::uint8_t* b, std::uint64_t x) { h{b}.set_last_usable(x); }},
                          {"entries at", 72, 8, false, false, [](std::uint8_t* b) { return h{b}.entries_at(); },
                           [](std::uint8_t* b, std::uint64_t x) { h{b}.set_entries_at(x); }},
                          {"entry count", 80, 4, false, false, [](std::uint8_t* b) { return h{b}.entry_count(); }, {}},
                          {"entry size", 84, 4, false, false, [](std::uint8_t* b) { return h{b}.entry_size(); }, {}},
                          {"entries CRC", 88, 4, false, false, [](std::uint8_t* b) { return get_le32(b + 88); },
                           [](std::uint8_t* b, std::uint64_t x) { h{b}.set_entries_crc(u32(x)); }},
                      });
    check_fields(128,
                 {
                     {"entry first", 32, 8, false, false, [](std::uint8_t* b) { return gpt_entry_view{b}.first(); },
                      [](std::uint8_t* b, std::uint64_t x) { gpt_entry_view{b}.set_first(x); }},
                     {"entry last", 40, 8, false, false, [](std::uint8_t* b) { return gpt_entry_view{b}.last(); },
                      [](std::uint8_t* b, std::uint64_t x) { gpt_entry_view{b}.set_last(x); }},
                 });
    // An entry is used when any byte of its 16-byte type is set, and only then.
    std::uint8_t entry[128] = {};
    entry[16] = 1;
    EXPECT_FALSE(gpt_entry_view{entry}.in_use());
    entry[15] = 1;
    EXPECT_TRUE(gpt_entry_view{entry}.in_use());
}

TEST(AroundViews, ElToritoFields)
{
    check_fields(2048,
                 {
                     {"catalog", 71, 4, false, false, [](std::uint8_t* b) { return boot_record_view{b}.catalog(); },
                      [](std::uint8_t* b, std::uint64_t x) { boot_record_view{b}.set_catalog(u32(x)); }},
                 });
    using e = catalog_entry_view;
    check_fields(
        32, {
                {"header id", 0, 1, false, false, [](std::uint8_t* b) { return e{b}.header_id(); }, {}},
                {"section entries", 2, 2, false, false, [](std::uint8_t* b) { return e{b}.section_entries(); }, {}},
                {"sector count", 6, 2, false, false, [](std::uint8_t* b) { return e{b}.sector_count(); },
                 [](std::uint8_t* b, std::uint64_t x) { e{b}.set_sector_count(static_cast<std::uint16_t>(x)); }},
                {"load RBA", 8, 4, false, false, [](std::uint8_t* b) { return e{b}.load_rba(); },
                 [](std::uint8_t* b, std::uint64_t x) { e{b}.set_load_rba(u32(x)); }},
            });
    using t = info_table_view;
    check_fields(64, {
                         {"PVD", 8, 4, false, false, [](std::uint8_t* b) { return t{b}.pvd_lba(); },
                          [](std::uint8_t* b, std::uint64_t x) { t{b}.set_pvd_lba(u32(x)); }},
                         {"file LBA", 12, 4, false, false, [](std::uint8_t* b) { return t{b}.file_lba(); },
                          [](std::uint8_t* b, std::uint64_t x) { t{b}.set_file_lba(u32(x)); }},
                         {"file length", 16, 4, false, false, [](std::uint8_t* b) { return t{b}.file_length(); },
                          [](std::uint8_t* b, std::uint64_t x) { t{b}.set_file_length(u32(x)); }},
                         {"checksum", 20, 4, false, false, [](std::uint8_t* b) { return t{b}.checksum(); },
                          [](std::uint8_t* b, std::uint64_t x) { t{b}.set_checksum(u32(x)); }},
                     });
}

// The entries a catalog walk tells apart by their first byte, and the
// validation entry by its key too.
TEST(AroundViews, CatalogEntryKinds)
{
    std::uint8_t entry[32] = {};
    entry[0] = 0x01;
    EXPECT_FALSE(catalog_entry_view{entry}.is_validation());
    entry[30] = 0x55;
    entry[31] = 0xAA;
    EXPECT_TRUE(catalog_entry_view{entry}.is_validation());
    struct Case {
        std::uint8_t id;
        bool section;
    };
    for (const Case c : {Case{0x90, true}, Case{0x91, true}, Case{0x00, false}, Case{0x88, false}, Case{0x44, false},
                         Case{0x92, false}}) {
        entry[0] = c.id;
        EXPECT_EQ(catalog_entry_view{entry}.is_section_header(), c.section) << int{c.id};
    }
}

}  // namespace
