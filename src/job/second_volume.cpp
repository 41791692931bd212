// A second volume at a partition offset (xorriso's -partition_offset): its
// own descriptor set and trees, addressed from its first sector, name the
// same file data. They are checked before anything is written and
// corrected like the first volume's, in their own addresses, inside the
// phases that correct the first (nothing here prints).
#include "iso9660/iso9660.h"
#include "job/job.h"
#include "media/media.h"

namespace {

struct second_volume {
    descriptor_set set;
    std::vector<tree_descriptor> trees;
    std::vector<tree_root> roots;  // the primary one, then each other one once
};

second_volume read_second_volume(const sector_file& view)
{
    second_volume volume;
    volume.set = read_descriptor_set(view);
    volume.trees = tree_descriptors(view, volume.set);
    if (!volume.trees.empty() && volume.trees[0].lba == PVD_LBA) {
        volume.roots.push_back(volume.trees[0].root());
        for (const tree_descriptor& tree : other_trees(volume.trees))
            volume.roots.push_back(tree.root());
    }
    return volume;
}

// The file in the second volume's addresses.
extent_moves moves_in(const replace_plan& plan, user_position record_pos)
{
    return {{record_pos, plan.file_lba - plan.second_volume, plan.old_size, plan.old_sectors, plan.delta},
            plan.new_size};
}

// What a rebuild reads back at its old place must lie before the file.
bool before_the_file(const replace_plan& plan, const second_volume& volume, std::uint32_t record_lba)
{
    const std::uint64_t file = plan.file_lba - plan.second_volume;
    if (volume.set.terminator_lba >= file || record_lba >= file) return false;
    for (const tree_root& root : volume.roots)
        if (root.lba + user_sectors(root.size) > file || root.lba <= volume.set.terminator_lba) return false;
    const std::vector<path_table> tables = distinct_path_tables(volume.trees);
    for (std::size_t i = 0; i < tables.size(); ++i) {
        const std::uint64_t end = tables[i].lba + user_sectors(tables[i].size);
        if (end > file || tables[i].lba <= volume.set.terminator_lba) return false;
        for (std::size_t j = i + 1; j < tables.size(); ++j)
            if (tables[i].lba < tables[j].lba + user_sectors(tables[j].size) && tables[j].lba < end) return false;
    }
    return true;
}

std::vector<sector_range> table_sectors(const second_volume& volume)
{
    std::vector<sector_range> tables;
    for (const path_table& table : distinct_path_tables(volume.trees))
        tables.push_back({table.lba, table.lba + user_sectors(table.size)});
    return tables;
}

void set_lengths(const sector_file& view, const std::vector<user_position>& positions, std::uint32_t length)
{
    for (user_position position : positions)
        patch_sectors(view, position.lba, 1, [&](const stored_sectors& sector) {
            directory_record_view{sector.user_data(0) + position.offset}.set_data_size(length);
            return true;
        });
}

}  // namespace

void plan_second_volume(replace_plan& plan, const foreign_structures& found)
{
    if (!found.partition_offset) return;
    const bool resize = plan.delta != 0;
    const bool new_length = plan.new_size != plan.old_size;
    const message_id refusal = resize ? message_id::layout_not_resizable : message_id::change_not_supported;
    plan.second_volume = found.second_volume;
    if (!new_length && !resize) return;
    // The file must lie in the second volume, and the volume name it there.
    if (plan.file_lba < plan.second_volume) fail(refusal);
    const sector_file view{plan.image(), plan.layout, plan.second_volume};
    const second_volume volume = read_second_volume(view);
    if (volume.roots.empty()) fail(refusal);
    const std::optional<found_record> record = find_named_file(view, plan.file_path, volume.roots[0]).record;
    if (!record || record->extent != plan.file_lba - plan.second_volume || record->size != plan.old_size ||
        (record->flags & FLAG_MULTI_EXTENT) != 0)
        fail(refusal);
    plan.second_record_pos = record->position;
    const extent_moves moves = moves_in(plan, record->position);
    if (resize && !before_the_file(plan, volume, record->lba)) fail(refusal);
    const std::vector<sector_range> tables = table_sectors(volume);
    for (const tree_root& root : volume.roots) {
        const std::vector<user_position> names =
            resize ? check_directory_tree(view, root, moves, tables, volume.set.terminator_lba)
                   : find_same_file_records(view, root, moves, volume.set.terminator_lba);
        plan.second_same_file.insert(plan.second_same_file.end(), names.begin(), names.end());
    }
}

void update_second_volume(const replace_plan& plan)
{
    if (plan.second_volume == 0 || plan.new_size == plan.old_size) return;
    const sector_file view{plan.target_file(), plan.layout, plan.second_volume};
    const extent_moves moves = moves_in(plan, plan.second_record_pos);
    std::vector<user_position> names;
    for (user_position position : plan.second_same_file)
        names.push_back(plan.in_place() ? position : moves.position_after(position));
    if (!plan.in_place()) {
        // Read in the new image: the descriptors and tables lie before the
        // file, where the rebuild left them.
        const second_volume volume = read_second_volume(view);
        for (const tree_descriptor& tree : volume.trees)
            patch_sectors(view, tree.lba, 1, [&](const stored_sectors& sector) {
                const std::int64_t size = std::int64_t{tree.volume_sectors} + plan.delta;
                volume_descriptor_view{sector.user_data(0)}.set_volume_space_size(
                    size < 0 ? 0 : static_cast<std::uint32_t>(size));
                return true;
            });
        for (const path_table& table : distinct_path_tables(volume.trees))
            relocate_path_table(view, table.lba, table.size, moves, table.big_endian);
        for (const tree_root& root : volume.roots)
            relocate_directory_extents(view, root, moves, names, volume.set.terminator_lba);
    }
    names.push_back(plan.second_record_pos);
    set_lengths(view, names, static_cast<std::uint32_t>(plan.new_size));
}
