// The UDF volume as a follower of a change, on an image held in memory:
// a file entry's lengths in place, and what it refuses.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/media.h"
#include "udf/udf.h"

namespace {

// A file entry's fields, placed by hand: a 16-byte tag, then the ICB tag,
// the information length at 56, logical blocks recorded at 64, the lengths
// of the extended attributes and of the allocation descriptors at 168 and
// 172, the descriptors from 176.
constexpr std::size_t INFORMATION_LENGTH = 56;
constexpr std::size_t BLOCKS_RECORDED = 64;
constexpr std::size_t AD_LENGTHS = 172;
constexpr std::size_t ADS = 176;
constexpr std::uint16_t FILE_ENTRY = 261;
constexpr std::uint32_t ENTRY_LBA = 3;
constexpr std::uint32_t FILE_LBA = 4;
constexpr std::uint32_t OLD_SIZE = 5000;

memory_image image_with_entry()
{
    memory_image image;
    byte_buffer bytes(8 * USER_SIZE);
    std::uint8_t* d = bytes.data() + ENTRY_LBA * USER_SIZE;
    put_le16(d, FILE_ENTRY);
    put_le32(d + udf_tag_view::LOCATION, ENTRY_LBA);
    put_le64(d + INFORMATION_LENGTH, OLD_SIZE);
    put_le64(d + BLOCKS_RECORDED, 3);
    put_le32(d + AD_LENGTHS, 8);
    put_le32(d + ADS, OLD_SIZE);
    put_le32(d + ADS + 4, FILE_LBA);
    udf_tag_view{d}.seal_checksum();
    write_at(image.file, 0, bytes);
    return image;
}

udf_volume volume_of_entry(std::uint32_t recorded_length = OLD_SIZE)
{
    udf_volume volume;
    volume.found = true;
    volume.sound = true;
    udf_entry entry;
    entry.lba = ENTRY_LBA;
    entry.length = recorded_length;
    entry.ad_offset = ADS;
    entry.ad_length = 8;
    entry.extents = {{FILE_LBA, OLD_SIZE, 0}};
    volume.entries = {entry};
    volume.names_of_file = {0};
    return volume;
}

udf_length length_of_file(std::uint64_t new_size)
{
    return {{0}, OLD_SIZE, new_size, FILE_LBA, 3};
}

extent_moves in_place_change(std::uint64_t new_size)
{
    return extent_moves{{{0, 500}, FILE_LBA, OLD_SIZE, 3, 0}, new_size};
}

TEST(UdfFollower, InPlaceTheEntryTakesTheNewLength)
{
    const memory_image image = image_with_entry();
    const follower f = udf_follower(true, {volume_of_entry()}, {length_of_file(6000)});
    ASSERT_FALSE(f.can_follow(in_place_change(6000)));
    f.apply(image.source(), in_place_change(6000));

    byte_buffer d = read_bytes_at(image.file, ENTRY_LBA * USER_SIZE, USER_SIZE);
    EXPECT_EQ(get_le64(d.data() + INFORMATION_LENGTH), 6000u);
    EXPECT_EQ(get_le64(d.data() + BLOCKS_RECORDED), 3u);
    EXPECT_EQ(get_le32(d.data() + ADS), 6000u);
    EXPECT_EQ(get_le32(d.data() + ADS + 4), FILE_LBA);
    const udf_tag_view tag{d.data()};
    EXPECT_EQ(tag.checksum(), tag.computed_checksum());
    EXPECT_EQ(tag.identifier(), FILE_ENTRY);
}

TEST(UdfFollower, WhatItRefusesInPlace)
{
    struct row {
        udf_volume volume;
        std::uint64_t new_size;
        bool refused;
    };
    udf_volume unsound = volume_of_entry();
    unsound.sound = false;
    udf_volume other_data = volume_of_entry();
    other_data.path_names_other_data = true;
    const row rows[] = {
        {volume_of_entry(), 6000, false},
        {volume_of_entry(), OLD_SIZE, false},  // the length kept: nothing to take
        {volume_of_entry(), 1000, true},       // its one descriptor would cover fewer sectors
        {volume_of_entry(4000), 6000, true},   // descriptors that do not sum to the length
        {unsound, 6000, true},
        {other_data, 6000, true},
    };
    for (const row& r : rows) {
        const std::optional<follow_refusal> refusal =
            udf_follower(true, {r.volume}, {length_of_file(r.new_size)}).can_follow(in_place_change(r.new_size));
        ASSERT_EQ(refusal.has_value(), r.refused) << r.new_size;
        if (refusal) {
            EXPECT_EQ(refusal->message, message_id::change_not_supported);
        }
    }
    // No volume found: nothing to refuse, nothing written.
    EXPECT_FALSE(udf_follower(false, {unsound}, {length_of_file(6000)}).can_follow(in_place_change(6000)));
}

TEST(UdfFollower, AResizeItCannotFollowIsRefused)
{
    // The entry lies before the file, but the volume's partition does not
    // hold the file: a resize cannot keep it true.
    udf_volume volume = volume_of_entry();
    volume.partition_start = 0;
    volume.partition_length = 2;
    const extent_moves resize{{{0, 500}, FILE_LBA, OLD_SIZE, 3, 2}, 5 * 2048};
    const std::optional<follow_refusal> refusal =
        udf_follower(true, {volume}, {length_of_file(5 * 2048)}).can_follow(resize);
    ASSERT_TRUE(refusal);
    EXPECT_EQ(refusal->message, message_id::layout_not_resizable);
}

}  // namespace
