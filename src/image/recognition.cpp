#include <cstring>

#include "image/image.h"

namespace {

constexpr std::uint8_t PVD_HEADER[8] = {0x01, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01, 0x00};
constexpr std::uint8_t TERMINATOR_HEADER[8] = {0xFF, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01, 0x00};

bool starts_with(const std::uint8_t* bytes, const std::uint8_t (&header)[8])
{
    return std::memcmp(bytes, header, sizeof header) == 0;
}

}  // namespace

std::optional<sector_layout> detect_image_layout(const held_file& image)
{
    // The 2048-byte layout is tried first; a match there is final.
    {
        byte_buffer pvd = read_bytes_at(image, std::uint64_t{PVD_LBA} * USER_SIZE, USER_SIZE);
        if (starts_with(pvd.data(), PVD_HEADER)) {
            byte_buffer terminator = read_bytes_at(image, std::uint64_t{TERMINATOR_LBA} * USER_SIZE, USER_SIZE);
            if (starts_with(terminator.data(), TERMINATOR_HEADER)) return sector_layout::user_data_2048;
        }
    }
    byte_buffer pvd = read_bytes_at(image, std::uint64_t{PVD_LBA} * RAW_SECTOR_SIZE, RAW_SECTOR_SIZE);
    if (!starts_with(pvd.data() + SECTOR_USER_DATA, PVD_HEADER)) return std::nullopt;
    byte_buffer terminator = read_bytes_at(image, std::uint64_t{TERMINATOR_LBA} * RAW_SECTOR_SIZE, RAW_SECTOR_SIZE);
    if (starts_with(terminator.data() + SECTOR_USER_DATA, TERMINATOR_HEADER) && terminator[SECTOR_MODE] == MODE1)
        return sector_layout::raw_mode1_2352;
    return std::nullopt;
}
