// What lies around the volume and follows the change: UDF's entries of the
// file, and xorriso's checksums, computed anew once everything they cover
// is written.
#include "around/checksum_tags.h"
#include "job/job.h"
#include "udf/udf.h"

checksummed_file checksummed_file_of(const replace_plan& plan, std::uint32_t new_lba)
{
    const std::uint32_t index = plan.checksums.array ? plan.checksums.array->target_index : 0;
    return {index, new_lba, plan.new_size, plan.file_lba};
}

udf_length udf_change_of(const replace_plan& plan)
{
    return {plan.udf.names_of_file, plan.old_size, plan.new_size, plan.file_lba, plan.old_sectors};
}

void update_udf_entries(const replace_plan& plan)
{
    if (plan.in_place() && plan.new_size != plan.old_size)
        update_udf_lengths(plan.target(), plan.udf, plan.old_size, plan.new_size);
    if (!plan.in_place() && plan.udf.sound)
        relocate_udf(plan.target(), plan.udf, moves_of(plan), {udf_change_of(plan)});
}

void update_surroundings(const replace_plan& plan)
{
    // UDF's entries of the file first: the checksums would cover them.
    update_udf_entries(plan);
    // One pass over the session, a read of every block the tags cover: on
    // the machine measured 1.5 s for 600 MB, as long as md5sum takes.
    if (plan.checksums.found)
        update_checksums(plan.target(), plan.checksums, moves_of(plan), {checksummed_file_of(plan, plan.file_lba)});
}
