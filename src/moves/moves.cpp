#include <algorithm>
#include <utility>

#include "moves/moves.h"

namespace {

std::uint64_t end_of(const resized_file& f)
{
    return std::uint64_t{f.lba} + f.old_sectors;
}

bool inside(const resized_file& f, std::uint64_t lba)
{
    return lba >= f.lba && lba < end_of(f);
}

std::int64_t shift_in(const resized_file& f, std::uint64_t lba)
{
    return lba >= end_of(f) ? f.delta : 0;
}

// An LBA moved past 2^32 - 1 would wrap round to the image's start in its
// 32-bit field: such a record (always one past the image's end) is refused.
moved within_lbas(std::uint32_t lba, moved m)
{
    const std::int64_t to = std::int64_t{lba} + m.shift;
    if (to < 0 || to > std::int64_t{UINT32_MAX}) return {true, 0};
    return m;
}

moved block_in(const resized_file& f, std::uint32_t lba)
{
    if (inside(f, lba)) return {true, 0};
    return within_lbas(lba, {false, shift_in(f, lba)});
}

// One run's answer for a record other than its file's own and its other names.
moved record_in(const resized_file& f, bool directory, std::uint32_t extent, std::uint32_t length,
                user_position position)
{
    const std::uint64_t first = extent;
    const std::uint64_t end = first + user_sectors(length);
    if (directory) {
        // A directory sharing sectors with a file would be split or
        // overwritten; and one starting at a file's location (even an empty
        // file's) is what the path tables' rule leaves in place while the
        // directory moved.
        if (first == f.lba || (first < end_of(f) && end > f.lba) || (first < f.lba && end > f.lba)) return {true, 0};
        return within_lbas(extent, {false, shift_in(f, first)});
    }
    if (length == 0) {
        // genisoimage gives an empty file the next file's location and
        // xorriso gives every empty file one location, so an empty record
        // names a place between records: it moves with a file at its
        // location only when it comes after that file's own record.
        const bool after = extent > f.lba || (extent == f.lba && position > f.record_pos);
        return within_lbas(extent, {false, after ? f.delta : 0});
    }
    // Inside an old extent, or an alias of another length: it would read the
    // new data. One that starts before a file (a dummy file may span it) is
    // left as it is.
    return block_in(f, extent);
}

bool is_run_file(const resized_file& f, bool directory, std::uint32_t extent, std::uint32_t length,
                 user_position position)
{
    return f.record_pos == position || (!directory && f.old_size > 0 && extent == f.lba && length == f.old_size);
}

}  // namespace

extent_moves::extent_moves(const resized_file& file, std::uint64_t new_size)
{
    add_run(file, file, new_size);
}

void extent_moves::add_run(const resized_file& old, const resized_file& found, std::uint64_t new_size)
{
    runs.push_back({found, old, new_size});
    const auto at = std::upper_bound(files.begin(), files.end(), old.lba,
                                     [](std::uint32_t lba, const resized_file& f) { return lba < f.lba; });
    files.insert(at, old);
}

extent_moves::record_state extent_moves::after_runs(bool directory, std::uint32_t extent, std::uint32_t length,
                                                    user_position position, std::size_t first_run) const
{
    record_state state{false, extent, length, position};
    for (std::size_t k = first_run; k < runs.size(); ++k) {
        const file_run& run = runs[k];
        // A run keeps its file's records where they are and gives them the new length.
        if (is_run_file(run.file, directory, state.extent, state.length, state.position)) {
            state.length = static_cast<std::uint32_t>(run.new_size);
        } else {
            const moved m = record_in(run.file, directory, state.extent, state.length, state.position);
            if (m.refused) state.refused = true;
            state.extent = static_cast<std::uint32_t>(state.extent + m.shift);
        }
        state.position.lba = static_cast<std::uint32_t>(state.position.lba + shift_in(run.file, state.position.lba));
    }
    return state;
}

user_position extent_moves::position_before(user_position position) const
{
    // Each run moves the sectors from its file's old end on; its new data
    // holds no record, so a sector at or past the new data's end was moved.
    for (std::size_t k = runs.size(); k-- > 0;) {
        const resized_file& f = runs[k].file;
        const std::uint64_t new_end = std::uint64_t{f.lba} + static_cast<std::uint64_t>(f.old_sectors + f.delta);
        if (position.lba >= new_end) position.lba = static_cast<std::uint32_t>(position.lba - f.delta);
    }
    return position;
}

std::uint64_t extent_moves::first_changed() const
{
    return files.empty() ? UINT64_MAX : files.front().lba;
}

std::int64_t extent_moves::shift_of(std::uint64_t lba) const
{
    std::uint64_t at = lba;
    for (const file_run& run : runs)
        at += static_cast<std::uint64_t>(shift_in(run.file, at));
    return static_cast<std::int64_t>(at - lba);
}

std::uint32_t extent_moves::lba_after(std::uint32_t lba) const
{
    return static_cast<std::uint32_t>(std::int64_t{lba} + shift_of(lba));
}

bool extent_moves::inside_old_extent(std::uint64_t lba) const
{
    return std::any_of(files.begin(), files.end(), [&](const resized_file& f) { return inside(f, lba); });
}

bool extent_moves::meets_old_extent(std::uint64_t first, std::uint64_t count) const
{
    return std::any_of(files.begin(), files.end(),
                       [&](const resized_file& f) { return first < end_of(f) && first + count > f.lba; });
}

bool extent_moves::is_resized_record(user_position position) const
{
    return std::any_of(files.begin(), files.end(), [&](const resized_file& f) { return f.record_pos == position; });
}

bool extent_moves::is_same_file(bool directory, std::uint32_t extent, std::uint32_t length) const
{
    return !directory && std::any_of(files.begin(), files.end(), [&](const resized_file& f) {
        return f.old_size > 0 && extent == f.lba && length == f.old_size;
    });
}

moved extent_moves::record(bool directory, std::uint32_t extent, std::uint32_t length, user_position position) const
{
    const record_state state = after_runs(directory, extent, length, position);
    return {state.refused, std::int64_t{state.extent} - extent};
}

moved extent_moves::block(std::uint32_t lba) const
{
    std::uint32_t at = lba;
    for (const file_run& run : runs) {
        const moved m = block_in(run.file, at);
        if (m.refused) return {true, 0};
        at = static_cast<std::uint32_t>(at + m.shift);
    }
    return {false, std::int64_t{at} - lba};
}

std::int64_t extent_moves::table_location_shift(std::uint32_t lba) const
{
    // A table names directories but gives no length, so its location is
    // asked as an empty record before every record at its LBA: it moves when
    // it lies past a file's first sector. That equals the directory rule
    // only because check_directory_tree refuses every directory that starts
    // at a file's location or meets its old extent, and the plan keeps the
    // tables and the root before the file; a location that names no
    // directory of the tree is read by nobody.
    return record(false, lba, 0, {}).shift;
}

user_position extent_moves::position_after(user_position position) const
{
    return {lba_after(position.lba), position.offset};
}

std::uint32_t moves_from::block(std::uint32_t old) const
{
    return static_cast<std::uint32_t>(origin + old + static_cast<std::uint64_t>(moves.shift_of(origin + old)) - origin);
}

bool in_place(const extent_moves& moves)
{
    return std::all_of(moves.runs.begin(), moves.runs.end(), [](const file_run& run) { return run.file.delta == 0; });
}
