// The closing lines: "sector" only for one sector either way, "as" and no
// cue-sheet hint only when the sector count stayed.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "cli/cli.h"

namespace {

// Stdout is flushed before the capture so that earlier buffered text stays out of the result, and
// again after the print so that the lines reach the capture before it is read.
std::string summary_of(std::int32_t delta)
{
    std::fflush(stdout);
    ::testing::internal::CaptureStdout();
    print_summary(delta);
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

// Must stay defined above summary_cases: the table appends it at start-up, and the initialisers of
// one source file run in order of definition.
const std::string hint = "- maybe you need to hand update the cuesheet file (if exist and needed)\n";

struct SummaryCase {
    std::int32_t delta;
    std::string text;
};

// The sign of delta picks "more" or "fewer" and the text shows its magnitude: -3 gives "3 fewer
// sectors".
const SummaryCase summary_cases[] = {
    {0, "- the new image has the same sectors as the original image\n"},
    {1, "- the new image has 1 more sector than the original image\n" + hint},
    {-1, "- the new image has 1 fewer sector than the original image\n" + hint},
    {2, "- the new image has 2 more sectors than the original image\n" + hint},
    {-3, "- the new image has 3 fewer sectors than the original image\n" + hint},
    {10002, "- the new image has 10002 more sectors than the original image\n" + hint},
    {-449849, "- the new image has 449849 fewer sectors than the original image\n" + hint},
};

TEST(Summary, LinesForEachDelta)
{
    for (const SummaryCase& c : summary_cases) {
        SCOPED_TRACE(c.delta);
        EXPECT_EQ(summary_of(c.delta), c.text);
    }
}

}  // namespace
