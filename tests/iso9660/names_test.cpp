// The lookup by the other names readers show: which name set is asked when,
// Rock Ridge names compared exactly and followed through CL/RE, Joliet names
// with ASCII letters folded only, and the refusals of a path that names
// two files or a Joliet record no primary record can be told by.
#include <gtest/gtest.h>

#include <cstdint>
#include <map>
#include <string>

#include "fixtures/iso_builder.h"
#include "iso9660/iso9660.h"
#include "media/media.h"
#include "support/scratch_dir.h"

namespace {

using namespace std::string_literals;
using Names = in_scratch_dir;

struct FoldCase {
    const char* a;
    const char* b;
    bool match;
};
constexpr FoldCase fold_cases[] = {
    {"Translation Notes (English).txt", "TRANSLATION NOTES (ENGLISH).TXT", true},
    {"abc", "abc", true},
    {"\xC3\x89", "\xC3\xA9", false},  // É and é: only ASCII letters fold
    {"[", "{", false},                // nor other bytes one bit 0x20 apart
    {"_", "\x7F", false},
    {"a.txt", "a.txt ", false},
    {"", "", true},
};

TEST(JolietNames, OnlyAsciiLettersFold)
{
    for (const FoldCase& c : fold_cases) {
        SCOPED_TRACE(std::string(c.a) + " / " + c.b);
        EXPECT_EQ(joliet_names_match(c.a, c.b), c.match);
        EXPECT_EQ(joliet_names_match(c.b, c.a), c.match);
    }
}

// A record whose identifier is followed by system use entries.
dir_record with_entries(dir_record r, const std::string& entries)
{
    const std::size_t identifier = r.name.size();
    r.name_length = static_cast<std::uint32_t>(identifier);
    if (identifier % 2 == 0) r.name += '\0';
    r.name += entries;
    return r;
}

std::string entry(const char* signature, const std::string& body)
{
    return std::string(signature, 2) + static_cast<char>(4 + body.size()) + '\1' + body;
}

std::string nm(const std::string& name)
{
    return entry("NM", std::string(1, '\0') + name);
}

std::string both32(std::uint32_t value)
{
    std::string out(8, '\0');
    for (int i = 0; i < 4; ++i) {
        out[static_cast<std::size_t>(i)] = static_cast<char>(value >> (8 * i));
        out[static_cast<std::size_t>(7 - i)] = static_cast<char>(value >> (8 * i));
    }
    return out;
}

std::string ucs2(const std::string& ascii_or_latin1)
{
    std::string out;
    for (char c : ascii_or_latin1) {
        out += '\0';
        out += c;
    }
    return out;
}

// Primary tree (Rock Ridge names in quotes):
//   /UPPER.TXT "Mixed.txt" (30)   /MIXED.TXT "other.txt" (31)
//   /DIR "Folder" / F3.TXT "Inner Name.txt" (32)
//   /DEEP "deep": CL to 22, whose F4.TXT is "Deep File.txt" (33)
//   /RR_MOVED "rr_moved" / DEEP "deep" (RE, at 22)
// Joliet tree at 40: "Long Joliet Name.txt" (30's data), "Other.txt"
// (32's), "\xC9.txt" (31's), "Joliet Only.txt" (34, no primary record),
// "Empty.txt" (35, length 0).
struct names_image {
    iso_bytes image = new_image(50);
    std::map<std::string, std::uint32_t> lba_of;  // file name: sector of its record
    std::map<std::string, std::uint32_t> offset_of;
};

names_image build_names_image()
{
    names_image t;
    iso_bytes& image = t.image;
    // The Joliet descriptor at 17, the terminator after it.
    std::uint8_t* svd = user_data(image, 17);
    std::copy_n(user_data(image, 16), SECTOR, svd);
    svd[0] = 2;
    svd[88] = '%';
    svd[89] = '/';
    svd[90] = 'E';
    put_record(image, 17, AT_ROOT, own_rec(40));
    const std::uint8_t terminator[] = {255, 'C', 'D', '0', '0', '1', 1};
    std::copy(std::begin(terminator), std::end(terminator), user_data(image, 18));
    set_root(image, 20, SECTOR);

    const std::string sp = entry("SP", "\xBE\xEF\0"s);
    const auto root = put_records(
        image, 20,
        {with_entries(own_rec(20), sp), parent_rec(20), with_entries(file_rec("UPPER.TXT;1", 30), nm("Mixed.txt")),
         with_entries(file_rec("MIXED.TXT;1", 31), nm("other.txt")), with_entries(dir_rec("DIR", 21), nm("Folder")),
         with_entries(file_rec("DEEP", 0, 0), nm("deep") + entry("CL", both32(22))),
         with_entries(dir_rec("RR_MOVED", 23), nm("rr_moved"))});
    t.lba_of = {{"UPPER", 20}, {"MIXED", 20}};
    t.offset_of = {{"UPPER", root[2]}, {"MIXED", root[3]}};
    const auto dir = put_records(
        image, 21, {own_rec(21), parent_rec(20), with_entries(file_rec("F3.TXT;1", 32), nm("Inner Name.txt"))});
    const auto deep = put_records(
        image, 22, {own_rec(22), parent_rec(23), with_entries(file_rec("F4.TXT;1", 33), nm("Deep File.txt"))});
    put_records(image, 23,
                {own_rec(23), parent_rec(20), with_entries(dir_rec("DEEP", 22), nm("deep") + entry("RE", ""))});
    t.lba_of["F3"] = 21;
    t.offset_of["F3"] = dir[2];
    t.lba_of["F4"] = 22;
    t.offset_of["F4"] = deep[2];

    put_records(image, 40,
                {own_rec(40), parent_rec(40), file_rec(ucs2("Long Joliet Name.txt;1"), 30),
                 file_rec(ucs2("Other.txt;1"), 32), file_rec(ucs2("\xC9.txt;1"), 31),
                 file_rec(ucs2("Joliet Only.txt;1"), 34), file_rec(ucs2("Empty.txt;1"), 35, 0)});
    return t;
}

struct NamedCase {
    const char* path;
    const char* file;  // the primary record found; nullptr: none
    reason_id refusal;
};
const NamedCase named_cases[] = {
    {"/UPPER.TXT", "UPPER", reason_id::none},
    {"/mixed.txt", "MIXED", reason_id::none},            // ISO 9660, folded as ever
    {"/Mixed.txt", nullptr, reason_id::name_ambiguous},  // MIXED.TXT's identifier, UPPER.TXT's Rock Ridge name
    {"/Folder/Inner Name.txt", "F3", reason_id::none},
    {"/folder/Inner Name.txt", nullptr, reason_id::none},  // Rock Ridge names compare exactly
    {"/deep/Deep File.txt", "F4", reason_id::none},        // through the CL record
    {"/rr_moved/deep/Deep File.txt", nullptr, reason_id::none},
    {"/RR_MOVED/DEEP/F4.TXT", "F4", reason_id::none},
    {"/long joliet name.TXT", "UPPER", reason_id::none},  // mapped by extent and length
    {"/Other.txt", "F3", reason_id::none},
    {"/other.txt", nullptr, reason_id::name_ambiguous},  // MIXED.TXT's Rock Ridge name, F3's Joliet one
    {"/\xC3\x89.TXT", "MIXED", reason_id::none},
    {"/\xC3\xA9.txt", nullptr, reason_id::none},
    {"/Joliet Only.txt", nullptr, reason_id::name_only_in_joliet},
    {"/empty.txt", nullptr, reason_id::name_of_empty_file},
    {"/", nullptr, reason_id::none},
};

TEST_F(Names, EachNameSetInItsTurn)
{
    const names_image t = build_names_image();
    put_file("image", t.image);
    const opened_image image = opened_as("image", sector_layout::user_data_2048);
    for (const NamedCase& c : named_cases) {
        SCOPED_TRACE(c.path);
        const named_file named = find_named_file(image, c.path, {20, SECTOR});
        EXPECT_EQ(named.refusal, c.refusal);
        ASSERT_EQ(named.record.has_value(), c.file != nullptr);
        if (!c.file) continue;
        EXPECT_EQ(named.record->position, (user_position{t.lba_of.at(c.file), t.offset_of.at(c.file)}));
    }
}

}  // namespace
