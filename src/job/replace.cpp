// The driver: the phases of one replacement, in their fixed order.
#include "job/job.h"
#include "media/media.h"

void write_replacement(replace_plan& plan, const new_image_check& check)
{
    const bool rebuild = plan.delta != 0;

    std::uint64_t at = plan.file_lba;
    if (rebuild) {
        create_temporary_image(plan);
        at = copy_previous_sectors(plan);
    }
    at = write_file_data(plan, at);
    if (rebuild) copy_next_sectors(plan, at);
    if (plan.new_size != plan.old_size) update_file_size(plan);
    if (rebuild) {
        update_volume_descriptor(plan);
        update_path_tables(plan);
        update_directory_tree(plan);
        apply_followers(followers_of(plan), plan.target(), moves_of(plan));
        if (check) check(plan);
        install_new_image(plan);
    } else {
        apply_followers(followers_of(plan), plan.target(), moves_of(plan));
        // "Done" means the new data is on the disk.
        flush_file(plan.image());
        if (check) check(plan);
    }
}
