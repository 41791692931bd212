// What the front ends ask of the job, in values they can hold.
#include <utility>

#include "job/job.h"
#include "job/patch.h"
#include "media/media.h"

void prepare_front_end(const char* interrupted_line, bool on_standard_error)
{
    prepare_process(interrupted_line, on_standard_error);
}

bool standard_output_closed()
{
    return standard_output_was_closed();
}

#ifdef _WIN32
std::string utf8_argument(const wchar_t* text)
{
    return utf8_from_wide(text);
}
#endif

std::int32_t replace_one_file(const char* image_path, const char* path_argument, const char* new_data_path,
                              job_events& events)
{
    replace_plan plan = make_plan(image_path, path_argument, new_data_path);
    plan.events = &events;
    write_replacement(plan);
    return plan.delta;
}

std::vector<listing_row> list_image_tree(const char* image_path)
{
    held_file image = open_file(image_path, open_as::read);
    if (image.type == file_type::untrusted) fail(message_id::file_type_not_supported);
    std::vector<listing_row> rows;
    for (listed_entry& e : list_primary_tree({image, recognised_layout(image)}))
        rows.push_back({std::move(e.path), e.directory, e.lba, e.length, user_sectors(e.length),
                        std::move(e.rock_ridge_name), std::move(e.joliet_name), std::move(e.form),
                        std::move(e.udf_name)});
    close_file(image);
    return rows;
}

planned_patch::planned_patch(std::unique_ptr<patch_plan> plan) : plan_(std::move(plan)) {}
planned_patch::planned_patch(planned_patch&&) noexcept = default;
planned_patch& planned_patch::operator=(planned_patch&&) noexcept = default;
planned_patch::~planned_patch() = default;

planned_patch plan_patch_run(const char* image_path, const std::vector<patch_entry>& entries, bool dry_run,
                             job_events& events)
{
    return planned_patch(std::make_unique<patch_plan>(plan_patch(image_path, entries, dry_run, events)));
}

std::string cue_sheet_after(const planned_patch& planned, const std::string& cue_path)
{
    return planned_cue_sheet(planned.plan(), cue_path);
}

std::int64_t write_planned_patch(planned_patch& planned, bool verify)
{
    patch_plan& patch = planned.plan();
    if (verify) {
        // Taken before anything is written.
        const verify_baseline before = read_verify_baseline(patch);
        write_patch_checked(patch, [&](const held_file& image) { verify_new_image(patch, before, image); });
    } else {
        write_patch(patch);
    }
    return patch.delta;
}
