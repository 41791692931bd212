#include <gtest/gtest.h>

#include <string>

#include "cli/patch.h"

namespace {

struct Case {
    const char* name;
    std::string text;
    std::size_t bad_line;
    std::vector<std::vector<std::string>> entries;  // path, new data, where
};

TEST(PatchList, LinesAndTheirNumbers)
{
    const Case cases[] = {
        {"plain",
         "/A.BIN\ta.bin\n/D/B.BIN\t/abs/b.bin\n",
         0,
         {{"/A.BIN", "lists/a.bin", "lists/p.txt:1"}, {"/D/B.BIN", "/abs/b.bin", "lists/p.txt:2"}}},
        {"bom, crlf, comments, empty lines, no last line end",
         "\xEF\xBB\xBF# patch\r\n\r\n/A.BIN\tnew dir/a.bin\r\n#x\t y\n/B\tb",
         0,
         {{"/A.BIN", "lists/new dir/a.bin", "lists/p.txt:3"}, {"/B", "lists/b", "lists/p.txt:5"}}},
        {"a Windows drive is absolute", "A\tC:\\x\\a.bin\n", 0, {{"A", "C:\\x\\a.bin", "lists/p.txt:1"}}},
        {"no tab", "# c\n/A.BIN a.bin\n", 2, {}},
        {"two tabs", "/A\ta\tb\n", 1, {}},
        {"no path", "\ta.bin\n", 1, {}},
        {"no new data", "/A\t\r\n", 1, {}},
        {"a bad line after good ones", "/A\ta\n/B\tb\nc\n", 3, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const patch_list list = parse_patch_list(c.text, "lists/p.txt");
        EXPECT_EQ(list.bad_line, c.bad_line);
        if (c.bad_line != 0) continue;
        ASSERT_EQ(list.entries.size(), c.entries.size());
        for (std::size_t k = 0; k < c.entries.size(); ++k) {
            EXPECT_EQ(list.entries[k].path, c.entries[k][0]);
            EXPECT_EQ(list.entries[k].new_data, c.entries[k][1]);
            EXPECT_EQ(list.entries[k].where, c.entries[k][2]);
        }
    }
    // A list in the working folder takes its new data from there.
    EXPECT_EQ(parse_patch_list("/A\ta\n", "p.txt").entries.at(0).new_data, "a");
}

}  // namespace
