#include <algorithm>

#include "iso9660/iso9660.h"

namespace {

std::uint64_t end_of(const resized_file& f)
{
    return std::uint64_t{f.lba} + f.old_sectors;
}

}  // namespace

extent_moves::extent_moves(std::initializer_list<resized_file> resized) : files(resized)
{
    std::stable_sort(files.begin(), files.end(),
                     [](const resized_file& a, const resized_file& b) { return a.lba < b.lba; });
}

std::uint64_t extent_moves::first_changed() const
{
    return files.empty() ? UINT64_MAX : files.front().lba;
}

std::int64_t extent_moves::shift_of(std::uint64_t lba) const
{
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
        return {false, shift_of(first)};
    }
    if (length == 0) {
        // genisoimage gives an empty file the next file's location and
        // xorriso gives every empty file one location, so an empty record
        // names a place between records: it moves with a file at its
        // location only when it comes after that file's own record.
        std::int64_t shift = 0;
        for (const resized_file& f : files)
            if (extent > f.lba || (extent == f.lba && position > f.record_pos)) shift += f.delta;
        return {false, shift};
    }
    // Inside an old extent, or an alias of another length: it would read the
    // new data. One that starts before a file (a dummy file may span it) is
    // left as it is.
    return block(extent);
}

moved extent_moves::block(std::uint32_t lba) const
{
    if (inside_old_extent(lba)) return {true, 0};
    return {false, shift_of(lba)};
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
    return position +
           static_cast<std::uint64_t>(shift_of(position / sector_size) * static_cast<std::int64_t>(sector_size));
}
