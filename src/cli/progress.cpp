// Where the progress lines of a run go.
#include <cstdio>

#include "cli/cli.h"

namespace {

void to_standard_output(const char* line)
{
    std::puts(line);
}

progress_sink sink = to_standard_output;

}  // namespace

void set_progress_sink(progress_sink to)
{
    sink = to;
}

void report_progress(const char* line)
{
    sink(line);
}

void flush_progress()
{
    std::fflush(stdout);
    std::fflush(stderr);
}
