// A record is only read when its fixed fields and identifier lie inside the
// record, and the record inside the sector's 2048 user-data bytes.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "iso9660/iso9660.h"

namespace {

struct FitCase {
    std::uint32_t offset;
    std::uint8_t length;       // record length byte
    std::uint8_t name_length;  // identifier length byte
    bool fits;
};

constexpr FitCase fit_cases[] = {
    {0, 34, 1, true},
    {0, 33, 0, true},      // no identifier at all still leaves the fixed fields whole
    {0, 33, 1, false},     // identifier runs past the record
    {0, 32, 0, false},     // fixed fields run past the record
    {0, 1, 0, false},
    {0, 255, 222, true},
    {0, 255, 223, false},
    {100, 60, 27, true},
    {100, 60, 28, false},
    {2048 - 34, 34, 1, true},   // ends on the sector's last byte
    {2048 - 33, 34, 1, false},  // one byte past it
    {2048 - 33, 33, 0, true},
    {2048 - 32, 32, 0, false},  // fixed fields cannot fit: not even the name length is read
    {2047, 1, 0, false},
    {2048, 34, 1, false},
    {4096, 34, 1, false},
};

TEST(RecordFits, FixedFieldsIdentifierAndSectorEnd)
{
    for (const FitCase& c : fit_cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length) + " name " +
                     std::to_string(c.name_length));
        // Exactly one sector of user data, so a read beyond it shows under ASan.
        std::vector<std::uint8_t> user(2048, 0);
        if (c.offset < 2048) user[c.offset] = c.length;
        if (c.offset + 32 < 2048) user[c.offset + 32] = c.name_length;
        EXPECT_EQ(record_fits(user.data(), c.offset), c.fits);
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
