// korvane-patch's run of entries: planned, written, told.
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "cli/patch.h"

void report_for_entry(const char* text)
{
    std::string about;
    const patch_entry* reported = reported_entry();
    if (reported && !reported->where.empty()) about = reported->where + ": ";
    if (reported) about += reported->path;
    if (about.size() > 2 && about.compare(about.size() - 2, 2, ": ") == 0) about.resize(about.size() - 2);
    report_error(about.empty() ? nullptr : about.c_str(), text);
}

void report_failure(const char* image_path, const failure& caught)
{
    const std::string reason = reason_text(caught);
    if (!reason.empty()) {
        if (reason_is_about_image(caught.reason))
            report_error(image_path, reason.c_str());
        else
            report_for_entry(reason.c_str());
    }
    report_for_entry(message_text(caught.message));
}

namespace {

// Data on standard output: the run fails when it cannot be written.
void write_standard_output(const std::string& text)
{
    // A closed standard output is the null device by now: the data would be lost.
    if (standard_output_was_closed() || std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(message_id::file_write);
}

}  // namespace

int run_patch(const char* image_path, const std::vector<patch_entry>& entries, const patch_options& options)
{
    try {
        patch_plan patch = plan_patch(image_path, entries, options.dry_run);
        const std::string map = options.map_path.empty() ? std::string() : patch_map(patch);
        const std::string cue = options.cue_path.empty() ? std::string() : planned_cue_sheet(patch, options.cue_path);
        if (options.dry_run) {
            write_standard_output(dry_run_report(patch, entries));
            if (!map.empty() && !write_whole_file(options.map_path, map)) {
                report_error(options.map_path.c_str(), message_text(message_id::file_write));
                return 1;
            }
            return 0;
        }
        if (options.verify) {
            // Taken before anything is written.
            const verify_baseline before = read_verify_baseline(patch);
            write_patch_checked(patch, entries,
                                [&](const held_file& image) { verify_new_image(patch, entries, before, image); });
        } else {
            write_patch(patch, entries);
        }
        // Right after the image, each replaced as it is; the image stays the new one.
        if (!cue.empty() && !write_whole_file(options.cue_path, cue)) fail(message_id::cue_sheet_left_old);
        if (!map.empty() && !write_whole_file(options.map_path, map)) fail(message_id::map_not_written);
        // A lone entry's lines all carry its path, as without options.
        if (entries.size() == 1) set_reported_entry(&entries.front());
        print_summary(static_cast<std::int32_t>(patch.delta), !options.cue_path.empty());
    } catch (const failure& caught) {
        report_failure(image_path, caught);
        set_reported_entry(nullptr);
        return 1;
    }
    return 0;
}
