#include <algorithm>
#include <map>
#include <utility>

#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

[[noreturn]] void refuse()
{
    fail(message_id::layout_not_resizable);
}

// The volume descriptors are never directory data; a tree that claims them
// would have "CD001" rewritten as an extent location.
bool is_descriptor_sector(std::uint64_t lba, std::uint32_t descriptors_end)
{
    return lba >= PVD_LBA && lba <= descriptors_end;
}

bool in_any(const std::vector<sector_range>& ranges, std::uint64_t lba)
{
    return std::any_of(ranges.begin(), ranges.end(),
                       [&](const sector_range& r) { return lba >= r.first && lba < r.end; });
}

// A continuation area the relocation could not correct once and only once.
auto refuse_unsound_area(std::uint32_t descriptors_end)
{
    return [descriptors_end](std::uint64_t lba, bool sound) {
        if (!sound || is_descriptor_sector(lba, descriptors_end)) refuse();
    };
}

// Subdirectories are walked; a directory's own and parent records name
// directories walked already.
record_answer descend_into(const directory_record_view& record, std::uint32_t extent)
{
    record_answer answer;
    if (record.is_directory() && !record.is_own_or_parent()) {
        answer.descend = true;
        answer.extent = extent;
        answer.size = record.data_size();
    }
    return answer;
}

// Whether the record starts inside the identifier of one before it in its
// sector (run on past its record): it may be read, but changing it would
// rename the other. name_ends: where the last identifier read in each
// sector ends (the walk comes back to a sector after a subdirectory).
bool starts_inside_a_name(std::map<std::uint64_t, std::uint32_t>& name_ends, const walked_record& r,
                          const directory_record_view& record)
{
    std::uint32_t& name_end = name_ends[r.lba];
    const bool inside = r.offset < name_end;
    name_end =
        std::max(name_end, r.offset + static_cast<std::uint32_t>(directory_record_view::NAME) + record.name_length());
    return inside;
}

// Whether the relocation changes the record at position: a resized file's
// own record or other name (kept in same_file) gets its length, any other
// record a move. Refuses one the relocation could not correct.
bool relocation_changes(const extent_moves& moves, user_position position, const directory_record_view& record,
                        std::vector<user_position>& same_file)
{
    const bool directory = record.is_directory();
    if (moves.is_resized_record(position)) return true;
    if (moves.is_same_file(directory, record.extent(), record.data_size())) {
        same_file.push_back(position);
        return true;
    }
    const moved m = moves.record(directory, record.extent(), record.data_size(), position);
    if (m.refused) refuse();
    return m.shift != 0;
}

std::uint32_t moved_by(std::uint32_t value, std::int64_t shift)
{
    return value + static_cast<std::uint32_t>(shift);
}

}  // namespace

std::vector<user_position> check_directory_tree(const sector_file& image, tree_root root, const extent_moves& moves,
                                                const std::vector<sector_range>& path_tables,
                                                std::uint32_t descriptors_end)
{
    std::vector<user_position> same_file;
    // Continuation sectors the relocation would rewrite, and every file's
    // data; none of those may be another's bytes.
    std::vector<std::uint64_t> patched;
    std::vector<sector_range> file_data;
    std::map<std::uint64_t, std::uint32_t> name_ends;

    tree_visitor visitor;
    visitor.system_use = true;
    // The path tables' relocation rewrites their sectors whole.
    visitor.enter_sector = [&](std::uint64_t lba) {
        if (is_descriptor_sector(lba, descriptors_end) || in_any(path_tables, lba)) refuse();
        return true;
    };
    visitor.visit = [&](walked_record& r) {
        // The relocation could neither trust nor move a damaged record.
        if (r.shape != record_shape::whole) refuse();
        const directory_record_view record = r.view();
        const bool inside_a_name = starts_inside_a_name(name_ends, r, record);
        if (relocation_changes(moves, r.position, record, same_file) && inside_a_name) refuse();
        const std::uint32_t extent = record.extent();
        const std::uint32_t length = record.data_size();
        if (!record.is_directory() && length > 0)
            file_data.push_back({extent, std::uint64_t{extent} + user_sectors(length)});
        return descend_into(record, extent);
    };
    visitor.visit_block = [&](const block_entry& entry) {
        const moved m = moves.block(system_use_entry_view{entry.bytes}.block());
        if (m.refused) refuse();
        if (m.shift != 0 && entry.in_area) patched.push_back(entry.area_lba);
        return false;
    };
    visitor.enter_area = refuse_unsound_area(descriptors_end);
    const tree_walk walk = walk_tree(image, root, visitor);

    // A continuation sector the relocation rewrites must hold nothing else
    // that the rebuild writes or that a reader takes for data.
    for (std::uint64_t lba : patched)
        if (walk.walked.count(lba) != 0 || in_any(file_data, lba) || in_any(path_tables, lba)) refuse();
    return same_file;
}

std::vector<user_position> find_same_file_records(const sector_file& image, tree_root root, const extent_moves& moves,
                                                  std::uint32_t descriptors_end)
{
    std::vector<user_position> same_file;
    const std::uint64_t image_sectors = image.sectors();
    tree_visitor visitor;
    // In place the survey only looks for names to correct: a damaged part of
    // the tree, which the run did not need, is passed over.
    visitor.pass_over = true;
    // Sectors of the file's extent hold the new data once it is written.
    visitor.enter_sector = [&](std::uint64_t lba) {
        return !is_descriptor_sector(lba, descriptors_end) && lba < image_sectors && !moves.inside_old_extent(lba);
    };
    visitor.visit = [&](walked_record& r) {
        if (r.shape != record_shape::whole) return record_answer{};
        const directory_record_view record = r.view();
        if (!moves.is_resized_record(r.position) &&
            moves.is_same_file(record.is_directory(), record.extent(), record.data_size()))
            same_file.push_back(r.position);
        return descend_into(record, record.extent());
    };
    walk_tree(image, root, visitor);
    return same_file;
}

void relocate_directory_extents(const sector_file& image, tree_root root, const extent_moves& moves,
                                const std::vector<user_position>& same_file, std::uint32_t descriptors_end,
                                records_asked asked)
{
    std::vector<user_position> kept_names = same_file;
    std::sort(kept_names.begin(), kept_names.end());

    tree_visitor visitor;
    visitor.system_use = true;
    visitor.enter_sector = [descriptors_end](std::uint64_t lba) {
        if (is_descriptor_sector(lba, descriptors_end)) refuse();
        return true;
    };
    visitor.visit = [&](walked_record& r) {
        if (r.shape != record_shape::whole) return record_answer{};
        const directory_record_view record = r.view();
        std::uint32_t extent = record.extent();
        bool changed = false;
        const bool patch = asked == records_asked::where_old;
        if (patch || (!moves.is_resized_record(r.position) &&
                      !std::binary_search(kept_names.begin(), kept_names.end(), r.position))) {
            const user_position position = patch ? moves.position_before(r.position) : r.position;
            const moved m = moves.record(record.is_directory(), extent, record.data_size(), position);
            if (m.refused) refuse();
            if (m.shift != 0) {
                extent = moved_by(extent, m.shift);
                record.set_extent(extent);
                changed = true;
            }
        }
        // A subdirectory is walked where it now lies.
        record_answer answer = descend_into(record, extent);
        if (changed) answer.step = record_step::changed;
        return answer;
    };
    // Rock Ridge block numbers follow the sectors they name.
    visitor.visit_block = [&](const block_entry& entry) {
        const system_use_entry_view view{entry.bytes};
        const std::uint32_t block = view.block();
        const moved m = moves.block(block);
        if (m.refused) refuse();
        if (m.shift == 0) return false;
        view.set_block(moved_by(block, m.shift));
        return true;
    };
    visitor.enter_area = refuse_unsound_area(descriptors_end);
    walk_tree(image, root, visitor);
}
