#pragma once
// The front ends' own parts: banner, usage, the words of every line.
#include <cstdint>
#include <functional>
#include <string>

#include "job/run.h"

constexpr const char* VERSION_STRING = "20130315";

// False when it could not be written: the run then changes nothing.
bool print_banner();
void print_usage();
#ifdef _WIN32
// Runs an entry point on wmain's UTF-16 arguments turned into UTF-8, so
// names in any language reach the files.
int run_on_utf8_arguments(int argc, wchar_t** argv, int (*entry)(int, char**));
#endif

// The line printed for a failure.
const char* message_text(message_id message);
// What the refusal found, without its "- " ("" when it says nothing more).
std::string reason_text(const failure& caught);
// Whether korvane-patch tells it about the image (else about the entry).
bool reason_is_about_image(reason_id reason);
// The words of a step, and of what the verify pass found (without korvane's "- ").
const char* step_text(progress_step step);
const char* finding_text(finding_id what);

// A progress line, "- " first; korvane puts it on standard output, another
// front end may send it elsewhere. A line that cannot be written never
// stops the run.
using progress_line = std::function<void(const char* line)>;
void print_on_standard_output(const char* line);

// korvane's ears: each step a "- " line on standard output.
class korvane_events : public job_events {
public:
    void step(progress_step step) override;
    void flush() override;
};

// One file replaced, then the summary; events: where its steps are told
// (korvane's by default), line: where the summary goes.
void replace_file(const char* image_path, const char* path_argument, const char* new_data_path);
void replace_file(const char* image_path, const char* path_argument, const char* new_data_path, job_events& events,
                  const progress_line& line);

// cue_sheet_kept: the companion brought the cue sheet up to date itself.
void print_summary(std::int32_t delta, bool cue_sheet_kept = false,
                   const progress_line& line = print_on_standard_output);
