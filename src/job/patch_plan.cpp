// Planning a patch of several entries: each entry as korvane plans it
// alone, then what only the whole patch can refuse, all before anything is
// written.
#include <algorithm>
#include <tuple>

#include "iso9660/iso9660.h"
#include "job/job.h"
#include "job/patch.h"
#include "media/media.h"
#include "sector/sector.h"
#include "udf/udf.h"

namespace {

// The image as the run holds it: locked for a run that writes, opened for
// reading only (no lock, so it stops no other run) for a dry run.
held_file open_patch_image(const char* image_path, bool dry_run)
{
    if (dry_run) return open_file(image_path, open_as::read);
    std::optional<held_file> image = open_for_update(image_path);
    if (!image) fail(message_id::image_in_use);
    if (image->type == file_type::untrusted) fail(message_id::file_type_not_supported);
    if (!try_lock(*image) || !name_refers_to(image_path, *image, true)) fail(message_id::image_in_use);
    return std::move(*image);
}

replace_plan plan_entry(patch_plan& patch, const patch_entry& entry, sector_layout layout)
{
    run_files files;
    files.image_path = patch.image_path;
    files.new_data_path = entry.new_data;
    files.image = std::move(patch.image());
    files.layout = layout;
    files.new_data = open_file(entry.new_data, open_as::read);
    if (files.new_data.type == file_type::untrusted) fail(message_id::file_type_not_supported);
    // A patch reads every new data before it writes: the image, or the
    // rebuild's own korvane.$, would be read while written.
    if (same_file(files.new_data, files.image) || name_refers_to(TEMP_IMAGE_NAME, files.new_data, true))
        fail(message_id::new_data_is_image);
    files.new_data_stamp = stamp_of(files.new_data);
    files.limit_checked_by_patch = true;
    replace_plan plan = plan_replacement(std::move(files), entry.path.c_str());
    patch.image() = std::move(plan.image());
    plan.files = patch.files;
    return plan;
}

std::uint64_t data_end(const replace_plan& p)
{
    return std::uint64_t{p.file_lba} + p.old_sectors;
}

// Two entries for one file: the same record, or extents that share a sector.
void refuse_entries_twice(const patch_plan& patch)
{
    for (std::size_t j = 1; j < patch.entries.size(); ++j)
        for (std::size_t i = 0; i < j; ++i) {
            const replace_plan& a = patch.entries[i];
            const replace_plan& b = patch.entries[j];
            const bool overlap =
                a.old_sectors > 0 && b.old_sectors > 0 && a.file_lba < data_end(b) && b.file_lba < data_end(a);
            if (a.record_pos == b.record_pos || overlap) {
                patch.events->about(j);
                fail(message_id::entry_twice);
            }
        }
}

// The last sector of a raw Mode 2 image that carries a header, 0 when none.
std::uint64_t last_data_sector(const sector_file& image)
{
    constexpr std::uint64_t CHUNK = 512;
    for (std::uint64_t end = image.sectors(); end > 0;) {
        const std::uint64_t n = std::min(end, CHUNK);
        const byte_buffer sectors = read_sectors(image, end - n, n);
        for (std::uint64_t k = n; k-- > 0;) {
            const std::uint8_t* sector = sectors.data() + k * RAW_SECTOR_SIZE;
            if (is_mode1_sector(sector) || is_mode2_sector(sector)) return end - n + k;
        }
        end -= n;
    }
    return 0;
}

// A run writes no header past 100 minutes in a raw Mode 2 image: not on
// its new data (at new_lba), nor on a data sector it moves there, as the
// runs before entry k left the image.
void refuse_header_past_100_minutes(const patch_plan& patch, const extent_moves& runs, std::size_t k,
                                    std::uint64_t new_lba, std::uint64_t last_data)
{
    const replace_plan& p = patch.entries[k];
    const std::uint64_t limit = std::uint64_t{MAX_VOLUME_SECTORS} + 1;
    if (new_lba + p.new_sectors > limit) fail(message_id::over_100_minutes);
    std::uint64_t last = last_data >= data_end(p) ? last_data + runs.shift_of(last_data) : 0;
    for (std::size_t j = 0; j < k; ++j) {
        const replace_plan& q = patch.entries[j];
        if (q.new_sectors == 0 || q.file_lba <= p.file_lba) continue;
        const std::uint64_t end = runs.after_runs(false, q.file_lba, q.old_size, q.record_pos).extent + q.new_sectors;
        last = std::max(last, end - 1);
    }
    if (p.delta > 0 && last > 0 && last + static_cast<std::uint64_t>(p.delta) >= limit)
        fail(message_id::over_100_minutes);
}

// The runs' moves, one after the other, each resized entry found where the
// runs before it left it; and every refusal the runs' sum brings: a volume
// past 100 minutes on the way, a header written past them.
// Returns the LBA each entry's run finds its file at.
std::vector<std::uint64_t> plan_moves(patch_plan& patch)
{
    const replace_plan& first = patch.entries.front();
    const sector_file source{patch.image(), first.layout};
    const bool mode2 = first.layout == sector_layout::raw_mode2_2352;
    const std::uint64_t last_data = mode2 ? last_data_sector(source) : 0;

    extent_moves runs;
    extent_moves block_runs;
    std::int64_t volume = first.volume_sectors;
    std::vector<std::uint64_t> run_lbas;
    for (std::size_t k = 0; k < patch.entries.size(); ++k) {
        const replace_plan& p = patch.entries[k];
        patch.events->about(k);
        volume += static_cast<std::int64_t>(p.new_sectors) - p.old_sectors;
        if (volume < 0 || volume > MAX_VOLUME_SECTORS) fail(message_id::over_100_minutes);
        const extent_moves::record_state at = runs.after_runs(false, p.file_lba, p.old_size, p.record_pos);
        if (at.refused) fail(message_id::layout_not_resizable);
        run_lbas.push_back(at.extent);
        const resized_file run{at.position, at.extent, p.old_size, p.old_sectors, p.delta};
        const resized_file old{p.record_pos, p.file_lba, p.old_size, p.old_sectors, p.delta};
        // Partition tables follow a file's new length even in place.
        if (p.delta != 0 || p.new_size != p.old_size) block_runs.add_run(old, run, p.new_size);
        // Written in place too, where the runs before it moved its data.
        if (mode2) refuse_header_past_100_minutes(patch, runs, k, at.extent, last_data);
        if (p.delta == 0) continue;
        runs.add_run(old, run, static_cast<std::uint32_t>(p.new_size));
    }
    patch.events->about(WHOLE_RUN);
    patch.moves = std::move(runs);
    patch.new_volume_sectors = static_cast<std::uint32_t>(volume);
    if (!block_runs.runs.empty()) patch.blocks = blocks_of(std::move(block_runs), first.image_sectors);
    return run_lbas;
}

using pieces = std::vector<patch_plan::piece>;

// The index of the first piece that starts at new LBA lba, splitting the
// piece it falls inside. Refuses an LBA past the image the runs made.
std::size_t split_at(pieces& layout, std::uint64_t lba)
{
    std::uint64_t at = 0;
    for (std::size_t i = 0; i < layout.size(); ++i) {
        const std::uint64_t length = layout[i].end - layout[i].from;
        if (lba == at) return i;
        if (lba < at + length) {
            patch_plan::piece tail = layout[i];
            tail.from += lba - at;
            layout[i].end = tail.from;
            layout.insert(layout.begin() + static_cast<std::ptrdiff_t>(i) + 1, tail);
            return i + 1;
        }
        at += length;
    }
    if (lba != at) fail(message_id::layout_not_resizable);
    return layout.size();
}

// The new image as the runs make it one after the other: each takes out its
// file's sectors where the runs before it left them and puts its new data
// there, whatever that lands inside (another entry's new data too: the runs
// keep a record that starts before a file and spans it as it is). A run
// that would take out sectors other than its file's old ones is refused.
pieces runs_layout(const patch_plan& patch, const std::vector<std::uint64_t>& run_lbas)
{
    pieces layout{{false, 0, 0, patch.entries.front().image_sectors}};
    for (std::size_t k = 0; k < patch.entries.size(); ++k) {
        const replace_plan& p = patch.entries[k];
        const std::size_t first = split_at(layout, run_lbas[k]);
        const std::size_t end = split_at(layout, run_lbas[k] + p.old_sectors);
        const auto begin_it = layout.begin() + static_cast<std::ptrdiff_t>(first);
        const auto end_it = layout.begin() + static_cast<std::ptrdiff_t>(end);
        const bool own = std::all_of(begin_it, end_it, [&](const patch_plan::piece& q) {
            return !q.data && q.from >= p.file_lba && q.end <= data_end(p);
        });
        if (!own) fail(message_id::layout_not_resizable);
        const auto at = layout.erase(begin_it, end_it);
        if (p.new_sectors > 0) layout.insert(at, {true, k, 0, p.new_sectors});
    }
    return layout;
}

// The new image as pieces in LBA order: runs of old sectors [from, end) and
// of entries' new data [from, end), as the runs lay them out. Refuses a
// patch whose layout differs from the moves its records and directories
// follow: old sectors elsewhere than the moves put them, an entry's data
// elsewhere than its record.
void plan_layout(patch_plan& patch, const std::vector<std::uint64_t>& run_lbas)
{
    for (const replace_plan& p : patch.entries)
        patch.new_lbas.push_back(record_after_patch(patch, false, p.file_lba, p.old_size, p.record_pos).extent);
    if (!patch.rebuild) return;
    patch.pieces = runs_layout(patch, run_lbas);
    std::uint64_t at = 0;
    for (const patch_plan::piece& piece : patch.pieces) {
        const bool placed = piece.data ? piece.from != 0 || at == patch.new_lbas[piece.entry]
                                       : piece.from + patch.moves.shift_of(piece.from) == at;
        if (!placed) fail(message_id::layout_not_resizable);
        at += piece.end - piece.from;
    }
    // Every sector of the new image comes from exactly one piece.
    if (static_cast<std::int64_t>(at) != static_cast<std::int64_t>(patch.entries.front().image_sectors) + patch.delta)
        fail(message_id::layout_not_resizable);
}

}  // namespace

std::vector<udf_length> udf_changes(const patch_plan& patch)
{
    // Each entry's survey read the same volume: its names index the same entries.
    std::vector<udf_length> changes;
    for (const replace_plan& p : patch.entries)
        if (p.udf.sound && (p.new_size != p.old_size || p.delta != 0)) changes.push_back(udf_change_of(p));
    return changes;
}

std::vector<checksummed_file> checksummed_files(const patch_plan& patch)
{
    std::vector<checksummed_file> files;
    for (std::size_t k = 0; k < patch.entries.size(); ++k)
        files.push_back(checksummed_file_of(patch.entries[k], patch.new_lbas[k]));
    return files;
}

record_after record_after_patch(const patch_plan& patch, bool directory, std::uint32_t extent, std::uint32_t length,
                                user_position position)
{
    record_after after{extent, length};
    if (patch.rebuild) {
        const extent_moves::record_state state = patch.moves.after_runs(directory, extent, length, position);
        after = {state.extent, state.length};
    }
    // Entries written in place give their records (and their other names) the new length.
    for (const replace_plan& p : patch.entries)
        if (p.delta == 0 && !directory && p.old_size > 0 &&
            (position == p.record_pos || (extent == p.file_lba && length == p.old_size)))
            after.length = static_cast<std::uint32_t>(p.new_size);
    return after;
}

namespace {

// What a rebuild of the whole patch could not keep true: structures around
// the volume corrected for a lone file only, UDF, checksums and partition
// tables that cannot follow every change at once, a tree the runs together
// could not relocate, a replaced boot image that would move.
void refuse_what_the_rebuild_cannot_keep(const patch_plan& patch, const std::vector<patch_entry>& entries)
{
    for (std::size_t k = 0; k < entries.size(); ++k)
        if (patch.entries[k].surrounded && entries.size() > 1) {
            patch.events->about(k);
            fail(message_id::layout_not_resizable);
        }
    const replace_plan& first = patch.entries.front();
    // Each follower is asked of all the runs at once, in the job's order
    // (the Video CD tables: refuse_stale_video_cd, which names the entry).
    for (const follower& f : followers_of(patch))
        if (const std::optional<follow_refusal> refusal = f.can_follow(patch.moves))
            fail(refusal->message, refusal->reason, refusal->figure);
    std::vector<sector_range> tables;
    for (const path_table& table : distinct_path_tables(first.trees))
        tables.push_back({table.lba, table.lba + user_sectors(table.size)});
    for (const tree_root& root : walked_trees(first))
        check_directory_tree({patch.image(), first.layout}, root, patch.moves, tables, first.descriptors_end());
    // Its boot information table and catalog counts are written where its
    // data lies; a moved one would need its new data's table moved.
    for (std::size_t k = 0; k < entries.size(); ++k) {
        const replace_plan& p = patch.entries[k];
        if (entries.size() > 1 && p.boot_image && patch.new_lbas[k] != p.file_lba) {
            patch.events->about(k);
            fail(message_id::layout_not_resizable);
        }
    }
}

// A Video CD's tables follow every entry's change at once; the refusal
// names the entry it is about.
void refuse_stale_video_cd(patch_plan& patch)
{
    const replace_plan& first = patch.entries.front();
    const sector_file image{patch.image(), first.layout};
    patch.video_cd_tables = find_video_cd_tables(image, first.root());
    const std::vector<replaced_extent> replaced = replaced_extents(patch);
    const vcd_refusal refusal = video_cd_refusal(image, patch.video_cd_tables, patch.moves, replaced);
    if (!refusal.message) return;
    if (refusal.extent < replaced.size()) patch.events->about(replaced[refusal.extent].entry);
    fail(*refusal.message, refusal.reason);
}

}  // namespace

std::vector<replaced_extent> replaced_extents(const patch_plan& patch)
{
    std::vector<replaced_extent> replaced;
    for (std::size_t k = 0; k < patch.entries.size(); ++k) {
        const replace_plan& p = patch.entries[k];
        if (p.old_sectors > 0) replaced.push_back({p.file_lba, p.old_sectors, patch.new_lbas[k], k});
    }
    return replaced;
}

patch_plan plan_patch(const char* image_path, const std::vector<patch_entry>& entries, bool dry_run, job_events& events)
{
    patch_plan patch;
    patch.events = &events;
    patch.image_path = image_path;
    patch.image() = open_patch_image(image_path, dry_run);
    if (patch.image().type == file_type::untrusted) fail(message_id::file_type_not_supported);
    const sector_layout layout = recognised_layout(patch.image());

    for (std::size_t k = 0; k < entries.size(); ++k) {
        events.about(k);
        patch.entries.push_back(plan_entry(patch, entries[k], layout));
        patch.entries.back().events = &events;
        patch.rebuild = patch.rebuild || !patch.entries.back().in_place();
        patch.delta += patch.entries.back().delta;
    }
    patch.events->about(WHOLE_RUN);
    refuse_entries_twice(patch);
    patch.volume_sectors = patch.entries.front().volume_sectors;
    const std::vector<std::uint64_t> run_lbas = plan_moves(patch);
    plan_layout(patch, run_lbas);
    for (replace_plan& p : patch.entries)
        p.in_rebuild = patch.rebuild;
    if (patch.rebuild) {
        refuse_what_the_rebuild_cannot_keep(patch, entries);
        refuse_stale_video_cd(patch);
    }
    patch.events->about(WHOLE_RUN);
    return patch;
}
