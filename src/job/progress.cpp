// Where the progress lines of a run go.
#include <cstdio>

#include "job/job.h"

namespace {

void to_standard_output(const char* line)
{
    std::puts(line);
}

progress_sink sink = to_standard_output;
finding_sink findings = nullptr;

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

void set_finding_sink(finding_sink to)
{
    findings = to;
}

void report_finding(const char* path, const char* text)
{
    if (findings) findings(path, text);
}
