// The Mode 2 subheader's fields: the submode's place in both copies, the
// copies compared, and end bits cleared in both.
#include <gtest/gtest.h>

#include <array>
#include <cstdint>

#include "sector/layout.h"

namespace {

using subheader_bytes = std::array<std::uint8_t, 8>;

struct SubheaderCase {
    subheader_bytes bytes;
    bool form2;
    bool copies_agree;
};
constexpr SubheaderCase subheader_cases[] = {
    {{0x01, 0x02, 0x08, 0x00, 0x01, 0x02, 0x08, 0x00}, false, true},
    {{0x01, 0x02, 0x28, 0x0F, 0x01, 0x02, 0x28, 0x0F}, true, true},
    {{0x01, 0x02, 0x08, 0x00, 0x01, 0x02, 0x28, 0x00}, false, false},  // only the first copy counts for the form
    {{0x00, 0x00, 0x89, 0x00, 0x00, 0x00, 0x89, 0x01}, false, false},
};

TEST(SubheaderView, FormAndCopies)
{
    for (const SubheaderCase& c : subheader_cases) {
        subheader_bytes bytes = c.bytes;
        const subheader_view view{bytes.data()};
        SCOPED_TRACE(int{bytes[2]});
        EXPECT_EQ(view.submode(), c.bytes[2]);
        EXPECT_EQ(view.is_form2(), c.form2);
        EXPECT_EQ(view.copies_agree(), c.copies_agree);
    }
}

TEST(SubheaderView, EndBitsClearedInBothCopies)
{
    subheader_bytes bytes = {0x01, 0x02, 0x89, 0x03, 0x01, 0x02, 0x89, 0x03};
    subheader_view{bytes.data()}.clear_submode(SUBMODE_END_OF_RECORD | SUBMODE_END_OF_FILE);
    EXPECT_EQ(bytes, (subheader_bytes{0x01, 0x02, 0x08, 0x03, 0x01, 0x02, 0x08, 0x03}));
}

}  // namespace
