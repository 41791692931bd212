// Putting the rebuilt image in the old one's place. The old image is never
// gone before the new one carries its name: one rename replaces it.
#include <cstdio>

#include "job/job.h"
#include "media/media.h"

void install_new_image(replace_plan& plan)
{
    install_state state;
    prepare_install(state, plan.temporary, plan.image);
    if (state.attributes_lost)
        report_progress("- the new image could not keep the old one's owner or extended attributes");
    if (state.other_names) report_progress("- the image's other names keep the old image");
    report_progress("- removing old image");
    report_progress("- renaming temporal image");
    // The lines are out before a signal can end the run in the install.
    flush_progress();
    // All new data is read by now. Its handle may hold the image's own file,
    // and Windows replaces no file that any handle still holds.
    close_file(plan.new_data);
    switch (install_over(state, plan.temporary, plan.image)) {
    case install_result::installed:
        return;
    case install_result::image_name_changed:
        fail(message_id::image_in_use);
    case install_result::temporary_name_changed:
        fail(message_id::temporary_changed);
    }
}
