// What an image carries around the ISO 9660 volume that a change could
// leave stale: boot records, partition tables, a second volume at a
// partition offset, UDF, HFS and checksum tags.
#include <algorithm>
#include <cstring>
#include <functional>

#include "around/checksum_tags.h"
#include "around/partitions.h"
#include "around/survey.h"
#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

// The HFS signature at byte 1024 of a partition starting at start (bytes of
// user data); none for one past the image's end.
hfs_signature partition_signature(const sector_file& image, std::uint64_t start)
{
    const std::uint64_t first = start + HFS_SIGNATURE_AT;
    const std::uint64_t lba = first / USER_SIZE;
    if (lba >= image.sectors() || first % USER_SIZE + 2 > USER_SIZE) return hfs_signature::none;
    const byte_buffer sector = read_sectors(image, lba, 1);
    return hfs_signature_of(sector.data() + image.data_offset() + first % USER_SIZE);
}

// HFS and HFS+ trees beside the volume. A change is refused for "BD" at
// byte 1024 of the image or "H+" at byte 1024 of a partition the map names;
// the refusal then tells of a tree wherever the map names an Apple_HFS
// partition or either signature lies at either place.
void survey_hfs(const sector_file& image, const byte_buffer& area, foreign_structures& found)
{
    const hfs_signature at_start = hfs_signature_of(area.data() + HFS_SIGNATURE_AT);
    bool named = false;
    bool plus_in_partition = false;
    bool hfs_in_partition = false;
    for (const apple_partition& partition : apple_partitions(area)) {
        named = named || partition.apple_hfs;
        const hfs_signature signature = partition_signature(image, partition.start);
        plus_in_partition = plus_in_partition || signature == hfs_signature::hfs_plus;
        hfs_in_partition = hfs_in_partition || signature == hfs_signature::hfs;
    }
    found.hfs = at_start == hfs_signature::hfs || plus_in_partition;
    found.hfs_tree = named || at_start != hfs_signature::none || plus_in_partition || hfs_in_partition;
    found.hfs_plus = at_start == hfs_signature::hfs_plus || plus_in_partition;
}

bool udf_anchor_at_256(const sector_file& image)
{
    if (image.sectors() <= UDF_ANCHOR_LBA) return false;
    const byte_buffer sector = read_sectors(image, UDF_ANCHOR_LBA, 1);
    return holds_udf_anchor(sector.data() + image.data_offset());
}

// NSR02 or NSR03 in the volume recognition sequence after the terminator.
bool udf_recognition_sequence(const sector_file& image, std::uint32_t terminator)
{
    static const char* const known[] = {"BEA01", "NSR02", "NSR03", "TEA01", "BOOT2", "CDW02", "CD001"};
    for (std::uint64_t lba = terminator + 1; lba < image.sectors() && lba < terminator + 64; ++lba) {
        const byte_buffer sector = read_sectors(image, lba, 1);
        const std::uint8_t* d = sector.data() + image.data_offset();
        if (std::memcmp(d + 1, "NSR02", 5) == 0 || std::memcmp(d + 1, "NSR03", 5) == 0) return true;
        bool member = false;
        for (const char* id : known)
            member = member || std::memcmp(d + 1, id, 5) == 0;
        if (!member) return false;
    }
    return false;
}

// The first record of the root directory, where Rock Ridge announces itself.
struct root_record {
    byte_buffer sector;
    std::uint8_t* record = nullptr;
    std::optional<std::uint32_t> skip;  // with Rock Ridge
};

root_record first_root_record(const sector_file& image, std::uint32_t root_lba)
{
    root_record root;
    if (root_lba >= image.sectors()) return root;
    root.sector = read_sectors(image, root_lba, 1);
    std::uint8_t* user = root.sector.data() + image.data_offset();
    const directory_record_view view{user};
    if (view.length() == 0 || record_shape_at(user, 0) != record_shape::whole) return root;
    root.record = user;
    root.skip = announced_skip(view);
    return root;
}

// libisofs records where its checksum array lies as the attribute
// "isofs.ca" of the root, in an AAIP "AL" entry.
bool names_checksum_array(const system_use_entry_view& entry)
{
    static constexpr char NAME[] = "isofs.ca";
    if (!entry.is("AL")) return false;
    const std::uint8_t* begin = entry.bytes;
    const std::uint8_t* end = begin + entry.length();
    return std::search(begin, end, NAME, NAME + sizeof NAME - 1) != end;
}

// The root's checksum array attribute, and the target's zisofs entry.
void survey_system_use(const sector_file& image, tree_root root_dir, const found_record& target,
                       foreign_structures& found)
{
    root_record root = first_root_record(image, root_dir.lba);
    if (root.record != nullptr)
        visit_system_use(image, {root.record, root_dir.lba, 0}, 0, [&](const system_use_entry& entry) {
            if (names_checksum_array(entry.view)) found.md5_tags = true;
        });
    // zisofs: the file's sectors hold its data compressed.
    if (!root.skip) return;
    const byte_buffer sector = read_sectors(image, target.lba, 1);
    visit_system_use(image, {sector.data() + image.data_offset() + target.offset, target.lba, target.offset},
                     *root.skip, [&](const system_use_entry& entry) {
                         if (entry.view.is("ZF")) found.target_compressed = true;
                     });
}

void survey_descriptors(const sector_file& image, const descriptor_set& set, foreign_structures& found)
{
    for (const volume_descriptor& d : set.descriptors) {
        if (d.type == DESCRIPTOR_PRIMARY && d.lba != PVD_LBA) found.second_primary = true;
        if (d.type == DESCRIPTOR_PARTITION) found.partition_descriptor = true;
        if (d.type != DESCRIPTOR_BOOT_RECORD) continue;
        found.boot_record = true;
        found.catalogs.push_back(read_boot_catalog(image, d.lba));
        for (const boot_entry& entry : found.catalogs.back().entries)
            found.boot_images.push_back(entry.load_rba);
    }
}

// Partition tables, a second volume at the first partition, HFS.
void survey_system_area(const sector_file& image, foreign_structures& found)
{
    const byte_buffer area = read_user_bytes(image, 0, PVD_LBA);
    const std::uint64_t image_blocks = image.sectors() * BLOCKS_PER_USER_SECTOR;
    const std::optional<std::uint32_t> partition = first_mbr_partition(area.data(), image_blocks);
    found.partition_table = partition.has_value() ||
                            gpt_header_view{const_cast<std::uint8_t*>(area.data()) + BLOCK_SIZE}.has_signature() ||
                            (area[0] == 'E' && area[1] == 'R' && area[512] == 'P' && area[513] == 'M');
    // A second volume whose descriptors begin at the first partition.
    if (partition && *partition % BLOCKS_PER_USER_SECTOR == 0 && *partition != 0) {
        const std::uint64_t lba = PVD_LBA + *partition / BLOCKS_PER_USER_SECTOR;
        if (lba < image.sectors()) {
            const byte_buffer sector = read_sectors(image, lba, 1);
            const volume_descriptor_view d{const_cast<std::uint8_t*>(sector.data() + image.data_offset())};
            found.partition_offset = d.type() == DESCRIPTOR_PRIMARY && d.has_standard_id();
            if (found.partition_offset) found.second_volume = *partition / BLOCKS_PER_USER_SECTOR;
        }
    }
    survey_hfs(image, area, found);
}

}  // namespace

foreign_structures survey_structures(const sector_file& image, const descriptor_set& set, tree_root root_dir,
                                     const found_record& target)
{
    foreign_structures found;
    survey_system_use(image, root_dir, target, found);
    survey_descriptors(image, set, found);
    survey_system_area(image, found);
    found.udf = udf_recognition_sequence(image, set.terminator_lba) || udf_anchor_at_256(image);
    // The superblock checksum tag lies right after the terminator.
    if (begins_with_tag_id(image, std::uint64_t{set.terminator_lba} + 1)) found.md5_tags = true;
    return found;
}
