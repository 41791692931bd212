// Putting the rebuilt image in the old one's place. The old image is never
// gone before the new one carries its name: one rename replaces it.
#include <cstdio>

#include "job/job.h"
#include "media/media.h"

void install_new_image(replace_plan& plan)
{
    install_state state;
    prepare_install(state, plan.temporary(), plan.image());
    if (state.attributes_lost) plan.events->step(progress_step::owner_not_kept);
    if (state.other_names) plan.events->step(progress_step::other_names_keep_old_image);
    plan.events->step(progress_step::removing_old_image);
    plan.events->step(progress_step::renaming_temporary_image);
    // The lines are out before a signal can end the run in the install.
    plan.events->flush();
    // All new data is read by now. Its handle may hold the image's own file,
    // and Windows replaces no file that any handle still holds.
    close_file(plan.new_data);
    switch (install_over(state, plan.temporary(), plan.image())) {
    case install_result::installed:
        return;
    case install_result::image_name_changed:
        fail(message_id::image_in_use);
    case install_result::temporary_name_changed:
        fail(message_id::temporary_changed);
    }
}
