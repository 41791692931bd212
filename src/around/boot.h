#pragma once
// What makes an image bootable, and what a resize must keep pointing at the
// right sectors: El Torito boot catalogs and their entries, and the boot
// information table a mastering tool writes into a boot file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/media.h"

// ---- El Torito ---------------------------------------------------------------
// The boot record descriptor names its catalog at offset 71 (LE 32-bit). A
// catalog is 32-byte entries: the validation entry, the initial entry, then
// sections, each a header (0x90, the last 0x91; entry count at 2, LE 16-bit)
// and its entries, which extension entries (0x44) may follow.
//
// entry offset  size  field
//            0     1  boot indicator (0x88 bootable, 0 not)
//            6     2  sector count, in 512-byte units, LE
//            8     4  load RBA, LE
constexpr std::size_t BOOT_RECORD_CATALOG = 71;
constexpr std::size_t CATALOG_ENTRY_SIZE = 32;
constexpr std::size_t ENTRY_SECTOR_COUNT = 6;
constexpr std::size_t ENTRY_LOAD_RBA = 8;

struct boot_entry {
    std::size_t offset = 0;  // in the catalog's sector
    std::uint32_t load_rba = 0;
    std::uint16_t sector_count = 0;
};

struct boot_catalog {
    std::uint32_t record_lba = 0;   // the boot record descriptor naming it
    std::uint32_t catalog_lba = 0;  // 0 when the record is no El Torito one
    // The validation entry is there and every section ends inside the
    // catalog's sector: only then does a resize know every address in it.
    bool sound = false;
    std::vector<boot_entry> entries;
};

// The catalog a boot record at record_lba names.
boot_catalog read_boot_catalog(const sector_file& image, std::uint32_t record_lba);

// ---- Boot information table ------------------------------------------------
//  offset  size  field (of the boot file, LE 32-bit each)
//       8     4  LBA of the primary volume descriptor: 16
//      12     4  LBA of the boot file
//      16     4  length of the boot file in bytes
//      20     4  sum of the file's 32-bit words from byte 64 on
constexpr std::size_t INFO_TABLE_PVD = 8;
constexpr std::size_t INFO_TABLE_LBA = 12;
constexpr std::size_t INFO_TABLE_LENGTH = 16;
constexpr std::size_t INFO_TABLE_CHECKSUM = 20;
constexpr std::size_t INFO_TABLE_END = 64;

// The table's sum over length bytes of a file stored from lba on.
std::uint32_t stored_info_table_sum(const sector_file& image, std::uint32_t lba, std::uint64_t length);
// A boot file at lba with a valid table: its stored length, or 0 when it
// holds none.
std::uint32_t info_table_length(const sector_file& image, std::uint32_t lba);
