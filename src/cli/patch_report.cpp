// What a patch does, told before or after it: the dry run's lines and the
// map of every record of the primary tree.
#include <string>

#include "cli/cli.h"
#include "cli/patch.h"
#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

std::string tab_line(const std::vector<std::string>& fields)
{
    std::string line;
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i) line += '\t';
        line += fields[i];
    }
    return line + '\n';
}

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
        walk_tree({patch.image, first.layout}, root, visitor);
    return moved;
}

std::uint64_t moved_path_table_entries(const patch_plan& patch)
{
    if (!patch.rebuild) return 0;
    const replace_plan& first = patch.entries.front();
    const sector_file image{patch.image, first.layout};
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

// What the entry does to its file, whichever way its data is written.
const char* change_of(const replace_plan& p)
{
    if (p.old_size == 0 && p.new_size > 0) return "filled";
    if (p.new_size == 0 && p.old_size > 0) return "emptied";
    if (p.new_sectors > p.old_sectors) return "grown";
    if (p.new_sectors < p.old_sectors) return "shrunk";
    return "same";
}

}  // namespace

std::string dry_run_report(const patch_plan& patch, const std::vector<patch_entry>& entries)
{
    std::string out =
        tab_line({"path", "lba", "new_lba", "old_length", "new_length", "old_sectors", "new_sectors", "change"});
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const replace_plan& p = patch.entries[k];
        const std::uint32_t new_lba = patch.new_lbas[k];
        out += tab_line({entries[k].path, std::to_string(p.file_lba), std::to_string(new_lba),
                         std::to_string(p.old_size), std::to_string(p.new_size), std::to_string(p.old_sectors),
                         std::to_string(p.new_sectors), change_of(p)});
    }
    out += tab_line({"moved_sectors", std::to_string(moved_sectors(patch))});
    out += tab_line({"moved_records", std::to_string(moved_records(patch))});
    out += tab_line({"moved_path_table_entries", std::to_string(moved_path_table_entries(patch))});
    out += tab_line({"volume_sectors", std::to_string(patch.new_volume_sectors)});
    return out;
}

std::string patch_map(const patch_plan& patch)
{
    const replace_plan& first = patch.entries.front();
    const std::vector<listed_entry> listed = list_primary_tree({patch.image, first.layout});
    std::vector<std::vector<std::string>> rows{
        {"path", "type", "old_lba", "new_lba", "old_length", "new_length", "rock_ridge_name", "joliet_name"}};
    for (const listed_entry& e : listed) {
        const record_after after = record_after_patch(patch, e.directory, e.lba, e.length, e.position);
        rows.push_back({e.path, e.directory ? "directory" : "file", std::to_string(e.lba), std::to_string(after.extent),
                        std::to_string(e.length), std::to_string(after.length), e.rock_ridge_name, e.joliet_name});
    }
    return csv_rows(rows);
}
