// Cue sheets after a patch: the image's INDEX times move with its sectors,
// every other byte stays, and sheets that cannot be followed are refused.
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "media/media.h"
#include "support/failure_of.h"

namespace {

// Sectors from `from` on move by `delta`, as after a file that grows or
// shrinks there.
struct shift {
    std::uint64_t from;
    std::int64_t delta;
};

frame_map shifted(shift s)
{
    return [s](std::uint64_t frame) {
        return frame >= s.from ? static_cast<std::uint64_t>(static_cast<std::int64_t>(frame) + s.delta) : frame;
    };
}

constexpr shift ALL_BY_TWO_SECONDS = {0, 150};

struct CueCase {
    const char* what;
    const char* sheet;
    const char* image;
    shift moved;
    cue_names names;
    const char* expected;  // the new sheet, or the failure's text
    bool fails;
};

constexpr const char* MIXED_MODE = R"(REM GENRE "Game"
FILE "game.bin" BINARY
  TRACK 01 MODE1/2352
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    PREGAP 00:02:00
    INDEX 00 10:00:00
    INDEX 01 10:02:00
    POSTGAP 00:02:00
  TRACK 03 AUDIO
    INDEX 01 75:30:74
)";

const CueCase cue_cases[] = {
    {"tracks after the moved sectors shift; the data track, PREGAP and POSTGAP stay",
     MIXED_MODE,
     "game.bin",
     {1000, 150},
     cue_names::posix,
     R"(REM GENRE "Game"
FILE "game.bin" BINARY
  TRACK 01 MODE1/2352
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    PREGAP 00:02:00
    INDEX 00 10:02:00
    INDEX 01 10:04:00
    POSTGAP 00:02:00
  TRACK 03 AUDIO
    INDEX 01 75:32:74
)",
     false},
    {"a shrink carries across seconds and minutes",
     MIXED_MODE,
     "/cds/game.bin",
     {1000, -1},
     cue_names::posix,
     R"(REM GENRE "Game"
FILE "game.bin" BINARY
  TRACK 01 MODE1/2352
    INDEX 01 00:00:00
  TRACK 02 AUDIO
    PREGAP 00:02:00
    INDEX 00 09:59:74
    INDEX 01 10:01:74
    POSTGAP 00:02:00
  TRACK 03 AUDIO
    INDEX 01 75:30:73
)",
     false},
    {"a sheet no time of which moves stays as it was",
     MIXED_MODE,
     "game.bin",
     {1u << 30, 150},
     cue_names::posix,
     MIXED_MODE,
     false},
    // Times count from the FILE named last, even under a TRACK of another.
    {"other files' times stay",
     "FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
     "    INDEX 00 20:00:00\nFILE \"track02.wav\" WAVE\n    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n"
     "    INDEX 01 03:00:00\nFILE \"game.bin\" BINARY\n  TRACK 04 MODE1/2352\n    INDEX 01 30:00:00\n",
     "game.bin",
     {1, 150},
     cue_names::posix,
     "FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n  TRACK 02 AUDIO\n"
     "    INDEX 00 20:02:00\nFILE \"track02.wav\" WAVE\n    INDEX 01 00:00:00\n  TRACK 03 AUDIO\n"
     "    INDEX 01 03:00:00\nFILE \"game.bin\" BINARY\n  TRACK 04 MODE1/2352\n    INDEX 01 30:02:00\n",
     false},
    {"a BOM, CRLF line ends and trailing blanks are kept",
     "\xEF\xBB\xBF"
     "FILE \"game.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\t\r\n\r\n  TRACK 02 AUDIO\r\n"
     "    INDEX 01 04:00:00  \r\n",
     "game.bin",
     {1, 150},
     cue_names::posix,
     "\xEF\xBB\xBF"
     "FILE \"game.bin\" BINARY\r\n  TRACK 01 MODE1/2352\r\n    INDEX 01 00:00:00\t\r\n\r\n  TRACK 02 AUDIO\r\n"
     "    INDEX 01 04:02:00  \r\n",
     false},
    {"lone CR line ends", "FILE game.bin BINARY\r TRACK 01 MODE1/2352\r INDEX 01 00:10:00\r", "game.bin",
     ALL_BY_TWO_SECONDS, cue_names::posix, "FILE game.bin BINARY\r TRACK 01 MODE1/2352\r INDEX 01 00:12:00\r", false},
    {"a quoted name with blanks", "FILE \"my game.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
     "/cds/my game.bin", ALL_BY_TWO_SECONDS, cue_names::posix,
     "FILE \"my game.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\n", false},
    {"an unquoted name with blanks, lower-case keywords",
     "file my game.bin binary\ntrack 01 mode1/2352\nindex 01 00:00:00\n", "my game.bin", ALL_BY_TWO_SECONDS,
     cue_names::posix, "file my game.bin binary\ntrack 01 mode1/2352\nindex 01 00:02:00\n", false},
    {"an unquoted name without a type", "FILE game.bin\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", "game.bin",
     ALL_BY_TWO_SECONDS, cue_names::posix, "FILE game.bin\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\n", false},
    {"names with folders match by their last component",
     "FILE \"discs\\game.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n"
     "FILE \"../elsewhere/game.bin\" BINARY\nTRACK 02 MODE1/2352\nINDEX 01 01:00:00\n",
     "../x/game.bin", ALL_BY_TWO_SECONDS, cue_names::posix,
     "FILE \"discs\\game.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\n"
     "FILE \"../elsewhere/game.bin\" BINARY\nTRACK 02 MODE1/2352\nINDEX 01 01:02:00\n",
     false},
    {"a POSIX name holding a backslash", "FILE \"a\\b.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
     "/cds/a\\b.bin", ALL_BY_TWO_SECONDS, cue_names::posix,
     "FILE \"a\\b.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\n", false},
    {"Windows names match in any ASCII case, after either separator",
     "FILE \"GAME.BIN\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", "C:\\cds/Game.bin", ALL_BY_TWO_SECONDS,
     cue_names::windows, "FILE \"GAME.BIN\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\n", false},
    {"a time written short is kept until it changes",
     "FILE game.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 0:0:0\nTRACK 02 AUDIO\nINDEX 01 5:1:2\n",
     "game.bin",
     {1, 150},
     cue_names::posix,
     "FILE game.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 0:0:0\nTRACK 02 AUDIO\nINDEX 01 05:03:02\n",
     false},
    {"a REM line is free text, stray quotes and all",
     "REM COMMENT \"ripped by\nFILE game.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", "game.bin",
     ALL_BY_TWO_SECONDS, cue_names::posix,
     "REM COMMENT \"ripped by\nFILE game.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:02:00\n", false},

    {"another file alone", "FILE \"other.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", "game.bin",
     ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet does not name the CD image", true},
    {"a name whose folder is the image's name", "FILE \"game.bin/x.bin\" BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00:00\n",
     "game.bin", ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet does not name the CD image", true},
    {"POSIX names match in exact case", "FILE \"GAME.BIN\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
     "game.bin", ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet does not name the CD image", true},
    {"POSIX paths end folders at a slash alone", "FILE \"game.bin\" BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
     "cds\\game.bin", ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet does not name the CD image", true},
    {"an empty sheet", "", "game.bin", ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet does not name the CD image",
     true},
    {"a FILE without a name", "FILE\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n", "game.bin", ALL_BY_TWO_SECONDS,
     cue_names::posix, "Cue sheet not understood", true},
    {"a FILE with an empty name", "FILE \"\" BINARY\n", "game.bin", ALL_BY_TWO_SECONDS, cue_names::posix,
     "Cue sheet not understood", true},
    {"an unbalanced quote in a FILE line", "FILE \"game.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
     "game.bin", ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet not understood", true},
    {"an unbalanced quote elsewhere", "TITLE \"Game\nFILE game.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\n",
     "game.bin", ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet not understood", true},
    {"an INDEX before any FILE", "INDEX 01 00:00:00\nFILE game.bin BINARY\nTRACK 01 MODE1/2352\n", "game.bin",
     ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet not understood", true},
    {"an INDEX before any TRACK", "FILE game.bin BINARY\nINDEX 01 00:00:00\nTRACK 01 MODE1/2352\n", "game.bin",
     ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet not understood", true},
    {"a TRACK before any FILE", "TRACK 01 MODE1/2352\nFILE game.bin BINARY\nINDEX 01 00:00:00\n", "game.bin",
     ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet not understood", true},
    // Checked in other files' blocks too, before the name is looked at.
    {"a bad time in another file's block", "FILE other.bin BINARY\nTRACK 01 AUDIO\nINDEX 01 00:00\n", "game.bin",
     ALL_BY_TWO_SECONDS, cue_names::posix, "Cue sheet not understood", true},
    {"a time past 99:59:74",
     "FILE game.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 99:59:00\n",
     "game.bin",
     {0, 75},
     cue_names::posix,
     "CD image greater as 100 minutes",
     true},
};

TEST(CueSheet, IndexTimesOfTheImageFollowItsSectors)
{
    for (const CueCase& c : cue_cases) {
        SCOPED_TRACE(c.what);
        std::string rewritten;
        const std::string failed =
            failure_of([&] { rewritten = rewrite_cue_sheet(c.sheet, c.image, shifted(c.moved), c.names); });
        if (c.fails) {
            EXPECT_EQ(failed, c.expected);
        } else {
            EXPECT_EQ(failed, "");
            EXPECT_EQ(rewritten, c.expected);
        }
    }
}

constexpr const char* BAD_INDEX_LINES[] = {
    "INDEX 01 00:60:00",     "INDEX 01 00:00:75",  "INDEX 01 00:00",   "INDEX 01 000:00:00",
    "INDEX 01 aa:bb:cc",     "INDEX 01 00::00",    "INDEX 01 00:00:",  "INDEX 01",
    "INDEX 01 00:00:00 x",   "INDEX 001 00:00:00", "INDEX x 00:00:00", "INDEX 01 -1:00:00",
    "INDEX 01 \"00:00:00\"",
};

TEST(CueSheet, IndexWithoutAValidTimeIsRefused)
{
    for (const char* line : BAD_INDEX_LINES) {
        SCOPED_TRACE(line);
        const std::string sheet = std::string("FILE game.bin BINARY\nTRACK 01 MODE1/2352\n") + line + "\n";
        EXPECT_EQ(
            failure_of([&] { rewrite_cue_sheet(sheet, "game.bin", shifted(ALL_BY_TWO_SECONDS), cue_names::posix); }),
            "Cue sheet not understood");
    }
}

// The mapping is asked about the image's own times alone, each in frames.
TEST(CueSheet, MappingSeesTheImagesFramesOnly)
{
    std::vector<std::uint64_t> asked;
    const frame_map recording = [&](std::uint64_t frame) {
        asked.push_back(frame);
        return frame;
    };
    const std::string sheet =
        "FILE game.bin BINARY\nTRACK 01 MODE1/2352\nINDEX 01 00:00:00\nTRACK 02 AUDIO\n"
        "INDEX 00 01:02:03\nFILE other.bin BINARY\nTRACK 03 AUDIO\nINDEX 01 00:30:00\n";
    EXPECT_EQ(rewrite_cue_sheet(sheet, "game.bin", recording, cue_names::posix), sheet);
    EXPECT_EQ(asked, (std::vector<std::uint64_t>{0, (1 * 60 + 2) * 75 + 3}));
}

}  // namespace
