// The structures around the tree as followers of a change, on images held
// in memory: what each refuses, and the bytes it leaves in the new image.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "around/checksum_tags.h"
#include "around/partitions.h"
#include "around/survey.h"
#include "around/video_cd.h"
#include "base/md5.h"
#include "media/media.h"

namespace {

constexpr std::uint64_t OLD_SECTORS = 100;
// The four 16-byte entries begin at byte 446: placed by hand, not by the view.
constexpr std::size_t ENTRY_AT = 446;

// A file of 3 sectors at LBA 30 growing by delta sectors to new_size bytes.
extent_moves growing_file(std::int32_t delta, std::uint64_t new_size)
{
    return extent_moves{{{0, 500}, 30, 3 * 2048, 3, delta}, new_size};
}

// An image of sectors zero sectors with an MBR whose one entry covers
// blocks [start, start + count), as xorriso's protective label does.
memory_image image_with_mbr(std::uint64_t sectors, std::uint32_t start, std::uint32_t count)
{
    memory_image image;
    byte_buffer bytes(sectors * USER_SIZE);
    std::uint8_t* entry = bytes.data() + ENTRY_AT;
    const std::uint8_t first[3] = {0, 2, 0}, last[3] = {12, 16, 0};
    std::memcpy(entry + 1, first, 3);
    entry[4] = 0xCD;
    std::memcpy(entry + 5, last, 3);
    put_le32(entry + 8, start);
    put_le32(entry + 12, count);
    bytes[510] = 0x55;
    bytes[511] = 0xAA;
    write_at(image.file, 0, bytes);
    return image;
}

std::uint32_t entry_field(const memory_image& image, std::size_t offset)
{
    return get_le32(read_bytes_at(image.file, ENTRY_AT + offset, 4).data());
}

TEST(PartitionMapFollower, ItsEntryFollowsAResizeIntoTheNewImage)
{
    const memory_image old_image = image_with_mbr(OLD_SECTORS, 1, 399);
    const extent_moves moves = growing_file(2, 5 * 2048 - 100);
    const follower f = partition_map_follower(old_image.source(), blocks_of(moves, OLD_SECTORS), true);
    EXPECT_FALSE(f.can_follow(moves));

    const memory_image new_image = image_with_mbr(OLD_SECTORS + 2, 1, 399);
    f.apply(new_image.source(), moves);
    EXPECT_EQ(entry_field(new_image, 8), 1u);
    EXPECT_EQ(entry_field(new_image, 12), 407u);
    // The old image is only read.
    EXPECT_EQ(entry_field(old_image, 12), 399u);
}

TEST(PartitionMapFollower, WhatItRefusesAndWhatItLeaves)
{
    // A partition that starts inside the file's old extent (blocks 120 to
    // 131) has no new start.
    const memory_image inside = image_with_mbr(OLD_SECTORS, 125, 100);
    const extent_moves resize = growing_file(2, 5 * 2048);
    const std::optional<follow_refusal> refusal =
        partition_map_follower(inside.source(), blocks_of(resize, OLD_SECTORS), true).can_follow(resize);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, message_id::layout_not_resizable);
    // No table found: nothing to refuse. In place nothing moves.
    EXPECT_FALSE(partition_map_follower(inside.source(), blocks_of(resize, OLD_SECTORS), false).can_follow(resize));
    EXPECT_FALSE(partition_map_follower(inside.source(), blocks_of(growing_file(0, 3 * 2048 - 10), OLD_SECTORS), true)
                     .can_follow(growing_file(0, 3 * 2048 - 10)));

    // In place with the length kept, the table is not touched.
    const memory_image table = image_with_mbr(OLD_SECTORS, 1, 399);
    const byte_buffer before = read_bytes_at(table.file, 0, USER_SIZE);
    const extent_moves kept = growing_file(0, 3 * 2048);
    partition_map_follower(table.source(), blocks_of(kept, OLD_SECTORS), true).apply(table.source(), kept);
    EXPECT_EQ(read_bytes_at(table.file, 0, USER_SIZE), before);
}

TEST(ChecksumTagsFollower, RefusesWhatItCannotKeepTrue)
{
    const extent_moves in_place_change = growing_file(0, 3 * 2048 - 10);
    const extent_moves resize = growing_file(2, 5 * 2048);
    image_checksums unread;
    unread.found = true;  // found, but not read whole
    struct row {
        bool tags_seen;
        image_checksums found;
        const extent_moves& moves;
        bool refused;
    };
    const row rows[] = {
        {false, {}, resize, false},         // none there
        {true, {}, in_place_change, true},  // tags seen, checksums not found
        {false, unread, in_place_change, true},
        {false, unread, resize, true},
    };
    for (const row& r : rows) {
        const std::optional<follow_refusal> refusal =
            checksum_tags_follower(r.tags_seen, r.found, {{0, 30, r.moves.runs[0].new_size, 30}}).can_follow(r.moves);
        ASSERT_EQ(refusal.has_value(), r.refused);
        if (refusal) {
            EXPECT_EQ(refusal->message, message_id::change_not_supported);
        }
    }
}

// A session tag at lba over the sectors before it, as xorriso writes one:
// one line, its MD5 and its own, then zeros.
std::string session_tag(const memory_image& image, std::uint32_t lba)
{
    const byte_buffer covered = read_bytes_at(image.file, 0, std::uint64_t{lba} * USER_SIZE);
    std::string line = "libisofs_checksum_tag_v1 pos=" + std::to_string(lba) +
                       " range_start=0 range_size=" + std::to_string(lba) +
                       " md5=" + md5_hex(md5_of(covered.data(), covered.size()));
    line += " self=" + md5_hex(md5_of(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())) + "\n";
    return line;
}

memory_image image_with_data(std::uint64_t sectors, std::uint8_t fill)
{
    memory_image image;
    byte_buffer bytes(sectors * USER_SIZE);
    for (std::size_t k = 0; k < bytes.size(); ++k)
        bytes[k] = static_cast<std::uint8_t>(fill + k / USER_SIZE);
    write_at(image.file, 0, bytes);
    return image;
}

TEST(ChecksumTagsFollower, ASessionTagMovesAndCoversTheNewImage)
{
    // 40 sectors, the tag at 30 over 0 to 29; a file of 1 sector at 20 grows by 1.
    image_checksums found;
    found.found = true;
    found.sound = true;
    found.tags = {{"libisofs_checksum_tag_v1", 30, 0, 30, std::nullopt}};
    const extent_moves moves{{{0, 500}, 20, 2048, 1, 1}, 2 * 2048};
    const follower f = checksum_tags_follower(true, found, {{0, 20, 2 * 2048, 20}});
    ASSERT_FALSE(f.can_follow(moves));

    // The new image as the tree's phases leave it: the old tag one sector on.
    const memory_image new_image = image_with_data(41, 1);
    const std::string old_tag = "libisofs_checksum_tag_v1 pos=30 range_start=0 range_size=30\n";
    byte_buffer tag_sector(USER_SIZE);
    std::memcpy(tag_sector.data(), old_tag.data(), old_tag.size());
    write_at(new_image.file, 31 * USER_SIZE, tag_sector);
    f.apply(new_image.source(), moves);

    const std::string expected = session_tag(new_image, 31);
    const byte_buffer written = read_bytes_at(new_image.file, 31 * USER_SIZE, USER_SIZE);
    EXPECT_EQ(std::string(written.begin(), written.begin() + static_cast<std::ptrdiff_t>(expected.size())), expected);
    EXPECT_TRUE(std::all_of(written.begin() + static_cast<std::ptrdiff_t>(expected.size()), written.end(),
                            [](std::uint8_t b) { return b == 0; }));
}

TEST(ChecksumTagsFollower, WithoutChecksumsLeavesTheImage)
{
    memory_image image;
    byte_buffer bytes(4 * USER_SIZE, 0x5A);
    write_at(image.file, 0, bytes);
    checksum_tags_follower(false, {}, {}).apply(image.source(), growing_file(0, 10));
    EXPECT_EQ(read_bytes_at(image.file, 0, bytes.size()), bytes);
}

TEST(HfsFollower, RefusesEveryNewLengthAndSaysWhatItFound)
{
    foreign_structures found;
    found.hfs = true;
    found.hfs_tree = true;
    found.hfs_plus = true;
    struct row {
        extent_moves moves;
        std::optional<message_id> message;
    };
    const row rows[] = {
        {growing_file(0, 3 * 2048), std::nullopt},  // the length kept
        {growing_file(0, 3 * 2048 - 10), message_id::change_not_supported},
        {growing_file(2, 5 * 2048), message_id::layout_not_resizable},
    };
    for (const row& r : rows) {
        const std::optional<follow_refusal> refusal = hfs_follower(found).can_follow(r.moves);
        ASSERT_EQ(refusal.has_value(), r.message.has_value());
        if (!refusal) continue;
        EXPECT_EQ(refusal->message, *r.message);
        EXPECT_EQ(refusal->reason, reason_id::hfs_tree);
        EXPECT_EQ(refusal->figure, 1);
    }
    EXPECT_FALSE(hfs_follower({}).can_follow(growing_file(2, 5 * 2048)));
}

// README.TXT of 3 sectors at LSN 225 grown by 25: what lies after it moves.
const extent_moves readme_grown = {{{2, 904}, 225, 3 * 2048, 3, 25}, 28 * 2048};
const std::vector<replaced_extent> readme_extent = {{225, 3, 225, 0}};
constexpr std::uint32_t INFO_LBA = 10;
constexpr std::size_t FIRST_SEGMENT = 48;

memory_image image_with_info(std::uint64_t sectors, std::uint8_t frame)
{
    memory_image image;
    byte_buffer bytes(sectors * USER_SIZE, 0xEE);
    std::uint8_t* info = bytes.data() + INFO_LBA * USER_SIZE;
    // The first segment at 00:05:frame.
    info[FIRST_SEGMENT] = 0x00;
    info[FIRST_SEGMENT + 1] = 0x05;
    info[FIRST_SEGMENT + 2] = frame;
    write_at(image.file, 0, bytes);
    return image;
}

TEST(VideoCdFollower, ItsAddressesFollowAResize)
{
    const memory_image old_image = image_with_info(260, 0x03);
    const follower f =
        video_cd_follower(old_image.source(), {{vcd_table_kind::info, INFO_LBA, 2048, "VCD/INFO.VCD"}}, readme_extent);
    ASSERT_FALSE(f.can_follow(readme_grown));
    const memory_image new_image = image_with_info(285, 0x03);
    f.apply(new_image.source(), readme_grown);
    // 00:05:03 is LSN 228, after the file: 25 sectors on, 00:05:28.
    const byte_buffer info = read_bytes_at(new_image.file, INFO_LBA * USER_SIZE, USER_SIZE);
    const byte_buffer expected =
        read_bytes_at(image_with_info(1 + INFO_LBA, 0x28).file, INFO_LBA * USER_SIZE, USER_SIZE);
    EXPECT_EQ(info, expected);
}

TEST(VideoCdFollower, ATableTheResizeReplacesIsRefused)
{
    const memory_image image = image_with_info(260, 0x03);
    const std::vector<vcd_table> inside = {{vcd_table_kind::entries, 226, 2048, "VCD/ENTRIES.VCD"}};
    const std::optional<follow_refusal> refusal =
        video_cd_follower(image.source(), inside, readme_extent).can_follow(readme_grown);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, message_id::layout_not_resizable);
    EXPECT_EQ(refusal->reason, reason_id::vcd_table_replaced);
    EXPECT_EQ(refusal->figure, 0);
    // In place nothing of theirs moves.
    EXPECT_FALSE(video_cd_follower(image.source(), inside, readme_extent).can_follow(growing_file(0, 3 * 2048)));
}

}  // namespace
