// The sync and header probe of recognition: whether a stored sector is of a
// layout's own kind. What the sector holds is asked above media.
#include <cstring>

#include "media/media.h"

namespace {

constexpr std::uint8_t SYNC_PATTERN[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// A Form 1 subheader: its two copies equal and the Form 2 bit clear.
bool is_form1_subheader(const std::uint8_t* subheader)
{
    const subheader_view view{const_cast<std::uint8_t*>(subheader)};
    return view.copies_agree() && !view.is_form2();
}

}  // namespace

// Whether a stored sector holding a descriptor is of the layout's own kind:
// a Mode 1 sector in the raw Mode 1 layout, a Form 1 sector in the Mode 2
// ones.
bool sector_of_layout(const std::uint8_t* sector, sector_layout layout)
{
    switch (layout) {
    case sector_layout::user_data_2048:
        return true;
    case sector_layout::raw_mode1_2352:
        return sector[SECTOR_MODE] == MODE1;
    case sector_layout::raw_mode2_2352:
        return std::memcmp(sector, SYNC_PATTERN, sizeof SYNC_PATTERN) == 0 && sector[SECTOR_MODE] == MODE2 &&
               is_form1_subheader(sector + MODE2_SUBHEADER);
    case sector_layout::mode2_2336:
        return is_form1_subheader(sector + MODE2_SUBHEADER - MODE2_2336_START);
    }
    return false;
}
