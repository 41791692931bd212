// The replaced extents a Video CD's tables are taken through.
#include "around/video_cd.h"
#include "job/job.h"

std::vector<replaced_extent> replaced_extents_of(const replace_plan& plan)
{
    if (plan.old_sectors == 0) return {};
    return {{plan.file_lba, plan.old_sectors, plan.file_lba, 0}};
}
