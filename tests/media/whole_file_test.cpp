// Small files written whole in another's place: the new bytes or the old
// file under the name, never a part of the new one, and nothing left beside.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string>
#include <utility>

#include "media/media.h"
#include "support/failure_of.h"
#include "support/scratch_dir.h"

#ifndef _WIN32
#include <unistd.h>
#endif

namespace {

using WholeFile = in_scratch_dir;
using std::filesystem::perms;

byte_buffer text_bytes(const std::string& text)
{
    return byte_buffer(text.begin(), text.end());
}

// The names in folder, so a file left under a hidden name shows.
std::set<std::string> names_in(const std::string& folder)
{
    std::set<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder))
        names.insert(entry.path().filename().string());
    return names;
}

TEST_F(WholeFile, WritesANewFile)
{
    const byte_buffer bytes = text_bytes("FILE \"game.bin\" BINARY\n");
    EXPECT_TRUE(replace_whole_file("game.cue", bytes, true));
    EXPECT_EQ(file_bytes("game.cue"), bytes);
    EXPECT_EQ(names_in("."), (std::set<std::string>{"game.cue"}));
    // Empty is a whole file too.
    EXPECT_TRUE(replace_whole_file("empty.csv", {}, false));
    EXPECT_TRUE(exists("empty.csv"));
    EXPECT_TRUE(file_bytes("empty.csv").empty());
}

TEST_F(WholeFile, ReplaceKeepsTheModeWhenAsked)
{
    // Windows keeps no mode bits; the read-only attribute stands for them.
#ifdef _WIN32
    const perms kept = perms::owner_read | perms::group_read | perms::others_read;
    const perms fresh = perms::all & ~perms::owner_exec & ~perms::group_exec & ~perms::others_exec;
#else
    const perms kept = perms::owner_read | perms::owner_write | perms::group_read;
    const mode_t mask = ::umask(0);
    ::umask(mask);
    const perms fresh = static_cast<perms>(0666 & ~mask);
#endif
    ASSERT_NE(kept, fresh);
    for (const bool keep_mode : {true, false}) {
        SCOPED_TRACE(keep_mode ? "mode kept" : "mode not kept");
        std::filesystem::create_directory("folder");
        put_file("folder/game.cue", text_bytes("old sheet, longer than the new one\n"));
        std::filesystem::permissions("folder/game.cue", kept);
        const byte_buffer bytes = text_bytes("new sheet\n");
        EXPECT_TRUE(replace_whole_file("folder/game.cue", bytes, keep_mode));
        EXPECT_EQ(file_bytes("folder/game.cue"), bytes);
        EXPECT_EQ(std::filesystem::status("folder/game.cue").permissions(), keep_mode ? kept : fresh);
        EXPECT_EQ(names_in("folder"), (std::set<std::string>{"game.cue"}));
        std::filesystem::permissions("folder/game.cue", perms::owner_all);
        std::filesystem::remove_all("folder");
    }
}

TEST_F(WholeFile, FailuresLeaveNothingBehind)
{
    const byte_buffer bytes = text_bytes("path,type\n");
    // No folder to write into.
    EXPECT_FALSE(replace_whole_file("missing/map.csv", bytes, true));
    EXPECT_FALSE(replace_whole_file("missing/map.csv", bytes, false));
    EXPECT_TRUE(names_in(".").empty());
    // A folder under the name: the new file is written, then cannot take it.
    std::filesystem::create_directories("map.csv/inside");
    EXPECT_FALSE(replace_whole_file("map.csv", bytes, false));
    EXPECT_EQ(names_in("."), (std::set<std::string>{"map.csv"}));
    EXPECT_EQ(names_in("map.csv"), (std::set<std::string>{"inside"}));
}

#if defined(__linux__)
// A tmpfs of its own, mounted for one test and unmounted after it.
struct small_tmpfs {
    std::string path;
    bool mounted = false;
    small_tmpfs(std::string where, const char* size) : path(std::move(where))
    {
        std::filesystem::create_directory(path);
        const std::string command = "mount -t tmpfs -o size=" + std::string(size) + " tmpfs '" + path + "' 2>/dev/null";
        mounted = std::system(command.c_str()) == 0;
    }
    ~small_tmpfs()
    {
        if (mounted && std::system(("umount '" + path + "'").c_str()) != 0)
            (void)std::system(("umount -l '" + path + "'").c_str());
    }
};

TEST_F(WholeFile, FullDiskKeepsTheOldFile)
{
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
    const small_tmpfs disk(scratch + "/disk", "256k");
    if (!disk.mounted) GTEST_SKIP() << "cannot mount a tmpfs here";
    const std::string sheet = disk.path + "/game.cue";
    const byte_buffer old = text_bytes("FILE \"game.bin\" BINARY\n  TRACK 01 MODE1/2352\n    INDEX 01 00:00:00\n");
    put_file(sheet, old);
    ASSERT_EQ(file_bytes(sheet), old);
    // Everything else the file system has, taken.
    {
        const held_file filler = open_file(disk.path + "/filler", open_as::create_exclusive);
        const byte_buffer block(4096, 0xAA);
        std::uint64_t at = 0;
        while (failure_of([&] { write_at(filler, at, block); }).empty())
            at += block.size();
        ASSERT_GT(at, 0u);
    }
    const byte_buffer bigger(64 * 1024, 'x');
    EXPECT_FALSE(replace_whole_file(sheet, bigger, true));
    EXPECT_EQ(file_bytes(sheet), old);
    EXPECT_EQ(names_in(disk.path), (std::set<std::string>{"game.cue", "filler"}));
    // With the room back, the same call goes through.
    std::filesystem::remove(disk.path + "/filler");
    EXPECT_TRUE(replace_whole_file(sheet, bigger, true));
    EXPECT_EQ(file_bytes(sheet), bigger);
    EXPECT_EQ(names_in(disk.path), (std::set<std::string>{"game.cue"}));
}
#endif

}  // namespace
