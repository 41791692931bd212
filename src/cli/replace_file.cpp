// korvane's run: one file replaced, then the summary.
#include "cli/cli.h"

void replace_file(const char* image_path, const char* path_argument, const char* new_data_path)
{
    replace_plan plan = make_plan(image_path, path_argument, new_data_path);
    write_replacement(plan);
    print_summary(plan.delta);
}
