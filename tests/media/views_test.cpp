// The UDF descriptor tag as recognition and the UDF module read it, and the
// user data of stored sectors gathered into one run and put back.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "media/media.h"
#include "support/field_table.h"

namespace {

TEST(MediaViews, UdfTagFields)
{
    using t = udf_tag_view;
    check_fields(16, {
                         {"identifier", 0, 2, false, false, [](std::uint8_t* b) { return t{b}.identifier(); }, {}},
                         {"checksum", 4, 1, false, false, [](std::uint8_t* b) { return t{b}.checksum(); }, {}},
                         {"CRC", 8, 2, false, false, [](std::uint8_t* b) { return t{b}.crc(); },
                          [](std::uint8_t* b, std::uint64_t x) { t{b}.set_crc(static_cast<std::uint16_t>(x)); }},
                         {"CRC length", 10, 2, false, false, [](std::uint8_t* b) { return t{b}.crc_length(); }, {}},
                         {"location", 12, 4, false, false, [](std::uint8_t* b) { return t{b}.location(); },
                          [](std::uint8_t* b, std::uint64_t x) { t{b}.set_location(static_cast<std::uint32_t>(x)); }},
                     });
}

// An anchor: identifier 2, location 256, and a checksum over the other 15
// bytes of the tag (byte 4 left out).
TEST(MediaViews, UdfAnchorIsToldByItsTag)
{
    struct Case {
        const char* what;
        std::uint16_t identifier;
        std::uint32_t location;
        int checksum_off_by;
        bool anchor;
    };
    const Case cases[] = {
        {"anchor", 2, 256, 0, true},
        {"checksum wrong", 2, 256, 1, false},
        {"other descriptor", 5, 256, 0, false},
        {"other place", 2, 257, 0, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::vector<std::uint8_t> sector(USER_SIZE, 0);
        put_le16(sector.data(), c.identifier);
        sector[2] = 3;     // version
        sector[6] = 0x7F;  // serial, in the sum
        put_le32(sector.data() + 12, c.location);
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < 16; ++i)
            if (i != 4) sum = static_cast<std::uint8_t>(sum + sector[i]);
        sector[4] = static_cast<std::uint8_t>(sum + c.checksum_off_by);
        EXPECT_EQ(holds_udf_anchor(sector.data()), c.anchor);
        EXPECT_EQ(udf_tag_view{sector.data()}.computed_checksum(), sum);
    }
}

TEST(MediaViews, UserBytesGatheredAndPutBack)
{
    // Two raw Mode 2 sectors: user data at 24 and at 2352 + 24.
    std::vector<std::uint8_t> raw = distinct_bytes(2 * 2352);
    const std::vector<std::uint8_t> before = raw;
    const stored_sectors sectors{raw.data(), 2, sector_layout::raw_mode2_2352};
    byte_buffer run = sectors.gather_user_bytes();
    ASSERT_EQ(run.size(), 2u * USER_SIZE);
    EXPECT_EQ(run[0], before[24]);
    EXPECT_EQ(run[USER_SIZE - 1], before[24 + USER_SIZE - 1]);
    EXPECT_EQ(run[USER_SIZE], before[2352 + 24]);
    for (std::uint8_t& b : run)
        b = static_cast<std::uint8_t>(~b);
    sectors.scatter_user_bytes(run.data());
    for (std::size_t k = 0; k < raw.size(); ++k) {
        const std::size_t in_sector = k % 2352;
        const bool user = in_sector >= 24 && in_sector < 24 + USER_SIZE;
        EXPECT_EQ(raw[k], user ? static_cast<std::uint8_t>(~before[k]) : before[k]) << "byte " << k;
    }
}

}  // namespace
