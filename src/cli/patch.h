#pragma once
// The companion command's own parts: its error lines, the listing's and the
// dry run's words, the patch list and the run.
#include <string>
#include <vector>

#include "cli/cli.h"
#include "job/run.h"

// "korvane-patch: [PATH: ]text" on standard error. A line that cannot be
// written is let go: it never stops the job.
void report_error(const char* path, const char* text);

enum class listing_format { text, csv };
// The listing's lines, the header first.
std::string format_listing(const std::vector<listing_row>& entries, listing_format format);
// One field as RFC 4180 has it: quoted when it holds a comma, a quote or a
// line end, each quote doubled.
std::string csv_field(const std::string& text);
// Rows as CSV, every field quoted where it must be.
std::string csv_rows(const std::vector<std::vector<std::string>>& rows);

// --list: the image opened for reading only (no lock, so it stops no run),
// the listing on standard output. Returns the exit status, or fails for
// main to tell about the image.
int list_image(const char* image_path, listing_format format);

// A patch list's entries, or the number of the first line that is not one
// (counted from 1, comments and empty lines included).
struct patch_list {
    std::vector<patch_entry> entries;
    std::size_t bad_line = 0;
};
// text: the list's bytes (UTF-8, with or without a byte-order mark, LF or
// CRLF line ends, # comments); a relative NEWFILE is taken from the folder
// of list_path.
patch_list parse_patch_list(const std::string& text, const std::string& list_path);

struct patch_options {
    bool dry_run = false;
    bool verify = false;
    std::string map_path;  // empty: no map
    std::string cue_path;  // empty: the cue sheet is left alone
};

// korvane-patch's ears: each step a line on standard error about the entry
// it is about, as is a failure after it.
class patch_events : public job_events {
public:
    explicit patch_events(const std::vector<patch_entry>& entries) : entries_(entries) {}
    const std::vector<patch_entry>& entries() const { return entries_; }
    void about(std::size_t entry) override { current_ = entry; }
    void step(progress_step step) override { say(step_text(step)); }
    void found(const verify_finding& finding) override;
    void flush() override;
    // "korvane-patch: [LIST:LINE: ][PATH: ]text" on standard error, for the
    // entry told last; let go when it cannot be written.
    void say(const char* text) const;
    // A progress line of korvane's, its "- " dropped.
    void say_progress(const char* line) const;
    // A failure as korvane-patch tells it: what it found (about the image or
    // the entry), then the refusal line about the entry.
    void tell_failure(const char* image_path, const failure& caught) const;

private:
    const std::vector<patch_entry>& entries_;
    std::size_t current_ = WHOLE_RUN;
};

// The dry run's lines (tab separated, with a header) and the map's CSV.
std::string dry_run_report(const dry_run_figures& figures, const std::vector<patch_entry>& entries);
std::string patch_map(const std::vector<map_row>& map);

// The whole companion run of entries, its steps told to events; returns
// the exit status, or fails for main to tell.
int run_patch(const char* image_path, const std::vector<patch_entry>& entries, const patch_options& options,
              patch_events& events);
