// The rule a Video CD's addresses follow in a run: a replaced file's first
// sector goes where its new data starts; the rest of its old extent cannot
// follow; every other sector goes where the moves put it.
#include <gtest/gtest.h>

#include <cstdint>

#include "around/video_cd.h"

namespace {

TEST(VideoCdAddressMove, ReplacedFilesFirstSectorFollowsItsNewData)
{
    // An MPEG track of 223 sectors at 450 grown by 10; in a patch an earlier
    // entry grew by 25, so its new data starts at 475.
    const extent_moves moves = {{{4, 808}, 450, 223 * 2048, 223, 10}, 233 * 2048};
    struct Case {
        std::uint32_t new_lba;
        std::uint32_t lsn;
        bool refused;
        std::int64_t shift;
    };
    const Case cases[] = {
        {450, 449, false, 0}, {450, 450, false, 0},  {450, 451, true, 0},
        {450, 672, true, 0},  {450, 673, false, 10}, {475, 450, false, 25},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.lsn);
        const moved m = vcd_address_move(moves, {{450, 223, c.new_lba, 0}}, c.lsn);
        EXPECT_EQ(m.refused, c.refused);
        EXPECT_EQ(m.shift, c.shift);
    }
}

}  // namespace
