// korvane's run: one file replaced, each step told, then the summary.
#include <cstdio>
#include <string>

#include "cli/cli.h"

void print_on_standard_output(const char* line)
{
    std::puts(line);
}

void korvane_events::step(progress_step step)
{
    print_on_standard_output((std::string("- ") + step_text(step)).c_str());
}

void korvane_events::flush()
{
    std::fflush(stdout);
    std::fflush(stderr);
}

void replace_file(const char* image_path, const char* path_argument, const char* new_data_path)
{
    korvane_events events;
    replace_file(image_path, path_argument, new_data_path, events, print_on_standard_output);
}

void replace_file(const char* image_path, const char* path_argument, const char* new_data_path, job_events& events,
                  const progress_line& line)
{
    print_summary(replace_one_file(image_path, path_argument, new_data_path, events), false, line);
}
