#include <algorithm>
#include <cstdio>

#include "iso9660/iso9660.h"
#include "job/job.h"
#include "media/media.h"

void create_temporary_image(replace_plan& plan)
{
    plan.events->step(progress_step::creating_temporary_image);
    std::optional<held_file> temporary = create_temporary(plan.target_path);
    if (!temporary) fail(message_id::temporary_in_use);
    plan.temporary() = std::move(*temporary);
}

std::uint64_t copy_sectors(replace_plan& plan, std::uint32_t from, std::uint64_t end, std::uint64_t at)
{
    if (from >= end) return at;
    const held_file& source = plan.image();
    if (plan.layout == sector_layout::user_data_2048 || (is_mode2_layout(plan.layout) && from == at)) {
        // The encoder leaves 2048-byte sectors as they are, so the kernel can
        // move them without a pass through our memory; in a Mode 2 image a
        // sector that keeps its LBA (the system area, whose licence sectors
        // often fail their EDC) is carried as it is.
        return copy_user_sectors(plan, source, from, end - from, at);
    }
    // Encoded for the LBA each sector gets in the new image.
    return encode_chunks(plan, source, sector_source::stored_sectors, from, end - from, true, encode_workers(), at);
}

std::uint64_t copy_previous_sectors(replace_plan& plan)
{
    plan.events->step(progress_step::previous_sectors);
    return copy_sectors(plan, 0, plan.file_lba, 0);
}

void copy_next_sectors(replace_plan& plan, std::uint64_t at)
{
    plan.events->step(progress_step::next_sectors);
    copy_sectors(plan, plan.file_lba + plan.old_sectors, plan.image_sectors, at);
}

void update_volume_descriptor(replace_plan& plan)
{
    plan.events->step(progress_step::volume_descriptor);
    // Every descriptor that names a tree gives the volume's size; the others
    // follow the primary one by the same difference.
    for (const tree_descriptor& tree : plan.trees) {
        const std::int64_t size =
            tree.lba == PVD_LBA ? plan.new_volume_sectors : std::int64_t{tree.volume_sectors} + plan.delta;
        patch_sectors(plan.target(), tree.lba, 1, [&](const stored_sectors& sector) {
            volume_descriptor_view{sector.user_data(0)}.set_volume_space_size(
                size < 0 ? 0 : static_cast<std::uint32_t>(size));
            return true;
        });
    }
}

void update_path_tables(replace_plan& plan)
{
    plan.events->step(progress_step::path_tables);
    const extent_moves moves = moves_of(plan);
    // A table named twice, by one descriptor or by two, is corrected once.
    for (const path_table& table : distinct_path_tables(plan.trees))
        relocate_path_table(plan.target(), table.lba, table.size, moves, table.big_endian);
}

void update_directory_tree(replace_plan& plan)
{
    plan.events->step(progress_step::directory_tree);
    const extent_moves moves = moves_of(plan);
    std::vector<user_position> same_file;
    for (user_position position : plan.same_file_records)
        same_file.push_back(moves.position_after(position));
    for (const tree_root& root : walked_trees(plan))
        relocate_directory_extents(plan.target(), root, moves, same_file, plan.descriptors_end());
}
