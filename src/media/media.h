#pragma once
// Where sector bytes come from: guarded file operations, stored sectors of
// a file in its layout, and recognition of the layout. Every operation here
// either succeeds or fails (fail(), which throws).
#include <compare>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/base.h"
#include "media/file.h"
#include "sector/layout.h"

// A place in an image: the sector and the byte of its user data. Every
// position kept (of a directory record, a UDF identifier, a checksum's
// bytes) is one, whatever the layout; the sector source maps it to a byte of
// its file. Ordered as the bytes they name lie in the file.
struct user_position {
    std::uint32_t lba = 0;
    std::uint32_t offset = 0;

    friend auto operator<=>(const user_position&, const user_position&) = default;
};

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
    // The byte of the file that holds the position's.
    std::uint64_t byte_of(user_position at) const
    {
        return (first + at.lba) * sector_size() + data_offset() + at.offset;
    }
};

// A sector source held in memory: an image of stored sectors the tests of
// the structures build, read and change as the tools do a file's.
struct memory_image {
    held_file file = memory_file();
    sector_layout layout = sector_layout::user_data_2048;

    sector_file source() const { return {file, layout}; }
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

// Whether a stored sector (one holding a volume descriptor) is of the
// layout's own kind: a Mode 1 sector in the raw Mode 1 layout, a Form 1
// sector in the Mode 2 ones; any sector of 2048 bytes.
bool sector_of_layout(const std::uint8_t* sector, sector_layout layout);

// ---- UDF descriptor tags ----------------------------------------------------
// Every UDF descriptor opens with this tag; it lives here, below the UDF
// module, because recognition's probe for UDF-only images reads it too.
//  offset  size  field (LE)
//       0     2  identifier (2: anchor)
//       4     1  checksum: the sum of the tag's other 15 bytes
//       8     2  CRC of the descriptor's bytes after the tag
//      10     2  bytes the CRC covers
//      12     4  the block the descriptor says it lies at
struct udf_tag_view {
    static constexpr std::size_t IDENTIFIER = 0;
    static constexpr std::size_t CHECKSUM = 4;
    static constexpr std::size_t CRC = 8;
    static constexpr std::size_t CRC_LENGTH = 10;
    static constexpr std::size_t LOCATION = 12;
    static constexpr std::size_t SIZE = 16;

    std::uint8_t* bytes;
    constexpr udf_tag_view(std::uint8_t* at) : bytes(at) {}

    std::uint16_t identifier() const { return get_le16(bytes + IDENTIFIER); }
    std::uint8_t checksum() const { return bytes[CHECKSUM]; }
    std::uint8_t computed_checksum() const
    {
        std::uint8_t sum = 0;
        for (std::size_t i = 0; i < SIZE; ++i)
            if (i != CHECKSUM) sum = static_cast<std::uint8_t>(sum + bytes[i]);
        return sum;
    }
    void seal_checksum() const { bytes[CHECKSUM] = computed_checksum(); }
    std::uint16_t crc() const { return get_le16(bytes + CRC); }
    void set_crc(std::uint16_t crc) const { put_le16(bytes + CRC, crc); }
    std::uint16_t crc_length() const { return get_le16(bytes + CRC_LENGTH); }
    std::uint32_t location() const { return get_le32(bytes + LOCATION); }
    void set_location(std::uint32_t block) const { put_le32(bytes + LOCATION, block); }
};

// UDF's anchor lies at sector 256; whether user_data (that sector's) holds
// an anchor tag that says so, with a true checksum.
constexpr std::uint32_t UDF_ANCHOR_LBA = 256;
constexpr std::uint16_t UDF_TAG_ANCHOR = 2;
bool holds_udf_anchor(const std::uint8_t* user_data);

// ---- Images of other kinds --------------------------------------------------
// What an image the tool does not take holds, told by a few exact rules over
// its bytes (media/foreign_kinds.cpp; the UDF probe and the rules' order
// are the job's, job/recognition.cpp), so that a refusal can say it. Each
// rule looks at a byte buffer alone; the readers after them fetch the bytes.

// The image's first bytes the rules look at: up to UDF's anchor at sector
// 256, which also covers 32 raw sectors.
constexpr std::size_t KIND_HEAD_BYTES = 257 * std::size_t{USER_SIZE};

bool is_chd_image(std::span<const std::uint8_t> head);
bool is_ecm_image(std::span<const std::uint8_t> head);
// Raw sectors of 2448 bytes: sync at 0, 2448 and 4896, none at 2352.
bool has_subchannel_sectors(std::span<const std::uint8_t> head);
// The LBA the header of a raw first sector (sync at byte 0) gives when it is
// a valid address other than 00:02:00, the only one an image from LBA 0 has.
std::optional<std::int64_t> raw_first_sector_lba(std::span<const std::uint8_t> head);
// A size of whole raw sectors, 32 at least, none of the first 32 starting
// with a sync pattern: CD audio, unless every byte of the image is zero
// (which the caller tells; head's own bytes count here).
bool may_be_cd_audio(std::span<const std::uint8_t> head, std::uint64_t size);

// A Nero footer: "NER5" and a 64-bit big-endian offset in the last 12 bytes,
// or "NERO" and a 32-bit one in the last 8, naming where the chunk list
// starts; the list runs up to the footer. tail: the file's last bytes (up to
// 12), size: its length.
struct byte_range {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};
std::optional<byte_range> nero_chunk_list_named(std::span<const std::uint8_t> tail, std::uint64_t size);
// Chunks of a 4-byte identifier and a 32-bit big-endian length, up to an
// "END!" one, all inside the bytes.
bool is_nero_chunk_list(std::span<const std::uint8_t> chunks);
// Both, on the file: bytes past its sectors that are not image data.
bool has_nero_footer(const held_file& image);

// ---- Patching sectors ---------------------------------------------
// count stored sectors in memory, in their image's layout.
struct stored_sectors {
    std::uint8_t* bytes;
    std::uint64_t count;
    sector_layout layout;

    std::uint8_t* user_data(std::uint64_t k) const
    {
        return bytes + k * sector_size_of(layout) + data_offset_of(layout);
    }
    // The user data of all of them taken as one run of bytes.
    std::uint64_t user_length() const { return count * USER_SIZE; }
    std::uint8_t& user_byte(std::uint64_t k) const { return user_data(k / USER_SIZE)[k % USER_SIZE]; }
    // Their user data copied out as one run of user_length() bytes, and such
    // a run copied back in.
    byte_buffer gather_user_bytes() const;
    void scatter_user_bytes(const std::uint8_t* run) const;
};

// The user data of count stored sectors from lba, as one run of bytes.
byte_buffer read_user_bytes(const sector_file& file, std::uint64_t lba, std::uint64_t count);

// Reads count stored sectors from lba and hands them to change, which
// changes their user data and says whether it did; then each is encoded for
// the LBA it is written at (a sector that does not look like a Mode 1 data
// sector keeps its bytes) and all are written back. Every update of stored
// metadata goes through here. Returns change's answer.
bool patch_sectors(const sector_file& image, std::uint64_t lba, std::uint64_t count,
                   const std::function<bool(const stored_sectors&)>& change);

// ---- Cue sheets ------------------------------------------------------------
// How a cue sheet's FILE names are matched to the image's: by the last
// component of each, in exact case as POSIX names are, or in any ASCII case
// as Windows matches them (where '\' also ends a folder of the image's path).
enum class cue_names { posix, windows };
#ifdef _WIN32
constexpr cue_names HOST_CUE_NAMES = cue_names::windows;
#else
constexpr cue_names HOST_CUE_NAMES = cue_names::posix;
#endif

// The sector a frame (sector index inside the image's FILE) has after the patch.
using frame_map = std::function<std::uint64_t(std::uint64_t)>;

// The cue sheet's bytes with the INDEX times of the image's FILE blocks
// taken through new_frame_of; every other byte as it was (a BOM, the line
// ends, PREGAP and POSTGAP, other files' tracks, times that stay). Computed
// before anything is written. Fails with "Cue sheet does not name the CD
// image" when no FILE names image_path, "Cue sheet not understood" for a
// FILE without a name, a TRACK before any FILE, an INDEX before any TRACK
// or without a valid MM:SS:FF time, or unbalanced quotes (outside REM
// lines), and "CD image greater as 100 minutes" for a new time past
// 99:59:74.
std::string rewrite_cue_sheet(const std::string& sheet, const std::string& image_path, const frame_map& new_frame_of,
                              cue_names names = HOST_CUE_NAMES);
