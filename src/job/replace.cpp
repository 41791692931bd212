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
        update_partition_tables(plan);
        update_boot_structures(plan, moves_of(plan));
        update_path_tables(plan);
        update_directory_tree(plan);
        update_second_volume(plan);
        // Last: the checksums cover the second volume's corrected sectors too.
        update_surroundings(plan);
        if (check) check(plan);
        install_new_image(plan);
    } else {
        update_in_place_structures(plan);
        // "Done" means the new data is on the disk.
        flush_file(plan.image());
        if (check) check(plan);
    }
}

void update_in_place_structures(const replace_plan& plan, bool checksums)
{
    if (plan.new_size != plan.old_size) update_partition_tables(plan);
    update_replaced_boot_file(plan, moves_of(plan));
    update_second_volume(plan);
    if (checksums)
        update_surroundings(plan);
    else
        update_udf_entries(plan);
}
