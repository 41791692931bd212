#include <algorithm>
#include <set>
#include <utility>

#include "image/image.h"
#include "iso9660/iso9660.h"

namespace {

// One walk of the tree serves three passes, so that the check sees exactly
// what the relocation will see.
enum class tree_pass {
    check,     // the old image: refuse what the relocation could not correct
    relocate,  // the rebuilt image: move what lies after the file's data
    survey,    // in place: find the file's other names
};

struct tree_walk {
    const sector_file* image = nullptr;
    resize_rules rules;
    tree_pass pass = tree_pass::check;
    std::uint32_t root_lba = 0;
    std::uint64_t image_sectors = 0;  // survey: sectors there are to read
    // Directory sectors walked, where they lie now. A sector met twice, by a
    // loop or by two extents that overlap, would have its records moved twice.
    std::set<std::uint64_t> walked;
    // The file's other names: found by check and survey, given (sorted) to
    // the relocation.
    std::vector<std::uint64_t> same_file;
    // Rock Ridge, when the root's first record starts with an SP entry.
    bool system_use = false;
    std::uint32_t skip = 0;
    std::set<std::pair<std::uint64_t, std::uint32_t>> areas;  // continuation areas met
    // Check: continuation sectors the relocation would rewrite, and every
    // file's data, [first, end); none of those may be another's bytes.
    std::vector<std::uint64_t> patched;
    std::vector<std::pair<std::uint64_t, std::uint64_t>> file_data;
    std::vector<sector_range> path_tables;  // check
};

[[noreturn]] void refuse()
{
    fail(message_id::layout_not_resizable);
}

// The volume descriptors are never directory data; a tree that claims them
// would have "CD001" rewritten as an extent location.
bool is_descriptor_sector(std::uint64_t lba)
{
    return lba == PVD_LBA || lba == TERMINATOR_LBA;
}

enum class action { keep, move, refuse };

bool inside_extent(const resize_rules& r, std::uint64_t lba)
{
    return lba >= r.file_lba && lba < std::uint64_t{r.file_lba} + r.old_sectors;
}

bool is_same_file(const resize_rules& r, bool directory, std::uint32_t extent, std::uint32_t length)
{
    return !directory && r.old_size > 0 && extent == r.file_lba && length == r.old_size;
}

// What the resize does to a record other than the file's own and its other
// names. Sectors before file_lba stay, those from file_lba + old_sectors on
// move by delta, the old extent is replaced by the new data.
action action_for_record(const resize_rules& r, bool directory, std::uint32_t extent, std::uint32_t length,
                         std::uint64_t position)
{
    const std::uint64_t lo = r.file_lba;
    const std::uint64_t hi = lo + r.old_sectors;
    const std::uint64_t first = extent;
    const std::uint64_t end = first + user_sectors(length);
    if (directory) {
        // A directory sharing sectors with the file would be split or
        // overwritten, and the path tables never move a location equal to
        // file_lba.
        if (first == lo || (first < hi && end > lo) || (first < lo && end > lo)) return action::refuse;
        return first >= hi ? action::move : action::keep;
    }
    if (length == 0) {
        // An empty file shares the next file's extent location: records at
        // file_lba move only when they come after the replaced file's own.
        return extent > r.file_lba || (extent == r.file_lba && position > r.file_record_pos) ? action::move
                                                                                             : action::keep;
    }
    if (first >= hi) return action::move;  // an empty target's next file moves too
    // Inside the old extent, or an alias of another length: it would read
    // the new data.
    if (first >= lo) return action::refuse;
    // Starts before the file (a dummy file may span it): left as it is.
    return action::keep;
}

// Rock Ridge block numbers follow the sectors they name.
action action_for_block(const resize_rules& r, std::uint32_t block)
{
    const std::uint64_t hi = std::uint64_t{r.file_lba} + r.old_sectors;
    if (block >= hi) return action::move;
    return block >= r.file_lba ? action::refuse : action::keep;
}

// Applies the rule to the both-endian block field of a system use entry;
// whether the block moves.
bool move_block(tree_walk& w, std::uint8_t* field)
{
    const std::uint32_t block = get_le32(field);
    const action a = action_for_block(w.rules, block);
    if (a == action::refuse) refuse();
    if (a == action::keep) return false;
    if (w.pass == tree_pass::relocate) put_both32(field, block + static_cast<std::uint32_t>(w.rules.delta));
    return true;
}

// A continuation area and the chain that follows it, each read where it lies
// in the image walked (its block already moved in a rebuilt one).
void follow_continuations(tree_walk& w, std::uint32_t block, std::uint32_t offset, std::uint32_t length)
{
    for (;;) {
        // An area that leaves its sector, or one met twice, cannot be
        // corrected once and only once.
        if (offset >= USER_SIZE || length > USER_SIZE - offset || !w.areas.insert({block, offset}).second ||
            is_descriptor_sector(block))
            refuse();
        bool chained = false;
        std::uint32_t next_block = 0, next_offset = 0, next_length = 0;
        patch_sectors(*w.image, block, 1, [&](const stored_sectors& sector) {
            bool changed = false;
            visit_block_entries(sector.user_data(0) + offset, length, [&](std::uint8_t* entry, bool ce) {
                if (move_block(w, entry + ENTRY_BLOCK)) changed = true;
                if (ce && !chained) {
                    chained = true;
                    next_block = get_le32(entry + ENTRY_BLOCK);
                    next_offset = get_le32(entry + CE_OFFSET);
                    next_length = get_le32(entry + CE_LENGTH);
                }
            });
            if (changed && w.pass == tree_pass::check) w.patched.push_back(block);
            return changed && w.pass == tree_pass::relocate;
        });
        if (!chained) return;
        block = next_block;
        offset = next_offset;
        length = next_length;
    }
}

// The record's own system use area; whether its bytes changed.
bool visit_system_use(tree_walk& w, std::uint8_t* record, bool root_first)
{
    const directory_record_view view{record};
    const std::uint32_t length = view.length();
    // The root's first record holds the SP entry itself, before any skip.
    const std::uint32_t start = view.system_use_offset() + (root_first ? 0 : w.skip);
    if (start >= length) return false;
    bool changed = false;
    visit_block_entries(record + start, length - start, [&](std::uint8_t* entry, bool ce) {
        if (move_block(w, entry + ENTRY_BLOCK)) changed = true;
        if (ce)
            follow_continuations(w, get_le32(entry + ENTRY_BLOCK), get_le32(entry + CE_OFFSET),
                                 get_le32(entry + CE_LENGTH));
    });
    return changed && w.pass == tree_pass::relocate;
}

void walk_tree(tree_walk& w, std::uint32_t dir_lba, std::uint32_t dir_size, int depth);

// The path tables' relocation rewrites their sectors whole.
bool in_path_table(const tree_walk& w, std::uint64_t lba)
{
    for (const sector_range& t : w.path_tables)
        if (lba >= t.first && lba < t.end) return true;
    return false;
}

record_step visit_record(tree_walk& w, walked_record& r, int depth)
{
    // The relocation could neither trust nor move a damaged record.
    if (r.shape != record_shape::whole) {
        if (w.pass == tree_pass::check) refuse();
        return record_step::next;
    }
    const directory_record_view record{r.bytes};
    const bool directory = record.is_directory();
    std::uint32_t extent = record.extent();
    const std::uint32_t length = record.data_size();
    const resize_rules& rules = w.rules;
    bool changed = false;

    if (w.pass == tree_pass::survey) {
        if (r.position != rules.file_record_pos && is_same_file(rules, directory, extent, length))
            w.same_file.push_back(r.position);
    } else {
        bool kept = r.position == rules.file_record_pos;
        if (!kept && w.pass == tree_pass::relocate)
            kept = std::binary_search(w.same_file.begin(), w.same_file.end(), r.position);
        if (!kept && w.pass == tree_pass::check && is_same_file(rules, directory, extent, length)) {
            w.same_file.push_back(r.position);
            kept = true;
        }
        if (!kept) {
            const action a = action_for_record(rules, directory, extent, length, r.position);
            if (a == action::refuse) refuse();
            if (a == action::move && w.pass == tree_pass::relocate) {
                extent += static_cast<std::uint32_t>(rules.delta);
                record.set_extent(extent);
                changed = true;
            }
        }
        if (w.pass == tree_pass::check && !directory && length > 0)
            w.file_data.emplace_back(extent, std::uint64_t{extent} + user_sectors(length));
        if (w.system_use && visit_system_use(w, r.bytes, depth == 0 && r.lba == w.root_lba && r.offset == 0))
            changed = true;
    }

    if (directory && !record.is_own_or_parent()) walk_tree(w, extent, length, depth + 1);
    return changed ? record_step::changed : record_step::next;
}

void walk_tree(tree_walk& w, std::uint32_t dir_lba, std::uint32_t dir_size, int depth)
{
    if (dir_size == 0) return;
    // In place the survey only looks for names to correct: a damaged part of
    // the tree, which the run did not need, is passed over.
    const bool survey = w.pass == tree_pass::survey;
    if (depth > MAX_DIRECTORY_DEPTH) {
        if (survey) return;
        fail(message_id::tree_too_deep);
    }
    record_visitor visitor;
    visitor.enter_sector = [&w, survey](std::uint64_t lba) {
        // Sectors of the file's extent hold the new data once it is written.
        if (survey)
            return !is_descriptor_sector(lba) && lba < w.image_sectors && !inside_extent(w.rules, lba) &&
                   w.walked.insert(lba).second;
        if (is_descriptor_sector(lba) || in_path_table(w, lba)) refuse();
        if (!w.walked.insert(lba).second) fail(message_id::directory_loop);
        return true;
    };
    visitor.visit = [&w, depth](walked_record& r) { return visit_record(w, r, depth); };
    // Bounded by the directory's length as well as by the sector.
    walk_directory_records(*w.image, dir_lba, dir_size, true, visitor);
}

// Rock Ridge entries are read only on a volume that announces them with an
// SP entry in the root's first record.
void find_system_use(tree_walk& w, std::uint32_t root_lba, std::uint32_t root_size)
{
    w.root_lba = root_lba;
    if (root_size == 0) return;
    byte_buffer sector = read_sectors(*w.image, root_lba, 1);
    std::uint8_t* user = sector.data() + w.image->data_offset();
    const directory_record_view first{user};
    if (first.length() == 0 || record_shape_at(user, 0) != record_shape::whole) return;
    const std::uint32_t start = first.system_use_offset();
    if (start >= first.length()) return;
    w.system_use = read_sp_entry(user + start, first.length() - start, w.skip);
}

// Whether lba lies in any of the [first, end) ranges.
bool inside_any(const std::vector<std::pair<std::uint64_t, std::uint64_t>>& ranges, std::uint64_t lba)
{
    for (const auto& [first, end] : ranges)
        if (lba >= first && lba < end) return true;
    return false;
}

}  // namespace

void relocate_directory_extents(const sector_file& image, std::uint32_t dir_lba, std::uint32_t dir_size,
                                const resize_rules& rules, const std::vector<std::uint64_t>& same_file)
{
    tree_walk w;
    w.image = &image;
    w.rules = rules;
    w.pass = tree_pass::relocate;
    w.same_file = same_file;
    std::sort(w.same_file.begin(), w.same_file.end());
    find_system_use(w, dir_lba, dir_size);
    walk_tree(w, dir_lba, dir_size, 0);
}

std::vector<std::uint64_t> check_directory_tree(const sector_file& image, std::uint32_t dir_lba, std::uint32_t dir_size,
                                                const resize_rules& rules, const std::vector<sector_range>& path_tables)
{
    tree_walk w;
    w.image = &image;
    w.rules = rules;
    w.pass = tree_pass::check;
    w.path_tables = path_tables;
    find_system_use(w, dir_lba, dir_size);
    walk_tree(w, dir_lba, dir_size, 0);
    // A continuation sector the relocation rewrites must hold nothing else
    // that the rebuild writes or that a reader takes for data.
    for (std::uint64_t lba : w.patched)
        if (w.walked.count(lba) != 0 || inside_any(w.file_data, lba) || in_path_table(w, lba)) refuse();
    return w.same_file;
}

std::vector<std::uint64_t> find_same_file_records(const sector_file& image, std::uint32_t dir_lba,
                                                  std::uint32_t dir_size, const resize_rules& rules)
{
    tree_walk w;
    w.image = &image;
    w.rules = rules;
    w.pass = tree_pass::survey;
    w.image_sectors = image.sectors();
    walk_tree(w, dir_lba, dir_size, 0);
    return w.same_file;
}
