// Which layout an image stores its sectors in, from its volume descriptor
// set alone: the primary descriptor at LBA 16, then one descriptor a sector
// up to the first terminator.
#include <cstring>

#include "media/media.h"

namespace {

constexpr std::size_t HEADER_TYPE = 0;
constexpr std::size_t HEADER_VERSION = 6;
constexpr std::uint8_t STANDARD_ID[5] = {'C', 'D', '0', '0', '1'};

constexpr std::uint8_t TYPE_BOOT_RECORD = 0;
constexpr std::uint8_t TYPE_PRIMARY = 1;
constexpr std::uint8_t TYPE_SUPPLEMENTARY = 2;  // also the enhanced descriptor of ISO 9660:1999
constexpr std::uint8_t TYPE_PARTITION = 3;
constexpr std::uint8_t TYPE_TERMINATOR = 255;

// The primary descriptor and the terminator also have a zero eighth byte.
bool is_framing(const std::uint8_t* d, std::uint8_t type)
{
    return d[HEADER_TYPE] == type && std::memcmp(d + 1, STANDARD_ID, sizeof STANDARD_ID) == 0 &&
           d[HEADER_VERSION] == 1 && d[HEADER_VERSION + 1] == 0;
}

// A descriptor that may stand between the two: a supplementary descriptor
// is version 1 (Joliet) or 2 (enhanced); the others are version 1.
bool is_member(const std::uint8_t* d)
{
    if (std::memcmp(d + 1, STANDARD_ID, sizeof STANDARD_ID) != 0) return false;
    switch (d[HEADER_TYPE]) {
    case TYPE_BOOT_RECORD:
    case TYPE_PRIMARY:
    case TYPE_PARTITION:
        return d[HEADER_VERSION] == 1;
    case TYPE_SUPPLEMENTARY:
        return d[HEADER_VERSION] == 1 || d[HEADER_VERSION] == 2;
    default:
        return false;
    }
}

constexpr std::uint8_t SYNC_PATTERN[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// A Form 1 subheader: its two copies equal and the Form 2 bit clear.
bool is_form1_subheader(const std::uint8_t* subheader)
{
    const subheader_view view{const_cast<std::uint8_t*>(subheader)};
    return view.copies_agree() && !view.is_form2();
}

// Whether a stored sector holding a descriptor is of the layout's own kind:
// a Mode 1 sector in the raw Mode 1 layout, a Form 1 sector in the Mode 2
// ones.
bool of_the_layout(const std::uint8_t* sector, sector_layout layout)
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

// Whether the image holds a sound descriptor set in the layout: each sector
// read only once the ones before it passed, so that a short file is a read
// past the end exactly where today's walk would meet it.
bool sound_set(const held_file& image, sector_layout layout)
{
    const sector_file sectors{image, layout};
    const std::uint64_t at = data_offset_of(layout);
    const byte_buffer pvd = read_sectors(sectors, PVD_LBA, 1);
    if (!is_framing(pvd.data() + at, TYPE_PRIMARY)) return false;
    // A Mode 1 image was never asked what its primary descriptor's sector is.
    if (is_mode2_layout(layout) && !of_the_layout(pvd.data(), layout)) return false;
    for (std::uint32_t lba = PVD_LBA + 1; lba <= LAST_TERMINATOR_LBA; ++lba) {
        const byte_buffer sector = read_sectors(sectors, lba, 1);
        const std::uint8_t* d = sector.data() + at;
        if (is_framing(d, TYPE_TERMINATOR)) return of_the_layout(sector.data(), layout);
        if (!is_member(d)) return false;
    }
    return false;
}

}  // namespace

std::optional<sector_layout> detect_image_layout(const held_file& image)
{
    // The 2048-byte layout is tried first; a match there is final.
    if (sound_set(image, sector_layout::user_data_2048)) return sector_layout::user_data_2048;
    if (sound_set(image, sector_layout::raw_mode1_2352)) return sector_layout::raw_mode1_2352;
    // Raw Mode 2 after raw Mode 1, and the 2336-byte sectors, which have no
    // sync to tell them by, last.
    if (sound_set(image, sector_layout::raw_mode2_2352)) return sector_layout::raw_mode2_2352;
    if (sound_set(image, sector_layout::mode2_2336)) return sector_layout::mode2_2336;
    return std::nullopt;
}
