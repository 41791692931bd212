// The stored numbers of every width, against bytes written out by hand.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "base/base.h"

namespace {

constexpr std::array<std::uint8_t, 8> BYTES = {0x01, 0x23, 0x45, 0x67, 0x89, 0xAB, 0xCD, 0xEF};

TEST(ByteOrder, ReadsEachWidthInEachOrder)
{
    EXPECT_EQ(get_le16(BYTES.data()), 0x2301u);
    EXPECT_EQ(get_be16(BYTES.data()), 0x0123u);
    EXPECT_EQ(get_le32(BYTES.data()), 0x67452301u);
    EXPECT_EQ(get_be32(BYTES.data()), 0x01234567u);
    EXPECT_EQ(get_le64(BYTES.data()), 0xEFCDAB8967452301u);
    EXPECT_EQ(get_be64(BYTES.data()), 0x0123456789ABCDEFu);
}

TEST(ByteOrder, WritesWhatItReads)
{
    std::array<std::uint8_t, 8> out{};
    put_le64(out.data(), 0xEFCDAB8967452301u);
    EXPECT_EQ(out, BYTES);
    out = {};
    put_le16(out.data(), 0x2301u);
    put_be32(out.data() + 2, 0x456789ABu);
    EXPECT_EQ(get_le16(out.data()), 0x2301u);
    EXPECT_EQ(out[2], 0x45u);
    EXPECT_EQ(out[5], 0xABu);
    std::array<std::uint8_t, 8> both{};
    put_both32(both.data(), 0x01020304u);
    EXPECT_EQ(both, (std::array<std::uint8_t, 8>{4, 3, 2, 1, 1, 2, 3, 4}));
}

}  // namespace
