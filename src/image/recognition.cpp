// Which layout an image stores its sectors in, from its volume descriptor
// set alone: the primary descriptor at LBA 16, then one descriptor a sector
// up to the first terminator.
#include <cstring>

#include "image/image.h"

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

// Whether the image holds a sound descriptor set in the layout: each sector
// read only once the ones before it passed, so that a short file is a read
// past the end exactly where today's walk would meet it.
bool sound_set(const held_file& image, sector_layout layout)
{
    const sector_file sectors{image, layout};
    const std::uint64_t at = data_offset_of(layout);
    if (!is_framing(read_sectors(sectors, PVD_LBA, 1).data() + at, TYPE_PRIMARY)) return false;
    for (std::uint32_t lba = PVD_LBA + 1; lba <= LAST_TERMINATOR_LBA; ++lba) {
        const byte_buffer sector = read_sectors(sectors, lba, 1);
        const std::uint8_t* d = sector.data() + at;
        if (is_framing(d, TYPE_TERMINATOR))
            return layout != sector_layout::raw_mode1_2352 || sector[SECTOR_MODE] == MODE1;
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
    return std::nullopt;
}
