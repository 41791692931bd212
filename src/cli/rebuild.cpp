#include <algorithm>
#include <cstdio>

#include "cli/cli.h"
#include "image/image.h"
#include "iso9660/iso9660.h"

void create_temporary_image(replace_plan& plan)
{
    std::puts("- creating temporal image");
    std::optional<held_file> temporary = create_temporary(plan.target_path);
    if (!temporary) fail(message_id::temporary_in_use);
    plan.temporary = std::move(*temporary);
}

std::uint64_t copy_sectors(replace_plan& plan, std::uint32_t from, std::uint64_t end, std::uint64_t at)
{
    if (from >= end) return at;
    const held_file& source = plan.image;
    if (plan.layout == sector_layout::user_data_2048) {
        // The encoder leaves 2048-byte sectors as they are, so the kernel can
        // move them without a pass through our memory.
        return copy_user_sectors(plan, source, from, end - from, at);
    }
    // Encoded for the LBA each sector gets in the new image.
    return encode_chunks(plan, source, sector_source::stored_sectors, from, end - from, true, encode_workers(), at);
}

std::uint64_t copy_previous_sectors(replace_plan& plan)
{
    std::puts("- updating previous data sectors");
    return copy_sectors(plan, 0, plan.file_lba, 0);
}

void copy_next_sectors(replace_plan& plan, std::uint64_t at)
{
    std::puts("- updating next data sectors");
    copy_sectors(plan, plan.file_lba + plan.old_sectors, plan.image_sectors, at);
}

void update_volume_descriptor(replace_plan& plan)
{
    std::puts("- updating primary volume descriptor");
    patch_sectors(plan.target(), PVD_LBA, 1, [&](const stored_sectors& sector) {
        volume_descriptor_view{sector.user_data(0)}.set_volume_space_size(plan.new_volume_sectors);
        return true;
    });
}

void update_path_tables(replace_plan& plan)
{
    std::puts("- updating path tables");
    const sector_file target = plan.target();
    byte_buffer sector = read_sectors(target, PVD_LBA, 1);
    const volume_descriptor_view pvd{sector.data() + target.data_offset()};
    const std::uint32_t table_size = pvd.path_table_size();
    const extent_moves moves = moves_of(plan);
    for (std::size_t i = 0; i < std::size(PATH_TABLE_FIELDS); ++i) {
        const std::uint32_t location = pvd.path_table_lba(i);
        // A table named twice is corrected once.
        if (location != 0 && !pvd.repeats_earlier_table(i))
            relocate_path_table(target, location, table_size, moves, PATH_TABLE_FIELDS[i].big_endian);
    }
}

void update_directory_tree(replace_plan& plan)
{
    std::puts("- updating entire TOCs");
    const extent_moves moves = moves_of(plan);
    std::vector<std::uint64_t> same_file;
    for (std::uint64_t position : plan.same_file_records)
        same_file.push_back(moves.position_after(position, sector_size_of(plan.layout)));
    relocate_directory_extents(plan.target(), plan.root(), moves, same_file);
}
