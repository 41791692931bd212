#pragma once
// Partition tables over a hybrid image (an MBR, a GPT), counted in 512-byte
// blocks of user data, and how their entries follow a resize.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <vector>

#include "media/media.h"
#include "moves/moves.h"

// ---- MBR ------------------------------------------------------------------
//  offset  size  field (of the 512-byte MBR)
//     432     8  a boot loader's pointer to its boot image (GRUB, isohybrid),
//                LE 64-bit, in 512-byte blocks
//     446    64  four entries of 16 bytes
//     510     2  0x55 0xAA
//
//  entry offset  size  field
//             1     3  CHS of the first block
//             4     1  type (0: unused)
//             5     3  CHS of the last block
//             8     4  first block, LE
//            12     4  block count, LE
struct mbr_entry_view {
    static constexpr std::size_t SIZE = 16;
    static constexpr std::size_t CHS_FIRST = 1;
    static constexpr std::size_t TYPE = 4;
    static constexpr std::size_t CHS_LAST = 5;
    static constexpr std::size_t START = 8;
    static constexpr std::size_t COUNT = 12;

    std::uint8_t* bytes;
    constexpr mbr_entry_view(std::uint8_t* at) : bytes(at) {}

    std::uint8_t type() const { return bytes[TYPE]; }
    std::uint32_t start() const { return get_le32(bytes + START); }
    void set_start(std::uint32_t block) const { put_le32(bytes + START, block); }
    std::uint32_t count() const { return get_le32(bytes + COUNT); }
    void set_count(std::uint32_t blocks) const { put_le32(bytes + COUNT, blocks); }
    std::uint8_t* chs_first() const { return bytes + CHS_FIRST; }
    std::uint8_t* chs_last() const { return bytes + CHS_LAST; }
};

struct mbr_view {
    static constexpr std::size_t BOOT_POINTER = 432;
    static constexpr std::size_t ENTRIES = 446;
    static constexpr std::size_t ENTRY_COUNT = 4;
    static constexpr std::size_t SIGNATURE = 510;

    std::uint8_t* bytes;
    constexpr mbr_view(std::uint8_t* at) : bytes(at) {}

    bool has_signature() const { return bytes[SIGNATURE] == 0x55 && bytes[SIGNATURE + 1] == 0xAA; }
    mbr_entry_view entry(std::size_t index) const { return {bytes + ENTRIES + index * mbr_entry_view::SIZE}; }
    std::uint64_t boot_pointer() const { return get_le64(bytes + BOOT_POINTER); }
    void set_boot_pointer(std::uint64_t block) const { put_le64(bytes + BOOT_POINTER, block); }
};

// An MBR as the survey counts it: the signature, and an entry with a type
// whose blocks lie inside the image; the first block of the first such
// entry.
std::optional<std::uint32_t> first_mbr_partition(const std::uint8_t* bytes, std::uint64_t image_blocks);
bool is_mbr(const std::uint8_t* mbr, std::uint64_t image_blocks);
// Moves every entry with a type, its CHS fields recomputed; false (mbr
// then half changed) when one cannot be kept true: it lies past the image
// or starts or ends inside the file's old extent, or the CHS fields imply
// no one geometry.
bool move_mbr_entries(std::uint8_t* bytes, const block_moves& blocks);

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
//  entry offset 0: type (16 bytes, zero when unused); 32 and 40: first and
//  last block (inclusive)
struct gpt_header_view {
    static constexpr std::size_t SIGNATURE = 0;
    static constexpr std::size_t HEADER_SIZE = 12;
    static constexpr std::size_t HEADER_CRC = 16;
    static constexpr std::size_t OWN = 24;
    static constexpr std::size_t OTHER = 32;
    static constexpr std::size_t FIRST_USABLE = 40;
    static constexpr std::size_t LAST_USABLE = 48;
    static constexpr std::size_t ENTRIES_AT = 72;
    static constexpr std::size_t ENTRY_COUNT = 80;
    static constexpr std::size_t ENTRY_SIZE = 84;
    static constexpr std::size_t ENTRIES_CRC = 88;
    static constexpr std::size_t MIN_SIZE = 92;

    std::uint8_t* bytes;
    constexpr gpt_header_view(std::uint8_t* at) : bytes(at) {}

    bool has_signature() const { return std::memcmp(bytes + SIGNATURE, "EFI PART", 8) == 0; }
    std::uint32_t header_size() const { return get_le32(bytes + HEADER_SIZE); }
    std::uint32_t header_crc() const { return get_le32(bytes + HEADER_CRC); }
    void set_header_crc(std::uint32_t crc) const { put_le32(bytes + HEADER_CRC, crc); }
    std::uint64_t own() const { return get_le64(bytes + OWN); }
    void set_own(std::uint64_t block) const { put_le64(bytes + OWN, block); }
    std::uint64_t other() const { return get_le64(bytes + OTHER); }
    void set_other(std::uint64_t block) const { put_le64(bytes + OTHER, block); }
    std::uint64_t first_usable() const { return get_le64(bytes + FIRST_USABLE); }
    void set_first_usable(std::uint64_t block) const { put_le64(bytes + FIRST_USABLE, block); }
    std::uint64_t last_usable() const { return get_le64(bytes + LAST_USABLE); }
    void set_last_usable(std::uint64_t block) const { put_le64(bytes + LAST_USABLE, block); }
    std::uint64_t entries_at() const { return get_le64(bytes + ENTRIES_AT); }
    void set_entries_at(std::uint64_t block) const { put_le64(bytes + ENTRIES_AT, block); }
    std::uint32_t entry_count() const { return get_le32(bytes + ENTRY_COUNT); }
    std::uint32_t entry_size() const { return get_le32(bytes + ENTRY_SIZE); }
    void set_entries_crc(std::uint32_t crc) const { put_le32(bytes + ENTRIES_CRC, crc); }
};

struct gpt_entry_view {
    static constexpr std::size_t TYPE = 0;
    static constexpr std::size_t TYPE_SIZE = 16;
    static constexpr std::size_t FIRST = 32;
    static constexpr std::size_t LAST = 40;
    static constexpr std::size_t MIN_SIZE = 128;

    std::uint8_t* bytes;
    constexpr gpt_entry_view(std::uint8_t* at) : bytes(at) {}

    bool in_use() const
    {
        for (std::size_t k = 0; k < TYPE_SIZE; ++k)
            if (bytes[TYPE + k] != 0) return true;
        return false;
    }
    std::uint64_t first() const { return get_le64(bytes + FIRST); }
    void set_first(std::uint64_t block) const { put_le64(bytes + FIRST, block); }
    std::uint64_t last() const { return get_le64(bytes + LAST); }
    void set_last(std::uint64_t block) const { put_le64(bytes + LAST, block); }
};
struct gpt_header {
    std::uint64_t own = 0;
    std::uint64_t other = 0;
    std::uint64_t entries_at = 0;
    std::uint64_t entries_blocks = 0;
};
std::uint32_t crc32(const std::uint8_t* bytes, std::size_t length);
// A header whose fields can be followed: signature, sizes and its CRC.
std::optional<gpt_header> read_gpt_header(const std::uint8_t* bytes);
// Moves the header's own fields for blocks and stores the entry array's CRC
// and its own; false when one cannot be kept true.
bool move_gpt_header(std::uint8_t* bytes, std::uint32_t entries_crc, const block_moves& blocks);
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
// The MBR and GPT as a follower of the change whose runs in blocks are
// blocks (every file whose sectors or length change, those written in
// place too): a resize they cannot follow is refused when found says a
// table is there; a new length moves them, in place too.
follower partition_map_follower(const sector_file& image, const block_moves& blocks, bool found);
