// Refusals for what lies around the volume that a change would leave stale
// and that the tool does not keep true: the image stays untouched.
#include <algorithm>

#include "around/checksum_tags.h"
#include "around/partitions.h"
#include "around/survey.h"
#include "iso9660/iso9660.h"
#include "job/job.h"

void refuse_what_would_go_stale(const replace_plan& plan, const foreign_structures& found)
{
    const bool resize = plan.delta != 0;
    const bool boot_image =
        std::find(found.boot_images.begin(), found.boot_images.end(), plan.file_lba) != found.boot_images.end();

    // Whatever the change: a boot image whose entries cannot follow, a file
    // stored compressed, checksums that cannot be read whole or follow the
    // change.
    if (boot_image && !boot_image_follows(plan, found))
        fail(resize ? message_id::layout_not_resizable : message_id::change_not_supported);
    if (found.target_compressed) fail(message_id::change_not_supported);
    // The followers are asked in the order of the refusals' words: one that
    // cannot be kept true at all before the addresses a resize moves.
    const extent_moves moves = moves_of(plan);
    const follower checksums =
        checksum_tags_follower(found.md5_tags, plan.checksums, {checksummed_file_of(plan, plan.file_lba)});
    if (const std::optional<follow_refusal> refusal = checksums.can_follow(moves)) fail(refusal->message);

    // Structures that give sector addresses or lengths of their own.
    const std::optional<follow_refusal> partitions =
        partition_map_follower(plan.source(), blocks_of(moves, plan.image_sectors), found.partition_table)
            .can_follow(moves);
    const std::optional<follow_refusal> hfs = hfs_follower(found).can_follow(moves);
    const std::optional<follow_refusal> udf =
        udf_follower(found.udf, {plan.udf}, {udf_change_of(plan)}).can_follow(moves);
    const bool addresses = found.second_primary || found.partition_descriptor ||
                           (found.boot_record && !boot_records_follow(plan, found)) || partitions || hfs || udf;
    const reason_id hfs_reason = found.hfs_tree ? reason_id::hfs_tree : reason_id::none;
    if (resize && addresses) fail(message_id::layout_not_resizable, hfs_reason, found.hfs_plus);
    // HFS records the file's length too; UDF's entries take it where they
    // can be read whole (a second volume at a partition offset: plan_second_volume).
    if (hfs) fail(hfs->message, hfs->reason, hfs->figure);
    if (udf) fail(udf->message);
}
