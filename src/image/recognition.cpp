#include <cstring>

#include "image/image.h"

namespace {

constexpr std::uint8_t PVD_HEADER[8] = {0x01, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01, 0x00};
constexpr std::uint8_t TERMINATOR_HEADER[8] = {0xFF, 0x43, 0x44, 0x30, 0x30, 0x31, 0x01, 0x00};

constexpr std::uint64_t RAW_USER_DATA = 16;
constexpr std::uint64_t RAW_MODE_BYTE = 15;

bool starts_with(const std::uint8_t* bytes, const std::uint8_t (&header)[8])
{
    return std::memcmp(bytes, header, sizeof header) == 0;
}

}  // namespace

std::int32_t detect_image_kind(const held_file& image)
{
    // The 2048-byte layout is tried first; a match there is final.
    {
        byte_buffer pvd = read_bytes_at(image, 16 * USER_SIZE, USER_SIZE);
        if (starts_with(pvd.data(), PVD_HEADER)) {
            byte_buffer terminator = read_bytes_at(image, 17 * USER_SIZE, USER_SIZE);
            if (starts_with(terminator.data(), TERMINATOR_HEADER)) return KIND_MODE0;
        }
    }
    byte_buffer pvd = read_bytes_at(image, 16 * RAW_SECTOR_SIZE, RAW_SECTOR_SIZE);
    if (!starts_with(pvd.data() + RAW_USER_DATA, PVD_HEADER)) return KIND_UNSUPPORTED;
    byte_buffer terminator = read_bytes_at(image, 17 * RAW_SECTOR_SIZE, RAW_SECTOR_SIZE);
    if (starts_with(terminator.data() + RAW_USER_DATA, TERMINATOR_HEADER) && terminator[RAW_MODE_BYTE] == 1)
        return KIND_MODE1;
    return KIND_UNSUPPORTED;
}
