#pragma once
// What makes an image bootable, and what a resize must keep pointing at the
// right sectors: El Torito boot catalogs and their entries, and the boot
// information table a mastering tool writes into a boot file.
#include <cstddef>
#include <cstdint>
#include <vector>

#include "media/media.h"

// ---- El Torito ---------------------------------------------------------------
// The boot record descriptor: El Torito's boot system identifier at 7, the
// catalog's LBA at 71 (LE 32-bit).
struct boot_record_view {
    static constexpr std::size_t BOOT_SYSTEM_ID = 7;
    static constexpr std::size_t CATALOG = 71;

    std::uint8_t* bytes;  // the descriptor's user data
    constexpr boot_record_view(std::uint8_t* at) : bytes(at) {}

    bool is_el_torito() const;
    std::uint32_t catalog() const { return get_le32(bytes + CATALOG); }
    void set_catalog(std::uint32_t lba) const { put_le32(bytes + CATALOG, lba); }
};

// A catalog is 32-byte entries: the validation entry (header 0x01, key 0x55
// 0xAA at 30), the initial entry, then sections, each a header (0x90, the
// last 0x91; entry count at 2, LE 16-bit) and its entries, which extension
// entries (0x44) may follow.
//
// entry offset  size  field
//            0     1  boot indicator (0x88 bootable, 0 not), or the header id
//            2     2  a section header's entry count, LE
//            6     2  sector count, in 512-byte units, LE
//            8     4  load RBA, LE
struct catalog_entry_view {
    static constexpr std::size_t SIZE = 32;
    static constexpr std::size_t HEADER_ID = 0;
    static constexpr std::size_t SECTION_ENTRIES = 2;
    static constexpr std::size_t SECTOR_COUNT = 6;
    static constexpr std::size_t LOAD_RBA = 8;
    static constexpr std::size_t VALIDATION_KEY = 30;
    static constexpr std::uint8_t VALIDATION = 0x01;
    static constexpr std::uint8_t SECTION = 0x90;
    static constexpr std::uint8_t FINAL_SECTION = 0x91;
    static constexpr std::uint8_t EXTENSION = 0x44;

    std::uint8_t* bytes;
    constexpr catalog_entry_view(std::uint8_t* at) : bytes(at) {}

    std::uint8_t header_id() const { return bytes[HEADER_ID]; }
    bool is_validation() const
    {
        return bytes[HEADER_ID] == VALIDATION && bytes[VALIDATION_KEY] == 0x55 && bytes[VALIDATION_KEY + 1] == 0xAA;
    }
    bool is_section_header() const { return bytes[HEADER_ID] == SECTION || bytes[HEADER_ID] == FINAL_SECTION; }
    std::uint16_t section_entries() const { return get_le16(bytes + SECTION_ENTRIES); }
    std::uint16_t sector_count() const { return get_le16(bytes + SECTOR_COUNT); }
    void set_sector_count(std::uint16_t count) const { put_le16(bytes + SECTOR_COUNT, count); }
    std::uint32_t load_rba() const { return get_le32(bytes + LOAD_RBA); }
    void set_load_rba(std::uint32_t lba) const { put_le32(bytes + LOAD_RBA, lba); }
};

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
struct info_table_view {
    static constexpr std::size_t PVD = 8;
    static constexpr std::size_t LBA = 12;
    static constexpr std::size_t LENGTH = 16;
    static constexpr std::size_t CHECKSUM = 20;
    static constexpr std::size_t END = 64;  // the sum starts here

    std::uint8_t* bytes;  // the boot file's first bytes
    constexpr info_table_view(std::uint8_t* at) : bytes(at) {}

    std::uint32_t pvd_lba() const { return get_le32(bytes + PVD); }
    void set_pvd_lba(std::uint32_t lba) const { put_le32(bytes + PVD, lba); }
    std::uint32_t file_lba() const { return get_le32(bytes + LBA); }
    void set_file_lba(std::uint32_t lba) const { put_le32(bytes + LBA, lba); }
    std::uint32_t file_length() const { return get_le32(bytes + LENGTH); }
    void set_file_length(std::uint32_t length) const { put_le32(bytes + LENGTH, length); }
    std::uint32_t checksum() const { return get_le32(bytes + CHECKSUM); }
    void set_checksum(std::uint32_t sum) const { put_le32(bytes + CHECKSUM, sum); }
};

// Where GRUB's pointer to itself lies in a boot image written with
// xorriso's --grub2-boot-info: LE 64-bit, at byte 2548 of the file.
constexpr std::uint64_t GRUB_BOOT_INFO = 2548;

// The table's sum over length bytes of a file stored from lba on.
std::uint32_t stored_info_table_sum(const sector_file& image, std::uint32_t lba, std::uint64_t length);
// A boot file at lba with a valid table: its stored length, or 0 when it
// holds none.
std::uint32_t info_table_length(const sector_file& image, std::uint32_t lba);
