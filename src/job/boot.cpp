// What a bootable image keeps true through a resize: the boot record's
// catalog pointer, the catalog's load addresses, the boot information table
// and GRUB's pointers in the boot files that move. Nothing here prints: it
// is part of the descriptor phase.
#include <algorithm>

#include "around/boot.h"
#include "around/partitions.h"
#include "iso9660/iso9660.h"
#include "job/job.h"
#include "media/media.h"

namespace {

// GRUB's pointers to its boot image, 64-bit LE block numbers of 512 bytes:
// in the boot image itself (at GRUB_BOOT_INFO) its LBA x 4 + 5; in the MBR
// (--grub2-mbr) its LBA x 4 + 4; isohybrid's MBR its LBA x 4.
constexpr std::uint64_t GRUB_BOOT_INFO_ADD = 5;
constexpr std::uint64_t GRUB_MBR_ADD = 4;
constexpr std::uint32_t BLOCKS_PER_SECTOR = USER_SIZE / 512;
// A catalog entry's sector count: 512-byte units, 16 bits.
constexpr std::uint64_t BLOCK_BYTES = 512;
constexpr std::uint64_t MAX_SECTOR_COUNT = 0xFFFF;

std::uint64_t blocks_of_bytes(std::uint64_t bytes)
{
    return (bytes + BLOCK_BYTES - 1) / BLOCK_BYTES;
}

// The count an entry for the file gets when it loaded the whole old image,
// counted in its bytes (as xorriso does) or in its whole sectors (as
// genisoimage does): the same for the new data.
std::optional<std::uint64_t> new_sector_count(const replace_plan& plan, const boot_entry& entry)
{
    if (plan.old_size == 0) return std::nullopt;
    if (entry.sector_count == blocks_of_bytes(plan.old_size)) return blocks_of_bytes(plan.new_size);
    if (entry.sector_count == std::uint64_t{plan.old_sectors} * BLOCKS_PER_SECTOR)
        return plan.new_sectors * BLOCKS_PER_SECTOR;
    return std::nullopt;
}

// The distinct LBAs the catalogs load.
std::vector<std::uint32_t> boot_files(const std::vector<boot_catalog>& catalogs)
{
    std::vector<std::uint32_t> lbas;
    for (const boot_catalog& catalog : catalogs)
        for (const boot_entry& entry : catalog.entries)
            if (std::find(lbas.begin(), lbas.end(), entry.load_rba) == lbas.end()) lbas.push_back(entry.load_rba);
    return lbas;
}

void update_catalog(const replace_plan& plan, const extent_moves& moves, const boot_catalog& catalog)
{
    const std::uint32_t new_catalog = moves.lba_after(catalog.catalog_lba);
    patch_sectors(plan.target(), catalog.record_lba, 1, [&](const stored_sectors& sector) {
        boot_record_view{sector.user_data(0)}.set_catalog(new_catalog);
        return true;
    });
    patch_sectors(plan.target(), new_catalog, 1, [&](const stored_sectors& sector) {
        for (const boot_entry& entry : catalog.entries)
            catalog_entry_view{sector.user_data(0) + entry.offset}.set_load_rba(moves.lba_after(entry.load_rba));
        return true;
    });
}

// A boot file that moved: its table's LBA, and GRUB's pointer to itself.
void update_moved_boot_file(const replace_plan& plan, const extent_moves& moves, std::uint32_t lba,
                            std::uint32_t new_lba)
{
    const sector_file source = plan.source();
    const std::uint32_t table_length = info_table_length(source, lba);
    if (table_length != 0)
        patch_sectors(plan.target(), new_lba, 1, [&](const stored_sectors& sector) {
            info_table_view{sector.user_data(0)}.set_file_lba(new_lba);
            return true;
        });
    // Only where the sector holding it is the boot file's own and moved with it.
    const std::uint64_t pointer_lba = lba + GRUB_BOOT_INFO / USER_SIZE;
    if (pointer_lba >= plan.image_sectors || moves.inside_old_extent(pointer_lba) ||
        moves.shift_of(pointer_lba) != moves.shift_of(lba))
        return;
    const byte_buffer old = read_sectors(source, pointer_lba, 1);
    const std::uint64_t at = GRUB_BOOT_INFO % USER_SIZE;
    if (get_le64(old.data() + source.data_offset() + at) != std::uint64_t{lba} * BLOCKS_PER_SECTOR + GRUB_BOOT_INFO_ADD)
        return;
    const std::uint64_t old_pointer = std::uint64_t{lba} * BLOCKS_PER_SECTOR + GRUB_BOOT_INFO_ADD;
    const std::uint64_t new_pointer = std::uint64_t{new_lba} * BLOCKS_PER_SECTOR + GRUB_BOOT_INFO_ADD;
    patch_sectors(plan.target(), new_lba + GRUB_BOOT_INFO / USER_SIZE, 1, [&](const stored_sectors& sector) {
        put_le64(sector.user_data(0) + at, new_pointer);
        return true;
    });
    // The pointer's two words lie in the range the table sums (from byte 64
    // on), so the sum follows them.
    if (table_length < GRUB_BOOT_INFO + 8) return;
    const auto words = [](std::uint64_t value) {
        return static_cast<std::uint32_t>(value) + static_cast<std::uint32_t>(value >> 32);
    };
    patch_sectors(plan.target(), new_lba, 1, [&](const stored_sectors& sector) {
        const info_table_view table{sector.user_data(0)};
        table.set_checksum(table.checksum() - words(old_pointer) + words(new_pointer));
        return true;
    });
}

// An MBR's pointer to a boot file, GRUB's or isohybrid's.
void update_mbr_boot_pointer(const replace_plan& plan, const extent_moves& moves,
                             const std::vector<std::uint32_t>& files)
{
    patch_sectors(plan.target(), 0, 1, [&](const stored_sectors& sector) {
        const mbr_view mbr{sector.user_data(0)};
        if (!mbr.has_signature()) return false;
        const std::uint64_t pointer = mbr.boot_pointer();
        for (std::uint32_t lba : files)
            for (std::uint64_t add : {std::uint64_t{0}, GRUB_MBR_ADD})
                if (pointer == std::uint64_t{lba} * BLOCKS_PER_SECTOR + add) {
                    mbr.set_boot_pointer(std::uint64_t{moves.lba_after(lba)} * BLOCKS_PER_SECTOR + add);
                    return true;
                }
        return false;
    });
}

}  // namespace

bool boot_records_follow(const replace_plan& plan, const foreign_structures& found)
{
    const extent_moves moves = moves_of(plan);
    for (const boot_catalog& catalog : found.catalogs) {
        // Another kind of boot record names what we cannot know.
        if (catalog.catalog_lba == 0 || !catalog.sound || moves.block(catalog.catalog_lba).refused) return false;
        // The file itself stays where it is (its entries: boot_image_follows).
        for (const boot_entry& entry : catalog.entries)
            if (entry.load_rba != plan.file_lba && moves.block(entry.load_rba).refused) return false;
    }
    return true;
}

bool boot_image_follows(const replace_plan& plan, const foreign_structures& found)
{
    for (const boot_catalog& catalog : found.catalogs) {
        if (catalog.catalog_lba == 0 || !catalog.sound) return false;
        for (const boot_entry& entry : catalog.entries) {
            if (entry.load_rba != plan.file_lba) continue;
            // A count that loaded the whole old image loads the whole new
            // one; a smaller one (a loader that reads the rest itself) stays,
            // as long as it loads nothing but the file's own sectors.
            const std::optional<std::uint64_t> count = new_sector_count(plan, entry);
            if (count) {
                if (*count == 0 || *count > MAX_SECTOR_COUNT) return false;
            } else if (std::uint64_t{entry.sector_count} * BLOCK_BYTES > plan.new_sectors * USER_SIZE) {
                return false;
            }
        }
    }
    return true;
}

bool fills_info_table(const replace_plan& plan)
{
    // A loader as its package ships it, with the table's bytes zero, gets
    // the table mastering tools would write; other data is kept as given.
    if (plan.new_size < info_table_view::END || plan.old_size == 0 ||
        info_table_length(plan.source(), plan.file_lba) != plan.old_size)
        return false;
    const byte_buffer head = read_bytes_at(plan.new_data, 0, info_table_view::END);
    for (std::size_t at = info_table_view::PVD; at < info_table_view::END; ++at)
        if (head[at] != 0) return false;
    return true;
}

void update_replaced_boot_file(const replace_plan& plan, const extent_moves& moves)
{
    const descriptor_set& set = plan.descriptors;
    bool boot_file = false;
    for (const volume_descriptor& d : set.descriptors) {
        if (d.type != DESCRIPTOR_BOOT_RECORD) continue;
        const boot_catalog catalog = read_boot_catalog(plan.source(), d.lba);
        bool names_it = false;
        for (const boot_entry& entry : catalog.entries)
            names_it = names_it || entry.load_rba == plan.file_lba;
        if (!names_it) continue;
        boot_file = true;
        patch_sectors(plan.target(), moves.lba_after(catalog.catalog_lba), 1, [&](const stored_sectors& sector) {
            bool changed = false;
            for (const boot_entry& entry : catalog.entries)
                if (const std::optional<std::uint64_t> count = new_sector_count(plan, entry);
                    count && entry.load_rba == plan.file_lba) {
                    catalog_entry_view{sector.user_data(0) + entry.offset}.set_sector_count(
                        static_cast<std::uint16_t>(*count));
                    changed = true;
                }
            return changed;
        });
    }
    if (!boot_file || !plan.fills_info_table) return;
    const std::uint32_t sum = stored_info_table_sum(plan.target(), plan.file_lba, plan.new_size);
    patch_sectors(plan.target(), plan.file_lba, 1, [&](const stored_sectors& sector) {
        const info_table_view table{sector.user_data(0)};
        table.set_pvd_lba(PVD_LBA);
        table.set_file_lba(plan.file_lba);
        table.set_file_length(static_cast<std::uint32_t>(plan.new_size));
        table.set_checksum(sum);
        return true;
    });
}

void update_boot_structures(const replace_plan& plan, const extent_moves& moves)
{
    const descriptor_set& set = plan.descriptors;
    std::vector<boot_catalog> catalogs;
    for (const volume_descriptor& d : set.descriptors)
        if (d.type == DESCRIPTOR_BOOT_RECORD) catalogs.push_back(read_boot_catalog(plan.source(), d.lba));
    if (catalogs.empty()) return;
    for (const boot_catalog& catalog : catalogs)
        update_catalog(plan, moves, catalog);
    const std::vector<std::uint32_t> files = boot_files(catalogs);
    for (std::uint32_t lba : files)
        if (moves.lba_after(lba) != lba) update_moved_boot_file(plan, moves, lba, moves.lba_after(lba));
    update_mbr_boot_pointer(plan, moves, files);
    update_replaced_boot_file(plan, moves);
}
