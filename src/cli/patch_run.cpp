// korvane-patch's run of entries: planned, written, told.
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "cli/patch.h"

void patch_events::say(const char* text) const
{
    std::string about;
    const patch_entry* reported = current_ < entries_.size() ? &entries_[current_] : nullptr;
    if (reported && !reported->where.empty()) about = reported->where + ": ";
    if (reported) about += reported->path;
    if (about.size() > 2 && about.compare(about.size() - 2, 2, ": ") == 0) about.resize(about.size() - 2);
    report_error(about.empty() ? nullptr : about.c_str(), text);
}

void patch_events::say_progress(const char* line) const
{
    if (line[0] == '-' && line[1] == ' ') line += 2;
    say(line);
}

void patch_events::found(const verify_finding& finding)
{
    std::string where = finding.path;
    if (finding.what == finding_id::sector_not_valid) where = "sector " + std::to_string(finding.lba);
    report_error(where.empty() ? nullptr : where.c_str(), finding_text(finding.what));
}

void patch_events::flush()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

void patch_events::tell_failure(const char* image_path, const failure& caught) const
{
    const std::string reason = reason_text(caught);
    if (!reason.empty()) {
        if (reason_is_about_image(caught.reason))
            report_error(image_path, reason.c_str());
        else
            say(reason.c_str());
    }
    say(message_text(caught.message));
}

namespace {

// Data on standard output: the run fails when it cannot be written.
void write_standard_output(const std::string& text)
{
    // A closed standard output is the null device by now: the data would be lost.
    if (standard_output_closed() || std::fwrite(text.data(), 1, text.size(), stdout) != text.size() ||
        std::fflush(stdout) != 0 || std::ferror(stdout))
        fail(message_id::file_write);
}

}  // namespace

int run_patch(const char* image_path, const std::vector<patch_entry>& entries, const patch_options& options,
              patch_events& events)
{
    planned_patch patch = plan_patch_run(image_path, entries, options.dry_run, events);
    const std::string map = options.map_path.empty() ? std::string() : patch_map(map_of(patch));
    const std::string cue = options.cue_path.empty() ? std::string() : cue_sheet_after(patch, options.cue_path);
    if (options.dry_run) {
        write_standard_output(dry_run_report(dry_run_of(patch), entries));
        if (!map.empty() && !write_whole_file(options.map_path, map)) {
            report_error(options.map_path.c_str(), message_text(message_id::file_write));
            return 1;
        }
        return 0;
    }
    const std::int64_t delta = write_planned_patch(patch, options.verify);
    // Right after the image, each replaced as it is; the image stays the new one.
    if (!cue.empty() && !write_whole_file(options.cue_path, cue)) fail(message_id::cue_sheet_left_old);
    if (!map.empty() && !write_whole_file(options.map_path, map)) fail(message_id::map_not_written);
    // A lone entry's lines all carry its path, as without options.
    if (entries.size() == 1) events.about(0);
    print_summary(static_cast<std::int32_t>(delta), !options.cue_path.empty(),
                  [&](const char* line) { events.say_progress(line); });
    return 0;
}
