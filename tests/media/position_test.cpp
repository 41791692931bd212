// The one position: where the sector source puts it in its file, for each
// layout and for a source that starts further into its file, and an order
// that is the order of the bytes it names.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <vector>

#include "media/media.h"

namespace {

struct PlaceCase {
    sector_layout layout;
    std::uint64_t first;  // the file's sector that is LBA 0
    user_position at;
    std::uint64_t byte;
};
constexpr PlaceCase place_cases[] = {
    {sector_layout::user_data_2048, 0, {0, 0}, 0},
    {sector_layout::user_data_2048, 0, {20, 68}, 20 * 2048 + 68},
    {sector_layout::raw_mode1_2352, 0, {20, 68}, 20 * 2352 + 16 + 68},
    {sector_layout::raw_mode2_2352, 0, {20, 2047}, 20 * 2352 + 24 + 2047},
    {sector_layout::user_data_2048, 300, {16, 5}, 316 * 2048 + 5},
    {sector_layout::raw_mode1_2352, 300, {16, 5}, 316 * 2352 + 16 + 5},
};

TEST(UserPosition, TheSourceMapsItToAByteOfItsFile)
{
    const held_file none;
    for (const PlaceCase& c : place_cases) {
        SCOPED_TRACE(::testing::PrintToString(c.byte));
        EXPECT_EQ((sector_file{none, c.layout, c.first}.byte_of(c.at)), c.byte);
    }
}

TEST(UserPosition, OrderedAsTheBytesTheyName)
{
    const held_file none;
    const std::vector<user_position> positions = {{21, 0}, {20, 2047}, {0, 9}, {20, 34}, {21, 1}, {20, 33}};
    for (sector_layout layout : {sector_layout::user_data_2048, sector_layout::raw_mode1_2352}) {
        const sector_file source{none, layout};
        std::vector<user_position> by_position = positions;
        std::sort(by_position.begin(), by_position.end());
        std::vector<user_position> by_byte = positions;
        std::sort(by_byte.begin(), by_byte.end(),
                  [&](user_position a, user_position b) { return source.byte_of(a) < source.byte_of(b); });
        EXPECT_EQ(by_position, by_byte);
    }
}

}  // namespace
