// How a record lies in its sector: whole, too short for its fixed fields, or
// cut off by the end of the 2048 user-data bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "iso9660/iso9660.h"

namespace {

struct ShapeCase {
    std::uint32_t offset;
    std::uint8_t length;       // record length byte
    std::uint8_t name_length;  // identifier length byte
    record_shape shape;
};

constexpr record_shape whole = record_shape::whole;
constexpr record_shape too_short = record_shape::too_short;
constexpr record_shape cut_off = record_shape::cut_off;

constexpr ShapeCase shape_cases[] = {
    {0, 34, 1, whole},
    {0, 33, 0, too_short},  // no room for a one-byte identifier
    {0, 1, 0, too_short},
    {0, 255, 222, whole},
    {0, 255, 223, whole},  // identifier runs on past the record, not past the sector
    {100, 60, 28, whole},
    {2048 - 34, 34, 1, whole},      // ends on the sector's last byte
    {2048 - 33, 34, 1, cut_off},    // one byte past it
    {2048 - 33, 33, 0, too_short},  // inside the sector, its fields are not read
    {2048 - 32, 32, 0, too_short},
    {2047, 1, 0, too_short},
    {2047, 2, 0, cut_off},
    {1900, 40, 115, whole},    // identifier ends on the sector's last byte
    {1900, 40, 116, cut_off},  // and one byte past it
    {2048, 34, 1, cut_off},
    {4096, 34, 1, cut_off},
};

TEST(RecordShape, FixedFieldsIdentifierAndSectorEnd)
{
    for (const ShapeCase& c : shape_cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length) + " name " +
                     std::to_string(c.name_length));
        // Exactly one sector of user data, so a read beyond it shows under ASan.
        std::vector<std::uint8_t> user(2048, 0);
        if (c.offset < 2048) user[c.offset] = c.length;
        if (c.offset + 32 < 2048) user[c.offset + 32] = c.name_length;
        EXPECT_EQ(record_shape_at(user.data(), c.offset), c.shape);
    }
}

TEST(BothEndian, HalvesAndSwap)
{
    EXPECT_EQ(swap_bytes32(0x12345678u), 0x78563412u);
    EXPECT_EQ(swap_bytes32(swap_bytes32(0xA1B2C3D4u)), 0xA1B2C3D4u);

    std::uint8_t field[8] = {};
    put_both32(field, 0x12345);
    const std::uint8_t expected[8] = {0x45, 0x23, 0x01, 0x00, 0x00, 0x01, 0x23, 0x45};
    EXPECT_EQ(std::vector<std::uint8_t>(field, field + 8), std::vector<std::uint8_t>(expected, expected + 8));
    EXPECT_EQ(get_le32(field), 0x12345u);
}

}  // namespace
