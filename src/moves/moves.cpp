#include <algorithm>
#include <utility>

#include "moves/moves.h"

namespace {

std::uint64_t end_of(const resized_file& f)
{
    return std::uint64_t{f.lba} + f.old_sectors;
}

// An LBA moved past 2^32 - 1 would wrap round to the image's start in its
// 32-bit field: such a record (always one past the image's end) is refused.
moved within_lbas(std::uint32_t lba, moved m)
{
    const std::int64_t to = std::int64_t{lba} + m.shift;
    if (to < 0 || to > std::int64_t{UINT32_MAX}) return {true, 0};
    return m;
}

}  // namespace

extent_moves::extent_moves(std::initializer_list<resized_file> resized) : extent_moves(std::vector(resized)) {}

extent_moves::extent_moves(std::vector<resized_file> resized) : files(std::move(resized))
{
    std::stable_sort(files.begin(), files.end(),
                     [](const resized_file& a, const resized_file& b) { return a.lba < b.lba; });
}

void extent_moves::add_run(const resized_file& file, std::uint32_t new_size)
{
    runs.push_back(extent_moves{file});
    new_sizes.push_back(new_size);
}

extent_moves::record_state extent_moves::after_runs(bool directory, std::uint32_t extent, std::uint32_t length,
                                                    std::uint64_t position, std::size_t first_run) const
{
    record_state state{false, extent, length, position};
    for (std::size_t k = first_run; k < runs.size(); ++k) {
        const extent_moves& run = runs[k];
        // A run keeps its file's records where they are and gives them the new length.
        if (run.is_resized_record(state.position) || run.is_same_file(directory, state.extent, state.length)) {
            state.length = new_sizes[k];
        } else {
            const moved m = run.record(directory, state.extent, state.length, state.position);
            if (m.refused) state.refused = true;
            state.extent = static_cast<std::uint32_t>(state.extent + m.shift);
        }
        state.position = run.position_after(state.position, position_unit);
    }
    return state;
}

std::uint64_t extent_moves::position_before(std::uint64_t position, std::uint64_t size) const
{
    // Each run moves the sectors from its file's old end on; its new data
    // holds no record, so a sector at or past the new data's end was moved.
    for (std::size_t k = runs.size(); k-- > 0;) {
        const resized_file& f = runs[k].files.front();
        const std::uint64_t new_end = std::uint64_t{f.lba} + static_cast<std::uint64_t>(f.old_sectors + f.delta);
        if (position / size >= new_end)
            position -= static_cast<std::uint64_t>(f.delta * static_cast<std::int64_t>(size));
    }
    return position;
}

std::uint64_t extent_moves::first_changed() const
{
    return files.empty() ? UINT64_MAX : files.front().lba;
}

std::int64_t extent_moves::shift_of(std::uint64_t lba) const
{
    if (!runs.empty()) {
        std::uint64_t at = lba;
        for (const extent_moves& run : runs)
            at += static_cast<std::uint64_t>(run.shift_of(at));
        return static_cast<std::int64_t>(at - lba);
    }
    std::int64_t shift = 0;
    for (const resized_file& f : files)
        if (lba >= end_of(f)) shift += f.delta;
    return shift;
}

bool extent_moves::inside_old_extent(std::uint64_t lba) const
{
    return std::any_of(files.begin(), files.end(),
                       [&](const resized_file& f) { return lba >= f.lba && lba < end_of(f); });
}

bool extent_moves::is_resized_record(std::uint64_t position) const
{
    return std::any_of(files.begin(), files.end(), [&](const resized_file& f) { return f.record_pos == position; });
}

bool extent_moves::is_same_file(bool directory, std::uint32_t extent, std::uint32_t length) const
{
    return !directory && std::any_of(files.begin(), files.end(), [&](const resized_file& f) {
        return f.old_size > 0 && extent == f.lba && length == f.old_size;
    });
}

moved extent_moves::record(bool directory, std::uint32_t extent, std::uint32_t length, std::uint64_t position) const
{
    if (!runs.empty()) {
        const record_state state = after_runs(directory, extent, length, position);
        return {state.refused, std::int64_t{state.extent} - extent};
    }
    const std::uint64_t first = extent;
    const std::uint64_t end = first + user_sectors(length);
    if (directory) {
        // A directory sharing sectors with a file would be split or
        // overwritten; and one starting at a file's location (even an empty
        // file's) is what the path tables' rule leaves in place while the
        // directory moved.
        for (const resized_file& f : files)
            if (first == f.lba || (first < end_of(f) && end > f.lba) || (first < f.lba && end > f.lba))
                return {true, 0};
        return within_lbas(extent, {false, shift_of(first)});
    }
    if (length == 0) {
        // genisoimage gives an empty file the next file's location and
        // xorriso gives every empty file one location, so an empty record
        // names a place between records: it moves with a file at its
        // location only when it comes after that file's own record.
        std::int64_t shift = 0;
        for (const resized_file& f : files)
            if (extent > f.lba || (extent == f.lba && position > f.record_pos)) shift += f.delta;
        return within_lbas(extent, {false, shift});
    }
    // Inside an old extent, or an alias of another length: it would read the
    // new data. One that starts before a file (a dummy file may span it) is
    // left as it is.
    return block(extent);
}

moved extent_moves::block(std::uint32_t lba) const
{
    if (!runs.empty()) {
        std::uint32_t at = lba;
        for (const extent_moves& run : runs) {
            const moved m = run.block(at);
            if (m.refused) return {true, 0};
            at = static_cast<std::uint32_t>(at + m.shift);
        }
        return {false, std::int64_t{at} - lba};
    }
    if (inside_old_extent(lba)) return {true, 0};
    return within_lbas(lba, {false, shift_of(lba)});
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
    return record(false, lba, 0, 0).shift;
}

std::uint64_t extent_moves::position_after(std::uint64_t position, std::uint64_t sector_size) const
{
    if (!runs.empty()) {
        for (const extent_moves& run : runs)
            position = run.position_after(position, sector_size);
        return position;
    }
    return position +
           static_cast<std::uint64_t>(shift_of(position / sector_size) * static_cast<std::int64_t>(sector_size));
}
