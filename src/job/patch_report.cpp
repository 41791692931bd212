// What a patch does, in figures: the dry run's and the map of every record
// of the primary tree, before and after.
#include <algorithm>
#include <string>

#include "iso9660/iso9660.h"
#include "job/job.h"
#include "job/patch.h"
#include "media/media.h"

namespace {

// Old sectors outside every entry's extent that get another LBA.
std::uint64_t moved_sectors(const patch_plan& patch)
{
    if (!patch.rebuild) return 0;
    std::vector<sector_range> extents;
    for (const replace_plan& p : patch.entries)
        extents.push_back({p.file_lba, std::uint64_t{p.file_lba} + p.old_sectors});
    std::sort(extents.begin(), extents.end(),
              [](const sector_range& a, const sector_range& b) { return a.first < b.first; });
    std::uint64_t moved = 0;
    std::uint64_t from = 0;
    const auto count_gap = [&](std::uint64_t end) {
        // The moves are the same all through a gap between extents.
        if (end > from && patch.moves.shift_of(from) != 0) moved += end - from;
    };
    for (const sector_range& extent : extents) {
        count_gap(extent.first);
        from = std::max(from, extent.end);
    }
    count_gap(patch.entries.front().image_sectors);
    return moved;
}

// Records of every tree whose extent the patch changes.
std::uint64_t moved_records(const patch_plan& patch)
{
    if (!patch.rebuild) return 0;
    const replace_plan& first = patch.entries.front();
    std::uint64_t moved = 0;
    tree_visitor visitor;
    visitor.visit = [&](walked_record& r) {
        record_answer answer;
        if (r.shape != record_shape::whole) return answer;
        const directory_record_view record = r.view();
        const std::uint32_t extent = record.extent();
        if (record_after_patch(patch, record.is_directory(), extent, record.data_size(), r.position).extent != extent)
            ++moved;
        if (record.is_directory() && !record.is_own_or_parent()) {
            answer.descend = true;
            answer.extent = extent;
            answer.size = record.data_size();
        }
        return answer;
    };
    for (const tree_root& root : walked_trees(first))
        walk_tree({patch.image(), first.layout}, root, visitor);
    return moved;
}

std::uint64_t moved_path_table_entries(const patch_plan& patch)
{
    if (!patch.rebuild) return 0;
    const replace_plan& first = patch.entries.front();
    const sector_file image{patch.image(), first.layout};
    std::uint64_t moved = 0;
    for (const path_table& table : distinct_path_tables(first.trees)) {
        const std::uint64_t count = user_sectors(table.size);
        if (count == 0) continue;
        byte_buffer bytes = read_sectors(image, table.lba, count);
        const stored_sectors sectors{bytes.data(), count, first.layout};
        for (std::uint64_t offset = 0; offset < table.size;) {
            const path_table_record_view record{sectors, offset, table.big_endian};
            if (record.name_length() == 0 || !record.extent_inside_table()) break;
            if (patch.moves.table_location_shift(record.extent()) != 0) ++moved;
            offset = record.next();
        }
    }
    return moved;
}

entry_change change_of(const replace_plan& p)
{
    if (p.old_size == 0 && p.new_size > 0) return entry_change::filled;
    if (p.new_size == 0 && p.old_size > 0) return entry_change::emptied;
    if (p.new_sectors > p.old_sectors) return entry_change::grown;
    if (p.new_sectors < p.old_sectors) return entry_change::shrunk;
    return entry_change::same;
}

}  // namespace

dry_run_figures dry_run_of(const planned_patch& planned)
{
    const patch_plan& patch = planned.plan();
    dry_run_figures figures;
    for (std::size_t k = 0; k < patch.entries.size(); ++k) {
        const replace_plan& p = patch.entries[k];
        figures.entries.push_back(
            {p.file_lba, patch.new_lbas[k], p.old_size, p.new_size, p.old_sectors, p.new_sectors, change_of(p)});
    }
    figures.moved_sectors = moved_sectors(patch);
    figures.moved_records = moved_records(patch);
    figures.moved_path_table_entries = moved_path_table_entries(patch);
    figures.volume_sectors = patch.new_volume_sectors;
    return figures;
}

std::vector<map_row> map_of(const planned_patch& planned)
{
    const patch_plan& patch = planned.plan();
    const replace_plan& first = patch.entries.front();
    std::vector<map_row> rows;
    for (const listed_entry& e : list_primary_tree({patch.image(), first.layout})) {
        const record_after after = record_after_patch(patch, e.directory, e.lba, e.length, e.position);
        rows.push_back(
            {e.path, e.directory, e.lba, after.extent, e.length, after.length, e.rock_ridge_name, e.joliet_name});
    }
    return rows;
}
