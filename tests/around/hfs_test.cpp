// Apple partition maps and the HFS signatures of the volumes they name.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <vector>

#include "around/survey.h"

namespace {

void put_text(byte_buffer& bytes, std::size_t at, const char* text)
{
    const std::size_t n = std::strlen(text);
    if (bytes.size() < at + n) bytes.resize(at + n);
    std::memcpy(bytes.data() + at, text, n);
}

// ---- Apple partition maps and HFS signatures ------------------------------------

// A system area with an Apple partition map of two entries a block apart.
byte_buffer apple_map(std::size_t block, const char* second_type)
{
    byte_buffer area(16 * 2048, 0);
    put_text(area, 0, "ER");
    area[2] = static_cast<std::uint8_t>(block >> 8);
    area[3] = static_cast<std::uint8_t>(block);
    for (std::size_t k = 1; k <= 2; ++k) {
        std::uint8_t* entry = area.data() + k * block;
        put_text(area, k * block, "PM");
        put_be32(entry + 8, static_cast<std::uint32_t>(16 * k));
        put_text(area, k * block + 48, k == 1 ? "Apple_partition_map" : second_type);
    }
    return area;
}

TEST(ApplePartitions, EntriesGiveStartsAndTypes)
{
    for (const std::size_t block : {std::size_t{512}, std::size_t{2048}}) {
        const std::vector<apple_partition> found = apple_partitions(apple_map(block, "Apple_HFS"));
        ASSERT_EQ(found.size(), 2u) << block;
        EXPECT_EQ(found[0].start, 16 * block);
        EXPECT_FALSE(found[0].apple_hfs);
        EXPECT_EQ(found[1].start, 32 * block);
        EXPECT_TRUE(found[1].apple_hfs);
    }
    EXPECT_FALSE(apple_partitions(apple_map(2048, "Apple_HFSX"))[1].apple_hfs);
    EXPECT_FALSE(apple_partitions(apple_map(2048, "Apple_Free"))[1].apple_hfs);
    byte_buffer no_driver = apple_map(512, "Apple_HFS");
    no_driver[0] = 'X';
    EXPECT_TRUE(apple_partitions(no_driver).empty());
    EXPECT_TRUE(apple_partitions(byte_buffer(16 * 2048, 0)).empty());
}

TEST(ApplePartitions, Signatures)
{
    const std::uint8_t hfs[] = {'B', 'D'}, plus[] = {'H', '+'}, hfsx[] = {'H', 'X'}, zero[] = {0, 0};
    EXPECT_EQ(hfs_signature_of(hfs), hfs_signature::hfs);
    EXPECT_EQ(hfs_signature_of(plus), hfs_signature::hfs_plus);
    EXPECT_EQ(hfs_signature_of(hfsx), hfs_signature::none);
    EXPECT_EQ(hfs_signature_of(zero), hfs_signature::none);
}

}  // namespace
