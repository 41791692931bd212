// El Torito boot catalogs and boot information tables, read as they lie in
// the image.
#include "around/boot.h"

#include <algorithm>
#include <cstring>

#include "media/media.h"

namespace {

// El Torito's boot system identifier, as its boot record stores it (ASCII,
// padded with zeros to 32 bytes).
constexpr std::uint8_t EL_TORITO[] = {0x45, 0x4C, 0x20, 0x54, 0x4F, 0x52, 0x49, 0x54, 0x4F, 0x20, 0x53, 0x50,
                                      0x45, 0x43, 0x49, 0x46, 0x49, 0x43, 0x41, 0x54, 0x49, 0x4F, 0x4E};

// Sectors read at a time while a boot file is summed.
constexpr std::uint64_t SUM_SECTORS = 64;

boot_entry entry_at(const std::uint8_t* catalog, std::size_t at)
{
    const catalog_entry_view entry{const_cast<std::uint8_t*>(catalog) + at};
    return {at, entry.load_rba(), entry.sector_count()};
}

}  // namespace

bool boot_record_view::is_el_torito() const
{
    return std::memcmp(bytes + BOOT_SYSTEM_ID, EL_TORITO, sizeof EL_TORITO) == 0;
}

boot_catalog read_boot_catalog(const sector_file& image, std::uint32_t record_lba)
{
    boot_catalog found;
    found.record_lba = record_lba;
    const byte_buffer record_sector = read_sectors(image, record_lba, 1);
    const boot_record_view record{const_cast<std::uint8_t*>(record_sector.data() + image.data_offset())};
    if (!record.is_el_torito()) return found;
    found.catalog_lba = record.catalog();
    if (found.catalog_lba >= image.sectors()) return found;

    const byte_buffer sector = read_sectors(image, found.catalog_lba, 1);
    const std::uint8_t* c = sector.data() + image.data_offset();
    constexpr std::size_t SIZE = catalog_entry_view::SIZE;
    const bool validation = catalog_entry_view{const_cast<std::uint8_t*>(c)}.is_validation();
    found.entries.push_back(entry_at(c, SIZE));
    // Sections follow until one that says it is the last, or until an entry
    // that is no section header (a catalog of the initial entry alone).
    bool ended = true;
    for (std::size_t at = 2 * SIZE; at + SIZE <= USER_SIZE;) {
        const catalog_entry_view header{const_cast<std::uint8_t*>(c) + at};
        if (!header.is_section_header()) break;
        std::size_t entries = header.section_entries();
        at += SIZE;
        for (; entries > 0 && at + SIZE <= USER_SIZE; at += SIZE) {
            if (c[at + catalog_entry_view::HEADER_ID] == catalog_entry_view::EXTENSION) continue;
            found.entries.push_back(entry_at(c, at));
            --entries;
        }
        // Entries that would run past the sector are not known.
        if (entries > 0) {
            ended = false;
            break;
        }
        if (header.header_id() == catalog_entry_view::FINAL_SECTION) break;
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
            for (std::uint64_t at = std::max<std::uint64_t>(start, info_table_view::END); at < end; at += 4) {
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
    const info_table_view table{const_cast<std::uint8_t*>(first.data() + image.data_offset())};
    const std::uint32_t length = table.file_length();
    if (table.pvd_lba() != PVD_LBA || table.file_lba() != lba || length < info_table_view::END ||
        lba + user_sectors(length) > image.sectors())
        return 0;
    return stored_info_table_sum(image, lba, length) == table.checksum() ? length : 0;
}
