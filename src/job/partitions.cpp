// The partition tables through the plan's resize: its file in blocks.
#include "around/partitions.h"
#include "job/job.h"

namespace {

block_moves blocks_of_plan(const replace_plan& plan)
{
    return blocks_of(moves_of(plan), plan.image_sectors);
}

}  // namespace

bool partition_tables_follow(const replace_plan& plan)
{
    return partition_tables_follow(plan.source(), blocks_of_plan(plan));
}
