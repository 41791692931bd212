#pragma once
// Partition tables over a hybrid image (an MBR, a GPT), counted in 512-byte
// blocks of user data, and how their entries follow a resize.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "media/media.h"
#include "moves/moves.h"

// ---- MBR ------------------------------------------------------------------
//  offset  size  field (of the 512-byte MBR)
//     446    64  four entries of 16 bytes: status, CHS of the first block,
//                type, CHS of the last block, first block (LE 32-bit),
//                block count (LE 32-bit)
//     510     2  0x55 0xAA
constexpr std::size_t MBR_ENTRIES_AT = 446;
constexpr std::size_t MBR_ENTRY_BYTES = 16;

// An MBR as the survey counts it: the signature, and an entry with a type
// whose blocks lie inside the image.
bool is_mbr(const std::uint8_t* mbr, std::uint64_t image_blocks);
// Moves every entry with a type, its CHS fields recomputed; false (mbr
// then half changed) when one cannot be kept true: it lies past the image
// or starts or ends inside the file's old extent, or the CHS fields imply
// no one geometry.
bool move_mbr_entries(std::uint8_t* mbr, const block_moves& blocks);

// ---- GPT -------------------------------------------------------------------
//  header offset  size  field (LE)
//              0     8  "EFI PART"
//             12     4  header size
//             16     4  CRC32 of the header, taken with this field zero
//             24     8  this header's block
//             32     8  the other header's block
//             40     8  first usable block
//             48     8  last usable block
//             72     8  first block of the entry array
//             80     4  entries
//             84     4  bytes per entry
//             88     4  CRC32 of the entry array
//  entry offset 32 and 40: first and last block (inclusive)
struct gpt_header {
    std::uint64_t own = 0;
    std::uint64_t other = 0;
    std::uint64_t entries_at = 0;
    std::uint64_t entries_blocks = 0;
};
std::uint32_t crc32(const std::uint8_t* bytes, std::size_t length);
// A header whose fields can be followed: signature, sizes and its CRC.
std::optional<gpt_header> read_gpt_header(const std::uint8_t* header);
// Moves the header's own fields for blocks and stores the entry array's CRC
// and its own; false when one cannot be kept true.
bool move_gpt_header(std::uint8_t* header, std::uint32_t entries_crc, const block_moves& blocks);
// Moves every used entry of an array of count entries of size bytes; false
// when one cannot be kept true. Returns the array's new CRC in crc.
bool move_gpt_entries(std::uint8_t* entries, std::uint32_t count, std::uint32_t size, const block_moves& blocks,
                      std::uint32_t& crc);

// Reads count blocks from block first on into one run of bytes, lets change
// edit them and writes them back through patch_sectors when it says so.
bool patch_blocks(const sector_file& image, std::uint64_t first, std::uint64_t count,
                  const std::function<bool(std::uint8_t* bytes)>& change);

// ---- Following a resize ------------------------------------------------------
// Whether the MBR and GPT can be kept true for moves in blocks, tried on the
// old image; and the change made on the new one.
bool partition_tables_follow(const sector_file& image, const block_moves& blocks);
void update_partition_tables(const sector_file& target, const block_moves& blocks);
