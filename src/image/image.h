#pragma once
// Where sector bytes come from: guarded file operations, stored sectors of
// a file in its layout, and recognition of the layout. Every operation here
// either succeeds or fails (fail(), which throws).
#include <cstdint>
#include <optional>
#include <vector>

#include "format/format.h"
#include "image/file.h"

// A file of stored sectors with the layout it stores them in: what every
// reader and writer of sectors takes, so the two never travel apart.
struct sector_file {
    const held_file& file;
    sector_layout layout;
    // The file's sector that is LBA 0 here: a second volume at a partition
    // offset addresses its sectors from there.
    std::uint64_t first = 0;

    std::uint64_t sector_size() const { return sector_size_of(layout); }
    std::uint64_t data_offset() const { return data_offset_of(layout); }
    // Whole stored sectors the file holds; a partial one at its end does not count.
    std::uint64_t sectors() const;
};

// Where recognition looks, and what the rebuild must leave in place: the
// primary volume descriptor, then one descriptor a sector up to the first
// terminator, which lies at LBA 17 to 47.
constexpr std::uint32_t PVD_LBA = 16;
constexpr std::uint32_t TERMINATOR_LBA = 17;
constexpr std::uint32_t LAST_TERMINATOR_LBA = 47;

// The temporary image in the current directory.
constexpr const char* TEMP_IMAGE_NAME = "korvane.$";

using byte_buffer = std::vector<std::uint8_t>;

// count x size zero bytes; "Memory error" when they cannot be had.
byte_buffer allocate_zeroed(std::uint64_t count, std::uint64_t size);

// "Read past the end" unless offset + length lies within the file as it is
// now.
void require_range(const held_file& file, std::uint64_t offset, std::uint64_t length);

byte_buffer read_bytes_at(const held_file& file, std::uint64_t offset, std::uint64_t length);
// Same checks and messages as read_bytes_at, into a caller's buffer of at
// least length bytes, so a chunked copy can reuse one buffer.
void read_bytes_into(const held_file& file, std::uint64_t offset, std::uint64_t length, std::uint8_t* out);

// Whole stored sectors at an LBA.
// LBAs are taken 64-bit so that a walk past LBA 2^32 - 1 fails as a read
// past the end instead of wrapping to the start of the image.
byte_buffer read_sectors(const sector_file& file, std::uint64_t lba, std::uint64_t count);
void write_sectors(const sector_file& file, std::uint64_t lba, const std::uint8_t* data, std::uint64_t count);

// The layout of an ISO 9660 image, from sectors 16 and 17 alone; none when
// the image is of neither layout.
std::optional<sector_layout> detect_image_layout(const held_file& image);
