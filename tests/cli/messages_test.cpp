// The words a refusal prints about what it found.
#include <gtest/gtest.h>

#include <string>

#include "cli/cli.h"

namespace {

// ---- The words ------------------------------------------------------------------

// Each line about an image fits a terminal's line with its "- ".
TEST(ReasonWords, ImageReasonsAreShort)
{
    const failure reasons[] = {
        {message_id::image_not_supported, reason_id::chd_image},
        {message_id::image_not_supported, reason_id::ecm_image},
        {message_id::image_not_supported, reason_id::subchannel_sectors},
        {message_id::layout_not_resizable, reason_id::hfs_tree, 0},
        {message_id::layout_not_resizable, reason_id::hfs_tree, 1},
        {message_id::image_not_supported, reason_id::udf_only},
        {message_id::read_past_end, reason_id::first_lba_elsewhere, 45000},
        {message_id::read_past_end, reason_id::first_lba_elsewhere, 449999},
        {message_id::image_not_supported, reason_id::first_lba_elsewhere, -150},
        {message_id::image_not_supported, reason_id::cd_audio_only},
        {message_id::layout_not_resizable, reason_id::nero_footer},
    };
    for (const failure& f : reasons) {
        const std::string text = reason_text(f);
        EXPECT_FALSE(text.empty());
        EXPECT_LT(text.size() + 2, 100u) << text;
        EXPECT_TRUE(reason_is_about_image(f.reason));
    }
    EXPECT_NE(reason_text(reasons[3]), reason_text(reasons[4]));
    EXPECT_NE(reason_text({message_id::read_past_end, reason_id::first_lba_elsewhere, 11702}).find("11702"),
              std::string::npos);
}

}  // namespace
