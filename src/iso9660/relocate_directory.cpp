#include <set>

#include "image/image.h"
#include "iso9660/iso9660.h"
#include "sector/sector.h"

namespace {

struct relocation_walk {
    const held_file& image;
    std::uint64_t file_record_pos;
    std::uint32_t file_lba;
    std::int32_t delta;
    bool check_only;  // walk and refuse, but change nothing
    // Directory sectors walked, where they lie now. A sector met twice, by a
    // loop or by two extents that overlap, would have its records moved twice.
    std::set<std::uint64_t> walked;
};

// The volume descriptors are never directory data; a tree that claims them
// would have "CD001" rewritten as an extent location.
bool is_descriptor_sector(std::uint64_t lba)
{
    return lba == PVD_LBA || lba == PVD_LBA + 1;
}

void walk_directory(relocation_walk& walk, std::uint32_t dir_lba, std::uint32_t dir_size, int depth)
{
    if (dir_size == 0) return;
    if (depth > MAX_DIRECTORY_DEPTH) fail("Directory tree too deep in the CD image");

    const std::uint64_t sectors = user_sectors(dir_size);
    const std::uint32_t sector_size = static_cast<std::uint32_t>(image_geometry.sector_size);
    const std::uint32_t data_offset = static_cast<std::uint32_t>(image_geometry.data_offset);
    for (std::uint64_t s = 0; s < sectors; ++s) {
        const std::uint64_t lba = dir_lba + s;
        if (is_descriptor_sector(lba)) fail("CD image layout not supported for resizing");
        if (!walk.walked.insert(lba).second) fail("Directory loop in the CD image");
        byte_buffer sector = read_sectors(walk.image, lba, 1);
        std::uint8_t* user = sector.data() + data_offset;
        bool changed = false;
        // Bounded by the directory's length as well as by the sector.
        for (std::uint32_t offset = 0; offset < dir_size && offset < USER_SIZE;) {
            std::uint8_t* record = user + offset;
            if (record[RECORD_LENGTH] == 0 || !record_fits(user, offset)) break;

            std::uint32_t extent = get_le32(record + RECORD_EXTENT);
            const std::uint64_t position = lba * sector_size + data_offset + offset;
            // An empty file shares the next file's extent location: records at
            // file_lba move only when they come after the replaced file's own.
            if (!walk.check_only &&
                (extent > walk.file_lba || (extent == walk.file_lba && position > walk.file_record_pos))) {
                extent += static_cast<std::uint32_t>(walk.delta);
                put_both32(record + RECORD_EXTENT, extent);
                changed = true;
            }

            const std::uint8_t* name = record + RECORD_NAME;
            bool own_or_parent = record[RECORD_NAME_LEN] == 1 && (name[0] == 0 || name[0] == 1);
            if (!own_or_parent && (record[RECORD_FLAGS] & FLAG_DIRECTORY))
                walk_directory(walk, extent, get_le32(record + RECORD_DATA_SIZE), depth + 1);

            offset += record[RECORD_LENGTH];
        }
        if (changed) {
            encode_sector(sector.data(), static_cast<std::int32_t>(lba), image_geometry.layout, true);
            write_sectors(walk.image, lba, sector.data(), 1);
        }
    }
}

}  // namespace

void relocate_directory_extents(const held_file& image, std::uint32_t dir_lba, std::uint32_t dir_size,
                                std::uint64_t file_record_pos, std::uint32_t file_lba, std::int32_t delta)
{
    relocation_walk walk{image, file_record_pos, file_lba, delta, false, {}};
    walk_directory(walk, dir_lba, dir_size, 0);
}

void check_directory_tree(const held_file& image, std::uint32_t dir_lba, std::uint32_t dir_size)
{
    relocation_walk walk{image, 0, 0, 0, true, {}};
    walk_directory(walk, dir_lba, dir_size, 0);
}
