// The path argument gets a leading '/' and forward slashes, nothing more:
// case, doubled separators, dots and version suffixes are the lookup's.
#include <gtest/gtest.h>

#include "job/job.h"

namespace {

struct PathCase {
    const char* argument;
    const char* normalised;
};

constexpr PathCase path_cases[] = {
    {R"(Data\Bin/demo.bin)", "/Data/Bin/demo.bin"},
    {"/MOVIE/END/1.MOV", "/MOVIE/END/1.MOV"},
    {R"(\MOVIE\END\1.MOV)", "/MOVIE/END/1.MOV"},
    {R"(\)", "/"},
    {"/", "/"},
    {"", "/"},
    {"FILE.TXT", "/FILE.TXT"},
    {"file.txt;1", "/file.txt;1"},
    {R"(a//b\\c)", "/a//b//c"},
    {"./x/../y", "/./x/../y"},
    {"//x", "//x"},
    {R"(\/x)", "//x"},
    {"dir/", "/dir/"},
};

TEST(NormalisePath, LeadingSlashAndBackslashes)
{
    for (const PathCase& c : path_cases) {
        SCOPED_TRACE(c.argument);
        EXPECT_EQ(normalise_path(c.argument), c.normalised);
    }
}

TEST(NormalisePath, ArgumentIsLeftAsItWas)
{
    char argument[] = "A\\B";
    EXPECT_EQ(normalise_path(argument), "/A/B");
    EXPECT_STREQ(argument, "A\\B");
}

}  // namespace
