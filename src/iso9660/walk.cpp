#include <set>
#include <utility>

#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

struct walk_state {
    const sector_file& image;
    const tree_visitor& visitor;
    tree_root root;
    tree_walk result;
    // Rock Ridge, once the root's first record shows its SP entry.
    bool rock_ridge = false;
    std::uint32_t skip = 0;
    std::set<std::pair<std::uint64_t, std::uint32_t>> areas;  // continuation areas met
};

// A continuation area and the chain that follows it, each read where it lies
// in the image walked (its block as the visitor left it).
bool follow_continuations(walk_state& w, std::uint32_t block, std::uint32_t offset, std::uint32_t length)
{
    for (;;) {
        // An area that leaves its sector, or one met twice, cannot be read
        // (or corrected) once and only once.
        const bool sound = offset < USER_SIZE && length <= USER_SIZE - offset && w.areas.insert({block, offset}).second;
        w.visitor.enter_area(block, sound);
        if (!sound) return false;
        bool chained = false;
        std::uint32_t next_block = 0, next_offset = 0, next_length = 0;
        patch_sectors(w.image, block, 1, [&](const stored_sectors& sector) {
            bool changed = false;
            visit_block_entries(sector.user_data(0) + offset, length, [&](std::uint8_t* entry, bool ce) {
                if (w.visitor.visit_block({entry, ce, true, block})) changed = true;
                if (ce && !chained) {
                    const system_use_entry_view view{entry};
                    chained = true;
                    next_block = view.block();
                    next_offset = view.area_offset();
                    next_length = view.area_length();
                }
            });
            return changed;
        });
        if (!chained) return true;
        block = next_block;
        offset = next_offset;
        length = next_length;
    }
}

// The record's own system use area; whether its bytes changed.
bool walk_system_use(walk_state& w, const walked_record& r)
{
    const directory_record_view record = r.view();
    const bool root_first = r.depth == 0 && r.lba == w.root.lba && r.offset == 0;
    // The root's first record holds the SP entry itself, before any skip.
    if (root_first) {
        const std::optional<std::uint32_t> skip = announced_skip(record);
        w.rock_ridge = skip.has_value();
        w.skip = skip.value_or(0);
    }
    if (!w.rock_ridge) return false;
    const std::uint32_t start = record.system_use_offset() + (root_first ? 0 : w.skip);
    if (start >= record.length()) return false;
    bool changed = false;
    visit_block_entries(r.bytes + start, record.length() - start, [&](std::uint8_t* entry, bool ce) {
        if (w.visitor.visit_block({entry, ce, false, 0})) changed = true;
        const system_use_entry_view view{entry};
        if (ce) follow_continuations(w, view.block(), view.area_offset(), view.area_length());
    });
    return changed;
}

bool walk_directory(walk_state& w, std::uint32_t dir_lba, std::uint32_t dir_size, int depth);

// The records of one directory sector; false when the walk stops.
bool walk_sector(walk_state& w, std::uint64_t lba, std::uint32_t dir_size, int depth)
{
    const tree_visitor& v = w.visitor;
    bool stopped = false;
    patch_sectors(w.image, lba, 1, [&](const stored_sectors& sector) {
        std::uint8_t* user = sector.user_data(0);
        bool changed = false;
        for (std::uint32_t offset = 0; offset < USER_SIZE && (!v.bounded_by_size || offset < dir_size);) {
            const std::uint32_t length = user[offset + directory_record_view::LENGTH];
            if (length == 0) break;
            walked_record record{
                user + offset, lba, offset, {static_cast<std::uint32_t>(lba), offset}, record_shape_at(user, offset),
                depth};
            const record_answer answer = v.visit(record);
            if (answer.step == record_step::stop) {
                stopped = true;
                break;
            }
            if (answer.step == record_step::changed) changed = true;
            if (v.system_use && record.shape == record_shape::whole && walk_system_use(w, record)) changed = true;
            if (answer.descend && !walk_directory(w, answer.extent, answer.size, depth + 1)) {
                stopped = true;
                break;
            }
            if (record.shape == record_shape::cut_off) break;
            offset += length;
        }
        return changed;
    });
    return !stopped;
}

bool walk_directory(walk_state& w, std::uint32_t dir_lba, std::uint32_t dir_size, int depth)
{
    if (dir_size == 0) return true;
    if (depth > MAX_DIRECTORY_DEPTH) {
        if (w.visitor.pass_over) return true;
        fail(message_id::tree_too_deep);
    }
    const std::uint64_t sectors = user_sectors(dir_size);
    for (std::uint64_t s = 0; s < sectors; ++s) {
        const std::uint64_t lba = std::uint64_t{dir_lba} + s;
        if (w.visitor.enter_sector && !w.visitor.enter_sector(lba)) continue;
        if (!w.result.walked.insert(lba).second) {
            if (w.visitor.pass_over) continue;
            fail(message_id::directory_loop);
        }
        if (!walk_sector(w, lba, dir_size, depth)) return false;
    }
    return true;
}

}  // namespace

tree_walk walk_tree(const sector_file& image, tree_root root, const tree_visitor& visitor)
{
    walk_state w{image, visitor, root, {}, false, 0, {}};
    w.result.stopped = !walk_directory(w, root.lba, root.size, 0);
    return std::move(w.result);
}
