// Where the views of ISO 9660's structures find their fields: a directory
// record, the primary volume descriptor, a system use entry and the CD-XA
// entry, each field read from bytes placed by hand and written back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "iso9660/iso9660.h"
#include "support/field_table.h"

namespace {

TEST(Views, DirectoryRecordFields)
{
    using v = directory_record_view;
    check_fields(64,
                 {
                     {"length", 0, 1, false, false, [](std::uint8_t* b) { return v{b}.length(); }, {}},
                     {"extent", 2, 4, false, true, [](std::uint8_t* b) { return v{b}.extent(); },
                      [](std::uint8_t* b, std::uint64_t x) { v{b}.set_extent(static_cast<std::uint32_t>(x)); }},
                     {"data size", 10, 4, false, true, [](std::uint8_t* b) { return v{b}.data_size(); },
                      [](std::uint8_t* b, std::uint64_t x) { v{b}.set_data_size(static_cast<std::uint32_t>(x)); }},
                     {"flags", 25, 1, false, false, [](std::uint8_t* b) { return v{b}.flags(); }, {}},
                     {"identifier length", 32, 1, false, false, [](std::uint8_t* b) { return v{b}.name_length(); }, {}},
                 });
}

TEST(Views, VolumeDescriptorFields)
{
    using v = volume_descriptor_view;
    check_fields(
        2048,
        {
            {"type", 0, 1, false, false, [](std::uint8_t* b) { return v{b}.type(); }, {}},
            {"version", 6, 1, false, false, [](std::uint8_t* b) { return v{b}.version(); }, {}},
            {"escape sequences", 88, 1, false, false, [](std::uint8_t* b) { return *v{b}.escape_sequences(); }, {}},
            {"volume space size", 80, 4, false, true, [](std::uint8_t* b) { return v{b}.volume_space_size(); },
             [](std::uint8_t* b, std::uint64_t x) { v{b}.set_volume_space_size(static_cast<std::uint32_t>(x)); }},
            {"path table size", 132, 4, false, false, [](std::uint8_t* b) { return v{b}.path_table_size(); }, {}},
            {"type L table", 140, 4, false, false, [](std::uint8_t* b) { return v{b}.path_table_lba(0); }, {}},
            {"optional type L table", 144, 4, false, false, [](std::uint8_t* b) { return v{b}.path_table_lba(1); }, {}},
            {"type M table", 148, 4, true, false, [](std::uint8_t* b) { return v{b}.path_table_lba(2); }, {}},
            {"optional type M table", 152, 4, true, false, [](std::uint8_t* b) { return v{b}.path_table_lba(3); }, {}},
            {"root extent", 156 + 2, 4, false, false, [](std::uint8_t* b) { return v{b}.root_record().extent(); }, {}},
            {"root size",
             156 + 10,
             4,
             false,
             false,
             [](std::uint8_t* b) { return v{b}.root_record().data_size(); },
             {}},
        });
}

TEST(Views, SystemUseEntryFields)
{
    using v = system_use_entry_view;
    check_fields(28, {
                         {"length", 2, 1, false, false, [](std::uint8_t* b) { return v{b}.length(); }, {}},
                         {"block", 4, 4, false, true, [](std::uint8_t* b) { return v{b}.block(); },
                          [](std::uint8_t* b, std::uint64_t x) { v{b}.set_block(static_cast<std::uint32_t>(x)); }},
                         {"area offset", 12, 4, false, false, [](std::uint8_t* b) { return v{b}.area_offset(); }, {}},
                         {"area length", 20, 4, false, false, [](std::uint8_t* b) { return v{b}.area_length(); }, {}},
                         {"flags", 4, 1, false, false, [](std::uint8_t* b) { return v{b}.flags(); }, {}},
                         {"SP skip", 6, 1, false, false, [](std::uint8_t* b) { return v{b}.sp_skip(); }, {}},
                     });
}

// Which entries the walk and the readers take for what: a CE needs its 28
// bytes, CL and PL their 12, an SP its check bytes.
struct EntryKindCase {
    std::vector<std::uint8_t> bytes;
    bool continuation, link, sp;
};

TEST(Views, SystemUseEntryKinds)
{
    const EntryKindCase cases[] = {
        {{'C', 'E', 28, 1}, true, false, false},
        {{'C', 'E', 27, 1}, false, false, false},
        {{'C', 'L', 12, 1}, false, true, false},
        {{'P', 'L', 12, 1}, false, true, false},
        {{'P', 'L', 11, 1}, false, false, false},
        {{'S', 'P', 7, 1, 0xBE, 0xEF, 0}, false, false, true},
        {{'S', 'P', 7, 1, 0xBE, 0xEE, 0}, false, false, false},
        {{'S', 'P', 6, 1, 0xBE, 0xEF, 0}, false, false, false},
        {{'N', 'M', 28, 1}, false, false, false},
    };
    for (const EntryKindCase& c : cases) {
        std::vector<std::uint8_t> bytes = c.bytes;
        bytes.resize(28);
        const system_use_entry_view entry{bytes.data()};
        SCOPED_TRACE(std::string(bytes.begin(), bytes.begin() + 2) + " " + std::to_string(bytes[2]));
        EXPECT_EQ(entry.is_continuation(), c.continuation);
        EXPECT_EQ(entry.is_link(), c.link);
        EXPECT_EQ(entry.is_sp(), c.sp);
    }
}

// XA attributes, big-endian at 4: Form 2 or interleaved marks a file's
// sectors as Form 2, and only with the signature at 6.
TEST(Views, XaEntryMarksForm2)
{
    struct Case {
        std::uint8_t high, low;
        char signature[2];
        bool form2;
    };
    const Case cases[] = {{0x10, 0x00, {'X', 'A'}, true},  {0x20, 0x05, {'X', 'A'}, true},
                          {0x08, 0x10, {'X', 'A'}, false}, {0x10, 0x00, {'X', 'B'}, false},
                          {0x00, 0x30, {'X', 'A'}, false}, {0x55, 0x00, {'Y', 'A'}, false}};
    for (const Case& c : cases) {
        std::uint8_t bytes[14] = {};
        bytes[4] = c.high;
        bytes[5] = c.low;
        bytes[6] = static_cast<std::uint8_t>(c.signature[0]);
        bytes[7] = static_cast<std::uint8_t>(c.signature[1]);
        const xa_entry_view xa{bytes};
        SCOPED_TRACE(int{c.high});
        EXPECT_EQ(xa.attributes(), c.high << 8 | c.low);
        EXPECT_EQ(xa.marks_form2(), c.form2);
    }
}

}  // namespace
