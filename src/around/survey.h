#pragma once
// What surrounds an ISO 9660 volume, surveyed before a change.
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "around/boot.h"
#include "iso9660/iso9660.h"
#include "media/media.h"
#include "moves/moves.h"

// Structures around the volume that a change would leave stale, as far as
// they are known to exist.
struct foreign_structures {
    bool second_primary = false;        // another primary descriptor in the set
    bool partition_descriptor = false;  // type 3, whose location and size are addresses
    bool boot_record = false;
    std::vector<boot_catalog> catalogs;      // one per boot record
    std::vector<std::uint32_t> boot_images;  // LBAs an El Torito catalog loads
    bool partition_table = false;            // MBR, GPT or Apple map in the system area
    bool partition_offset = false;           // a second volume at the first MBR partition
    std::uint32_t second_volume = 0;         // its first sector, its LBA 0
    bool hfs = false;                        // an HFS or HFS+ volume beside this one
    bool hfs_tree = false;                   // what a refusal for it tells: an HFS tree
    bool hfs_plus = false;                   // and an HFS+ one
    bool udf = false;
    bool md5_tags = false;           // xorriso's checksum tags, or its checksum array
    bool target_compressed = false;  // the file's record carries a zisofs ZF entry
};
foreign_structures survey_structures(const sector_file& image, const descriptor_set& set, tree_root root,
                                     const found_record& target);

// HFS and HFS+ beside the volume: the partitions an Apple partition map in
// the system area (the user data of LBAs 0 to 15) names, and the signature
// at byte 1024 of a volume.
constexpr std::size_t HFS_SIGNATURE_AT = 1024;
struct apple_partition {
    std::uint64_t start = 0;  // in bytes of user data
    bool apple_hfs = false;   // its type is Apple_HFS
};
std::vector<apple_partition> apple_partitions(std::span<const std::uint8_t> system_area);
enum class hfs_signature { none, hfs, hfs_plus };
hfs_signature hfs_signature_of(const std::uint8_t* two_bytes);

// HFS beside the volume as a follower: it records the files' lengths and
// places too and is not kept true, so it only refuses a change that
// resizes a file or changes its length.
follower hfs_follower(const foreign_structures& found);
