#pragma once
// Where sector bytes come from: guarded file operations, the sector geometry
// and recognition of the image layout. Every operation here either succeeds
// or prints one line and ends the process with status 1 (see fail()).
#include <cstdint>
#include <vector>

#include "image/file.h"
#include "image/kinds.h"
#include "sector/sector.h"

struct geometry {
    std::int32_t kind = KIND_UNSUPPORTED;
    std::int32_t sector_size = 0;                     // bytes per stored sector
    std::int32_t data_offset = 0;                     // where the 2048 user-data bytes start
    std::int32_t user_size = 2048;                    // always 2048
    sector_layout layout = sector_layout::user_data;  // as the sector encoder takes it
};

// Set once, right after recognition; read everywhere after.
extern geometry image_geometry;

// The layout values of a recognised kind (KIND_MODE0 or KIND_MODE1).
geometry geometry_for(std::int32_t kind);

constexpr std::uint32_t USER_SIZE = 2048;
// A raw sector's size (RAW_SECTOR_SIZE) and where its user data starts
// (SECTOR_USER_DATA) belong to the sector layout in sector/sector.h.

// Where recognition looks, and what the rebuild must leave in place: the
// primary volume descriptor and the volume descriptor set terminator.
constexpr std::uint32_t PVD_LBA = 16;
constexpr std::uint32_t TERMINATOR_LBA = 17;

// Sectors of user data that bytes take, rounded up (64-bit: 4 GiB - 1 does
// not wrap).
constexpr std::uint64_t user_sectors(std::uint64_t bytes)
{
    return (bytes + USER_SIZE - 1) / USER_SIZE;
}

// The temporary image in the current directory.
constexpr const char* TEMP_IMAGE_NAME = "korvane.$";

using byte_buffer = std::vector<std::uint8_t>;

// Prints the message as one line on standard output and exits with status 1.
// Linked from its own object so a fuzz build can substitute a throwing one.
[[noreturn]] void fail(const char* message);

// count x size zero bytes; "Memory error" when they cannot be had.
byte_buffer allocate_zeroed(std::uint64_t count, std::uint64_t size);

// "Read past the end" unless offset + length lies within the file as it is
// now.
void require_range(const held_file& file, std::uint64_t offset, std::uint64_t length);

byte_buffer read_bytes_at(const held_file& file, std::uint64_t offset, std::uint64_t length);
// Same checks and messages as read_bytes_at, into a caller's buffer of at
// least length bytes, so a chunked copy can reuse one buffer.
void read_bytes_into(const held_file& file, std::uint64_t offset, std::uint64_t length, std::uint8_t* out);

// Whole stored sectors at an LBA, sized by image_geometry.
// LBAs are taken 64-bit so that a walk past LBA 2^32 - 1 fails as a read
// past the end instead of wrapping to the start of the image.
byte_buffer read_sectors(const held_file& file, std::uint64_t lba, std::uint64_t count);
void write_sectors(const held_file& file, std::uint64_t lba, const std::uint8_t* data, std::uint64_t count);

// KIND_MODE0, KIND_MODE1 or KIND_UNSUPPORTED, from sectors 16 and 17 alone.
std::int32_t detect_image_kind(const held_file& image);
