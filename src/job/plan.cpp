#include <algorithm>
#include <cstdio>

#include "iso9660/iso9660.h"
#include "job/job.h"
#include "media/media.h"

namespace {

// Whether any of count sectors from lba lies where the resize changes
// anything, or is one of the volume descriptors recognition reads, which a
// relocation must not patch.
bool in_the_way(std::uint64_t lba, std::uint64_t count, const extent_moves& moves, std::uint32_t descriptors_end)
{
    if (count == 0) return false;
    return lba + count > moves.first_changed() || (lba <= descriptors_end && lba + count > PVD_LBA);
}

// A rebuild reads the descriptor, the path tables, the root directory and the
// file's record sector back at their old LBAs and leaves the descriptor's
// locations as they were: all of them must come before the file's data.
bool layout_allows_rebuild(const replace_plan& plan, const std::vector<sector_range>& tables)
{
    // The file's data may not lie on the descriptors either: a rebuild would
    // write it over the terminator.
    if (plan.descriptors_end() >= plan.file_lba || plan.record_lba >= plan.file_lba) return false;
    const extent_moves moves = moves_of(plan);
    for (const tree_root& root : walked_trees(plan))
        if (in_the_way(root.lba, user_sectors(root.size), moves, plan.descriptors_end())) return false;
    for (const sector_range& table : tables)
        if (in_the_way(table.first, table.end - table.first, moves, plan.descriptors_end())) return false;
    // Tables sharing sectors would have their locations moved twice.
    for (std::size_t i = 0; i < tables.size(); ++i)
        for (std::size_t j = i + 1; j < tables.size(); ++j)
            if (tables[i].first < tables[j].end && tables[j].first < tables[i].end) return false;
    return true;
}

// The sectors of every path table that the rebuild corrects, each once.
std::vector<sector_range> path_table_sectors(const replace_plan& plan)
{
    std::vector<sector_range> tables;
    for (const path_table& table : distinct_path_tables(plan.trees))
        tables.push_back({table.lba, table.lba + user_sectors(table.size)});
    return tables;
}

// The file's other names in every tree, as the check before a rebuild (or
// the survey in place) finds them.
std::vector<user_position> same_file_in_every_tree(const replace_plan& plan, const std::vector<sector_range>& tables)
{
    std::vector<user_position> found;
    const extent_moves moves = moves_of(plan);
    for (const tree_root& root : walked_trees(plan)) {
        const std::vector<user_position> names =
            plan.in_place() ? find_same_file_records(plan.source(), root, moves, plan.descriptors_end())
                            : check_directory_tree(plan.source(), root, moves, tables, plan.descriptors_end());
        found.insert(found.end(), names.begin(), names.end());
    }
    return found;
}

}  // namespace

std::string normalise_path(const char* path_argument)
{
    std::string path(path_argument);
    if (path.empty() || (path[0] != '/' && path[0] != '\\')) path.insert(path.begin(), '/');
    for (char& c : path)
        if (c == '\\') c = '/';
    return path;
}

std::vector<tree_root> walked_trees(const replace_plan& plan)
{
    std::vector<tree_root> roots{plan.root()};
    for (const tree_descriptor& tree : other_trees(plan.trees))
        roots.push_back(tree.root());
    return roots;
}

extent_moves moves_of(const replace_plan& plan)
{
    return {{plan.record_pos, plan.file_lba, plan.old_size, plan.old_sectors, plan.delta}, plan.new_size};
}

replace_plan make_plan(const char* image_path, const char* path_argument, const char* new_data_path)
{
    return plan_replacement(open_run(image_path, new_data_path), path_argument);
}

namespace {

// The file the phases write, and every refusal a rebuild adds, before
// anything is written.
void plan_target(replace_plan& plan)
{
    if (plan.delta == 0) {
        // Only a new byte length has to reach the other names.
        if (plan.new_size != plan.old_size) plan.same_file_records = same_file_in_every_tree(plan, {});
        plan.target_path = plan.image_path;
        return;
    }
    if (plan.image().type != file_type::regular) fail(message_id::resizing_needs_regular_file);
    // Creating korvane.$ would empty the image when both names reach one file.
    if (name_refers_to(TEMP_IMAGE_NAME, plan.image(), true)) fail(message_id::temporary_is_image);
    // Until Nero's chunks are rewritten, a rebuild would drop its footer
    // as a partial last sector.
    if (has_nero_footer(plan.image())) fail(message_id::layout_not_resizable, reason_id::nero_footer);
    const std::vector<sector_range> tables = path_table_sectors(plan);
    if (!layout_allows_rebuild(plan, tables)) fail(message_id::layout_not_resizable);
    plan.same_file_records = same_file_in_every_tree(plan, tables);
    plan.video_cd_tables = find_video_cd_tables(plan.source(), plan.root());
    const vcd_refusal refusal =
        video_cd_refusal(plan.source(), plan.video_cd_tables, moves_of(plan), replaced_extents_of(plan));
    if (refusal.message) fail(*refusal.message, refusal.reason);
    // Refused now what the install could not do, before a whole rebuild.
    if (!image_replaceable(plan.image())) fail(message_id::rename_failed);
    plan.target_path = TEMP_IMAGE_NAME;
}

}  // namespace

replace_plan plan_replacement(run_files files, const char* path_argument)
{
    replace_plan plan;
    plan.image_path = std::move(files.image_path);
    plan.new_data_path = std::move(files.new_data_path);
    plan.image() = std::move(files.image);
    plan.new_data = std::move(files.new_data);
    plan.new_data_stamp = files.new_data_stamp;
    plan.layout = files.layout;

    byte_buffer pvd_sector = read_sectors(plan.source(), PVD_LBA, 1);
    const volume_descriptor_view pvd{pvd_sector.data() + data_offset_of(plan.layout)};
    plan.volume_sectors = pvd.volume_space_size();
    plan.root_lba = pvd.root_record().extent();
    plan.root_size = pvd.root_record().data_size();

    plan.image_bytes = length_of(plan.image());
    plan.new_size = length_of(plan.new_data);
    plan.file_path = normalise_path(path_argument);

    refuse_root_past_end(plan.source(), plan.root());
    const named_file named = find_named_file(plan.source(), plan.file_path, plan.root());
    if (!named.record) fail(message_id::file_not_found, named.refusal);
    const std::optional<found_record>& record = named.record;

    plan.new_sectors = user_sectors(plan.new_size);
    const std::uint64_t sector_size = sector_size_of(plan.layout);
    plan.record_pos = record->position;
    plan.record_lba = record->lba;
    plan.record_offset = static_cast<std::uint32_t>(data_offset_of(plan.layout) + record->offset);
    plan.file_lba = record->extent;
    plan.old_size = record->size;
    // Only the first extent of a multi-extent file is named by its record;
    // writing it alone would leave the file a mix of old and new data.
    if (record->flags & FLAG_MULTI_EXTENT) fail(message_id::several_extents);

    plan.old_sectors = static_cast<std::uint32_t>(user_sectors(plan.old_size));
    plan.image_sectors = plan.image_bytes / sector_size;
    plan_form2_file(plan, *record);

    // 64-bit sum, so neither a 4 GiB data file nor a shrink below zero can
    // wrap back into range; a 32-bit data length must also hold new_size.
    const std::int64_t new_volume = static_cast<std::int64_t>(plan.volume_sectors) +
                                    static_cast<std::int64_t>(plan.new_sectors) -
                                    static_cast<std::int64_t>(plan.old_sectors);
    const bool volume_out = new_volume < 0 || new_volume > MAX_VOLUME_SECTORS;
    if ((volume_out && !files.limit_checked_by_patch) || plan.new_size > 0xFFFFFFFFu)
        fail(message_id::over_100_minutes);
    plan.delta = static_cast<std::int32_t>(static_cast<std::int64_t>(plan.new_sectors) - plan.old_sectors);
    plan.new_volume_sectors = static_cast<std::uint32_t>(new_volume);

    // The file's data must lie inside the image: writing it in place would
    // otherwise grow the image file, and a rebuild could not copy around it.
    if (static_cast<std::uint64_t>(plan.file_lba) + plan.old_sectors > plan.image_sectors)
        fail(message_id::data_past_end);

    plan.descriptors = read_descriptor_set(plan.source());
    const descriptor_set& set = plan.descriptors;
    plan.trees = tree_descriptors(plan.source(), set);
    plan.checksums = survey_checksums(plan.source(), set.terminator_lba, plan.root(), *record);
    const foreign_structures found = survey_structures(plan.source(), set, plan.root(), *record);
    plan.udf = survey_udf(plan.source(), found.udf, plan.file_path, plan.file_lba, plan.old_size);
    refuse_what_would_go_stale(plan, found);
    plan.surrounded = found.second_primary || found.partition_descriptor || found.partition_offset || found.hfs;
    plan.partition_table = found.partition_table;
    plan.checksum_tags_seen = found.md5_tags;
    plan.boot_image =
        std::find(found.boot_images.begin(), found.boot_images.end(), plan.file_lba) != found.boot_images.end();
    plan.fills_info_table = fills_info_table(plan);
    plan_second_volume(plan, found);
    if (!files.limit_checked_by_patch) refuse_what_mode2_forbids(plan);
    // xorriso gives every empty file one LBA: in a second tree the empty
    // target cannot be told from the others.
    if (plan.old_size == 0 && plan.new_size != 0 && walked_trees(plan).size() > 1)
        fail(message_id::layout_not_resizable);

    plan_target(plan);
    return plan;
}
