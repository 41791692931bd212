// The change of the plan's file as UDF and xorriso's checksums take it.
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
