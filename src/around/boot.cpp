// El Torito boot catalogs and boot information tables, read as they lie in
// the image.
#include "around/boot.h"

#include <algorithm>
#include <cstring>

#include "media/media.h"

namespace {

constexpr std::uint8_t VALIDATION_HEADER = 0x01;
constexpr std::size_t VALIDATION_KEY = 30;  // 0x55 0xAA
constexpr std::uint8_t SECTION = 0x90;
constexpr std::uint8_t FINAL_SECTION = 0x91;
constexpr std::size_t SECTION_ENTRIES = 2;  // LE 16-bit
constexpr std::uint8_t EXTENSION = 0x44;
// El Torito's boot system identifier, as its boot record stores it (ASCII,
// padded with zeros to 32 bytes).
constexpr std::uint8_t EL_TORITO[] = {0x45, 0x4C, 0x20, 0x54, 0x4F, 0x52, 0x49, 0x54, 0x4F, 0x20, 0x53, 0x50,
                                      0x45, 0x43, 0x49, 0x46, 0x49, 0x43, 0x41, 0x54, 0x49, 0x4F, 0x4E};
constexpr std::size_t BOOT_SYSTEM_ID = 7;

// Sectors read at a time while a boot file is summed.
constexpr std::uint64_t SUM_SECTORS = 64;

boot_entry entry_at(const std::uint8_t* catalog, std::size_t at)
{
    return {at, get_le32(catalog + at + ENTRY_LOAD_RBA),
            static_cast<std::uint16_t>(catalog[at + ENTRY_SECTOR_COUNT] | catalog[at + ENTRY_SECTOR_COUNT + 1] << 8)};
}

}  // namespace

boot_catalog read_boot_catalog(const sector_file& image, std::uint32_t record_lba)
{
    boot_catalog found;
    found.record_lba = record_lba;
    const byte_buffer record_sector = read_sectors(image, record_lba, 1);
    const std::uint8_t* record = record_sector.data() + image.data_offset();
    if (std::memcmp(record + BOOT_SYSTEM_ID, EL_TORITO, sizeof EL_TORITO) != 0) return found;
    found.catalog_lba = get_le32(record + BOOT_RECORD_CATALOG);
    if (found.catalog_lba >= image.sectors()) return found;

    const byte_buffer sector = read_sectors(image, found.catalog_lba, 1);
    const std::uint8_t* c = sector.data() + image.data_offset();
    const bool validation = c[0] == VALIDATION_HEADER && c[VALIDATION_KEY] == 0x55 && c[VALIDATION_KEY + 1] == 0xAA;
    found.entries.push_back(entry_at(c, CATALOG_ENTRY_SIZE));
    // Sections follow until one that says it is the last, or until an entry
    // that is no section header (a catalog of the initial entry alone).
    bool ended = true;
    for (std::size_t at = 2 * CATALOG_ENTRY_SIZE; at + CATALOG_ENTRY_SIZE <= USER_SIZE;) {
        const std::uint8_t header = c[at];
        if (header != SECTION && header != FINAL_SECTION) break;
        std::size_t entries = c[at + SECTION_ENTRIES] | c[at + SECTION_ENTRIES + 1] << 8;
        at += CATALOG_ENTRY_SIZE;
        for (; entries > 0 && at + CATALOG_ENTRY_SIZE <= USER_SIZE; at += CATALOG_ENTRY_SIZE) {
            if (c[at] == EXTENSION) continue;
            found.entries.push_back(entry_at(c, at));
            --entries;
        }
        // Entries that would run past the sector are not known.
        if (entries > 0) {
            ended = false;
            break;
        }
        if (header == FINAL_SECTION) break;
    }
    found.sound = validation && ended;
    return found;
}

std::uint32_t stored_info_table_sum(const sector_file& image, std::uint32_t lba, std::uint64_t length)
{
    // Summed a few sectors at a time: every word lies in one sector.
    std::uint32_t sum = 0;
    const std::uint64_t sectors = user_sectors(length);
    for (std::uint64_t k = 0; k < sectors; k += SUM_SECTORS) {
        const std::uint64_t count = std::min(SUM_SECTORS, sectors - k);
        const byte_buffer chunk = read_sectors(image, lba + k, count);
        for (std::uint64_t s = 0; s < count; ++s) {
            const std::uint8_t* user = chunk.data() + s * image.sector_size() + image.data_offset();
            const std::uint64_t start = (k + s) * USER_SIZE;
            const std::uint64_t end = std::min<std::uint64_t>(length, start + USER_SIZE);
            for (std::uint64_t at = std::max<std::uint64_t>(start, INFO_TABLE_END); at < end; at += 4) {
                std::uint8_t word[4] = {};
                std::memcpy(word, user + (at - start), static_cast<std::size_t>(std::min<std::uint64_t>(4, end - at)));
                sum += get_le32(word);
            }
        }
    }
    return sum;
}

std::uint32_t info_table_length(const sector_file& image, std::uint32_t lba)
{
    if (lba >= image.sectors()) return 0;
    const byte_buffer first = read_sectors(image, lba, 1);
    const std::uint8_t* head = first.data() + image.data_offset();
    const std::uint32_t length = get_le32(head + INFO_TABLE_LENGTH);
    if (get_le32(head + INFO_TABLE_PVD) != PVD_LBA || get_le32(head + INFO_TABLE_LBA) != lba ||
        length < INFO_TABLE_END || lba + user_sectors(length) > image.sectors())
        return 0;
    return stored_info_table_sum(image, lba, length) == get_le32(head + INFO_TABLE_CHECKSUM) ? length : 0;
}
