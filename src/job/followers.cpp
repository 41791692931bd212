// The structures around the tree that follow a change, in the one order
// the job updates them in. Each is asked of the old image as its survey
// found it; El Torito and the further volumes follow through the plans
// that read them.
#include "around/checksum_tags.h"
#include "around/partitions.h"
#include "around/video_cd.h"
#include "job/job.h"
#include "job/patch.h"
#include "udf/udf.h"

namespace {

// El Torito: in a rebuild the catalogs and the boot files that moved (the
// first entry's survey reads them for all), and in every case each
// replaced boot image's entries and boot information table.
follower el_torito_follower(const std::vector<const replace_plan*>& entries, job_events* events)
{
    follower f;
    f.can_follow = [](const extent_moves&) { return std::optional<follow_refusal>{}; };
    f.apply = [entries, events](const sector_file&, const extent_moves& moves) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (events) events->about(k);
            if (k == 0 && !in_place(moves))
                update_boot_structures(*entries[k], moves);
            else
                update_replaced_boot_file(*entries[k], moves);
        }
        if (events) events->about(WHOLE_RUN);
    };
    return f;
}

// A further volume at a partition offset: each entry's file as that
// volume names it.
follower further_volume_follower(const std::vector<const replace_plan*>& entries, job_events* events)
{
    follower f;
    f.can_follow = [](const extent_moves&) { return std::optional<follow_refusal>{}; };
    f.apply = [entries, events](const sector_file&, const extent_moves&) {
        for (std::size_t k = 0; k < entries.size(); ++k) {
            if (events) events->about(k);
            update_second_volume(*entries[k]);
        }
        if (events) events->about(WHOLE_RUN);
    };
    return f;
}

}  // namespace

std::vector<follower> followers_of(const replace_plan& plan)
{
    const extent_moves moves = moves_of(plan);
    return {
        partition_map_follower(plan.source(), blocks_of(moves, plan.image_sectors), plan.partition_table),
        el_torito_follower({&plan}, nullptr),
        further_volume_follower({&plan}, nullptr),
        udf_follower(plan.udf.found, {plan.udf}, {udf_change_of(plan)}),
        video_cd_follower(plan.source(), plan.video_cd_tables, replaced_extents_of(plan)),
        checksum_tags_follower(plan.checksum_tags_seen, plan.checksums, {checksummed_file_of(plan, plan.file_lba)}),
    };
}

std::vector<follower> followers_of(const patch_plan& patch)
{
    const replace_plan& first = patch.entries.front();
    std::vector<const replace_plan*> entries;
    std::vector<udf_volume> volumes;
    std::vector<udf_length> lengths;
    for (const replace_plan& p : patch.entries) {
        entries.push_back(&p);
        volumes.push_back(p.udf);
        lengths.push_back(udf_change_of(p));
    }
    std::vector<follower> followers{partition_map_follower(first.source(), patch.blocks, first.partition_table),
                                    el_torito_follower(entries, patch.events)};
    if (patch.rebuild) {
        // One volume read for all: the entries' names index its entries.
        volumes = {first.udf};
        lengths = udf_changes(patch);
    } else {
        // A rebuild of several entries takes a further volume nowhere.
        followers.push_back(further_volume_follower(entries, patch.events));
    }
    followers.push_back(udf_follower(first.udf.found, volumes, lengths));
    followers.push_back(video_cd_follower(first.source(), patch.video_cd_tables, replaced_extents(patch)));
    followers.push_back(checksum_tags_follower(first.checksum_tags_seen, first.checksums, checksummed_files(patch)));
    return followers;
}

void apply_followers(const std::vector<follower>& followers, const sector_file& target, const extent_moves& moves)
{
    for (const follower& f : followers)
        f.apply(target, moves);
}
