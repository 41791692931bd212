// Refusals for what lies around the volume that a change would leave stale
// and that the tool does not keep true: the image stays untouched.
#include <algorithm>

#include "iso9660/iso9660.h"
#include "job/job.h"

void refuse_what_would_go_stale(const replace_plan& plan, const foreign_structures& found)
{
    const bool resize = plan.delta != 0;
    const bool new_length = plan.new_size != plan.old_size;
    const bool boot_image =
        std::find(found.boot_images.begin(), found.boot_images.end(), plan.file_lba) != found.boot_images.end();

    // Whatever the change: a boot image whose entries cannot follow, a file
    // stored compressed, checksums that cannot be read whole or follow the
    // change.
    if (boot_image && !boot_image_follows(plan, found))
        fail(resize ? message_id::layout_not_resizable : message_id::change_not_supported);
    if (found.target_compressed) fail(message_id::change_not_supported);
    const image_checksums& sums = plan.checksums;
    if ((found.md5_tags && !sums.found) || (sums.found && !sums.sound)) fail(message_id::change_not_supported);
    if (sums.found && !checksums_can_follow(sums, moves_of(plan), {checksummed_file_of(plan, plan.file_lba)}))
        fail(resize ? message_id::layout_not_resizable : message_id::change_not_supported);

    // Structures that give sector addresses or lengths of their own.
    const bool addresses = found.second_primary || found.partition_descriptor ||
                           (found.boot_record && !boot_records_follow(plan, found)) ||
                           (found.partition_table && !partition_tables_follow(plan)) || found.hfs ||
                           (found.udf && !udf_can_follow_resize(plan.udf, moves_of(plan), {udf_change_of(plan)}));
    const reason_id hfs = found.hfs_tree ? reason_id::hfs_tree : reason_id::none;
    if (resize && addresses) fail(message_id::layout_not_resizable, hfs, found.hfs_plus);
    // HFS records the file's length too; UDF's entries take it where they
    // can be read whole (a second volume at a partition offset: plan_second_volume).
    if (new_length && found.hfs) fail(message_id::change_not_supported, hfs, found.hfs_plus);
    if (!resize && new_length && found.udf && !udf_can_take_length(plan.udf, plan.new_size))
        fail(message_id::change_not_supported);
}
