// Writing a patch of several entries through korvane's own phases: in
// place each entry as korvane writes it alone; otherwise one rebuild, the
// runs' moves corrected once.
#include <algorithm>
#include <cstdio>
#include <string>

#include "iso9660/iso9660.h"
#include "job/job.h"
#include "job/patch.h"
#include "media/media.h"
#include "udf/udf.h"

namespace {

replace_plan& first_resized(patch_plan& patch)
{
    return *std::find_if(patch.entries.begin(), patch.entries.end(),
                         [](const replace_plan& p) { return p.delta != 0; });
}

void write_in_place(patch_plan& patch, const patch_image_check& check)
{
    for (std::size_t k = 0; k < patch.entries.size(); ++k) {
        replace_plan& plan = patch.entries[k];
        patch.events->about(k);
        write_file_data(plan, plan.file_lba);
        if (plan.new_size != plan.old_size) update_file_size(plan);
    }
    patch.events->about(WHOLE_RUN);
    apply_followers(followers_of(patch), {patch.image(), patch.entries.front().layout}, patch.moves);
    flush_file(patch.image());
    if (check) check(patch.image());
}

// Every sector of the new image in LBA order: the old ones between the
// entries' extents, copied where the moves put them, and each entry's data.
void write_sectors_in_order(patch_plan& patch)
{
    replace_plan& any = patch.entries.front();
    std::uint64_t at = 0;
    patch.events->step(progress_step::previous_sectors);
    bool data_written = false;
    for (const patch_plan::piece& piece : patch.pieces) {
        if (!piece.data) {
            if (data_written && piece.end == any.image_sectors) patch.events->step(progress_step::next_sectors);
            at = copy_sectors(any, static_cast<std::uint32_t>(piece.from), piece.end, at);
            continue;
        }
        replace_plan& plan = patch.entries[piece.entry];
        patch.events->about(piece.entry);
        at = write_file_data(plan, at, piece.from, piece.end);
        patch.events->about(WHOLE_RUN);
        data_written = true;
    }
}

void update_sizes(patch_plan& patch)
{
    for (std::size_t k = 0; k < patch.entries.size(); ++k) {
        const replace_plan& plan = patch.entries[k];
        if (plan.new_size == plan.old_size) continue;
        patch.events->about(k);
        patch.events->step(progress_step::file_size);
        std::vector<user_position> positions{plan.record_pos};
        positions.insert(positions.end(), plan.same_file_records.begin(), plan.same_file_records.end());
        for (user_position& position : positions)
            position = patch.moves.position_after(position);
        write_record_lengths({patch.temporary(), plan.layout}, std::move(positions), plan.new_size);
    }
    patch.events->about(WHOLE_RUN);
}

void update_volume_descriptors(const patch_plan& patch)
{
    patch.events->step(progress_step::volume_descriptor);
    const replace_plan& first = patch.entries.front();
    for (const tree_descriptor& tree : first.trees) {
        // Each run gives the other descriptors its own difference, none below 0.
        std::int64_t size = tree.volume_sectors;
        for (const replace_plan& p : patch.entries)
            size = std::max<std::int64_t>(0, size + p.delta);
        if (tree.lba == PVD_LBA) size = patch.new_volume_sectors;
        patch_sectors({patch.temporary(), first.layout}, tree.lba, 1, [&](const stored_sectors& sector) {
            volume_descriptor_view{sector.user_data(0)}.set_volume_space_size(static_cast<std::uint32_t>(size));
            return true;
        });
    }
}

void update_trees(const patch_plan& patch)
{
    const replace_plan& first = patch.entries.front();
    const sector_file target{patch.temporary(), first.layout};
    patch.events->step(progress_step::path_tables);
    for (const path_table& table : distinct_path_tables(first.trees))
        relocate_path_table(target, table.lba, table.size, patch.moves, table.big_endian);
    patch.events->step(progress_step::directory_tree);
    for (const tree_root& root : walked_trees(first))
        relocate_directory_extents(target, root, patch.moves, {}, first.descriptors_end(), records_asked::where_old);
}

void rebuild(patch_plan& patch, const patch_image_check& check)
{
    replace_plan& resized = first_resized(patch);
    create_temporary_image(resized);
    write_sectors_in_order(patch);
    update_volume_descriptors(patch);
    // The relocation tells the entries' other names by their old lengths.
    update_trees(patch);
    update_sizes(patch);
    apply_followers(followers_of(patch), {patch.temporary(), patch.entries.front().layout}, patch.moves);
    if (check) check(patch.temporary());
    install_new_image(resized);
}

}  // namespace

void write_patch(patch_plan& patch)
{
    write_patch_checked(patch, {});
}

void write_patch_checked(patch_plan& patch, const patch_image_check& check)
{
    if (patch.entries.size() == 1) {
        // Alone, the entry goes through korvane's own phases.
        patch.events->about(0);
        new_image_check on_plan;
        if (check) on_plan = [&](const replace_plan& plan) { check(plan.target_file()); };
        write_replacement(patch.entries.front(), on_plan);
        patch.events->about(WHOLE_RUN);
    } else if (patch.rebuild)
        rebuild(patch, check);
    else
        write_in_place(patch, check);
}

std::string read_whole_file(const std::string& path)
{
    const held_file file = open_file(path, open_as::read);
    const byte_buffer bytes = read_bytes_at(file, 0, length_of(file));
    return {reinterpret_cast<const char*>(bytes.data()), bytes.size()};
}

bool write_whole_file(const std::string& path, const std::string& text)
{
    return replace_whole_file(path, {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()}, true);
}

// The cue sheet as the patch leaves it, worked out before anything is
// written; empty when it stays as it is.
std::string planned_cue_sheet(const patch_plan& patch, const std::string& cue_path)
{
    const std::string sheet = read_whole_file(cue_path);
    // Frames are the image's sectors: each goes where the moves put it.
    std::string rewritten = rewrite_cue_sheet(sheet, patch.image_path, [&](std::uint64_t frame) {
        return patch.rebuild ? frame + static_cast<std::uint64_t>(patch.moves.shift_of(frame)) : frame;
    });
    return rewritten == sheet ? std::string() : rewritten;
}
