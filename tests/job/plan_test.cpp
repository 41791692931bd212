// The replacement plan: its figures, and every refusal before anything is
// written, which leaves the image as it was and creates no temporary image.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>

#include "fixtures/iso_builder.h"
#include "job/job.h"
#include "media/media.h"
#include "support/failure_of.h"
#include "support/scratch_dir.h"

namespace {

using Plan = in_scratch_dir;

constexpr std::uint32_t FILE_LBA = 30;
constexpr std::uint32_t FILE_SIZE = 5000;  // three sectors, 30..32

// 40 sectors: path tables at 18 (L) and 19 (M), root at 20, DIR at 21,
// FILE.BIN at 30, DIR/LAST.BIN at 38 up to the image's end.
iso_bytes plan_image()
{
    iso_bytes image = new_image(40);
    set_root(image, 20, SECTOR);
    set_path_tables(image, 10, 18, 0, 19, 0);
    put_table(image, 18, path_record(std::string(1, '\0'), 20, false));
    put_table(image, 19, path_record(std::string(1, '\0'), 20, true));
    put_records(image, 20,
                {own_rec(20), parent_rec(20), dir_rec("DIR", 21), file_rec("FILE.BIN;1", FILE_LBA, FILE_SIZE)});
    put_records(image, 21, {own_rec(21), parent_rec(20), file_rec("LAST.BIN;1", 38, 4096)});
    return image;
}

// FILE.BIN's record: after own (34), parent (34) and DIR (36).
constexpr std::uint32_t FILE_RECORD_OFFSET = 104;

void new_data(const char* name, std::uint64_t size)
{
    put_file(name, {});
    if (size > 0) std::filesystem::resize_file(name, size);
}

struct FigureCase {
    std::uint64_t new_size;
    std::uint64_t new_sectors;
    std::int32_t delta;
};

constexpr FigureCase figure_cases[] = {
    {0, 0, -3}, {1, 1, -2}, {2048, 1, -2}, {2049, 2, -1}, {FILE_SIZE, 3, 0}, {6144, 3, 0}, {6145, 4, 1},
};

TEST_F(Plan, FiguresOfTheReplacement)
{
    for (sector_layout kind : {sector_layout::user_data_2048, sector_layout::raw_mode1_2352}) {
        const std::uint64_t sector = kind == sector_layout::raw_mode1_2352 ? RAW_SECTOR : SECTOR;
        const std::uint64_t data_offset = kind == sector_layout::raw_mode1_2352 ? RAW_DATA : 0;
        iso_bytes stored = in_layout(plan_image(), kind);
        stored.resize(stored.size() + 100, 0xEE);  // a partial sector at the end is not counted
        put_file("image.bin", stored);
        for (const FigureCase& c : figure_cases) {
            SCOPED_TRACE("kind " + layout_name(kind) + " new size " + std::to_string(c.new_size));
            new_data("new.dat", c.new_size);
            const replace_plan plan = make_plan("image.bin", "file.bin", "new.dat");
            EXPECT_EQ(plan.layout, kind);
            EXPECT_EQ(plan.image_path, "image.bin");
            EXPECT_EQ(plan.file_path, "/file.bin");
            EXPECT_EQ(plan.new_data_path, "new.dat");
            EXPECT_EQ(plan.volume_sectors, 40u);
            EXPECT_EQ(plan.root_lba, 20u);
            EXPECT_EQ(plan.root_size, SECTOR);
            EXPECT_EQ(plan.image_bytes, 40 * sector + 100);
            EXPECT_EQ(plan.image_sectors, 40u);
            EXPECT_EQ(plan.record_pos, (user_position{20, FILE_RECORD_OFFSET}));
            EXPECT_EQ(plan.record_lba, 20u);
            EXPECT_EQ(plan.record_offset, data_offset + FILE_RECORD_OFFSET);
            EXPECT_EQ(plan.file_lba, FILE_LBA);
            EXPECT_EQ(plan.old_size, FILE_SIZE);
            EXPECT_EQ(plan.old_sectors, 3u);
            EXPECT_EQ(plan.new_size, c.new_size);
            EXPECT_EQ(plan.new_sectors, c.new_sectors);
            EXPECT_EQ(plan.delta, c.delta);
            EXPECT_EQ(plan.new_volume_sectors, static_cast<std::uint32_t>(40 + c.delta));
            EXPECT_EQ(plan.target_path, c.delta == 0 ? "image.bin" : TEMP_IMAGE_NAME);
        }
    }
}

struct Setup {
    std::function<void(iso_bytes&)> edit = [](iso_bytes&) {};
    const char* image_name = "image.iso";
    const char* path = "/FILE.BIN";
    std::uint64_t new_size = FILE_SIZE + SECTOR;  // one sector more
};

// Whether make_plan refuses, and with which line ("" for a plan).
std::string plan_outcome(const Setup& s)
{
    iso_bytes image = plan_image();
    s.edit(image);
    put_file(s.image_name, image);
    new_data("new.dat", s.new_size);
    return failure_of([&] { make_plan(s.image_name, s.path, "new.dat"); });
}

void set_volume(iso_bytes& image, std::uint32_t sectors)
{
    set_both32(user_data(image, 16) + AT_VOLUME_SIZE, sectors);
}

dir_record file_record(std::uint32_t extent, std::uint32_t size, std::uint8_t flags = 0)
{
    return {extent, size, flags, "FILE.BIN;1"};
}

struct RefusalCase {
    const char* name;
    Setup setup;
    const char* message;
};

const RefusalCase refusal_cases[] = {
    {"no ISO 9660 layout", {.edit = [](iso_bytes& i) { i[16 * SECTOR] = 0; }}, "File is not a valid supported image"},
    {"path not in the image", {.path = "/NOPE.BIN"}, "File not found in the CD image"},
    {"empty path", {.path = ""}, "File not found in the CD image"},
    {"directory named", {.path = "DIR"}, "File not found in the CD image"},
    // The 100-minute limit, applied to the descriptor's volume space size.
    {"grown to 449849 sectors", {.edit = [](iso_bytes& i) { set_volume(i, 449848); }}, ""},
    {"grown to 449850 sectors",
     {.edit = [](iso_bytes& i) { set_volume(i, 449849); }},
     "CD image greater as 100 minutes"},
    {"449849 sectors in place", {.edit = [](iso_bytes& i) { set_volume(i, 449849); }, .new_size = FILE_SIZE}, ""},
    {"449850 sectors in place",
     {.edit = [](iso_bytes& i) { set_volume(i, 449850); }, .new_size = FILE_SIZE},
     "CD image greater as 100 minutes"},
    {"shrunk to 0 sectors", {.edit = [](iso_bytes& i) { set_volume(i, 3); }, .new_size = 0}, ""},
    {"shrunk below 0 sectors",
     {.edit = [](iso_bytes& i) { set_volume(i, 2); }, .new_size = 0},
     "CD image greater as 100 minutes"},
    // In 32 bits this length would wrap to a one-sector file.
    {"new data of 4 GiB and one byte", {.new_size = (std::uint64_t{1} << 32) + 1}, "CD image greater as 100 minutes"},
    {"file in several extents",
     {.edit = [](iso_bytes& i) { put_record(i, 20, FILE_RECORD_OFFSET, file_record(FILE_LBA, FILE_SIZE, 0x80)); }},
     "File in several extents not supported"},
    {"file data past the image's end, in place",
     {.edit = [](iso_bytes& i) { put_record(i, 20, FILE_RECORD_OFFSET, file_record(38, 4097)); }, .new_size = 4097},
     "File data past the end of the CD image"},
    {"file data up to the image's end", {.path = "/DIR/LAST.BIN", .new_size = 5000}, ""},
    // A rebuild re-reads these structures at their old LBAs: all must lie
    // before the file's data. In place nothing moves and all is allowed.
    {"empty file at LBA 0",
     {.edit = [](iso_bytes& i) { put_record(i, 20, FILE_RECORD_OFFSET, file_record(0, 0)); }, .new_size = 1},
     "CD image layout not supported for resizing"},
    {"file data at the descriptor",
     {.edit = [](iso_bytes& i) { put_record(i, 20, FILE_RECORD_OFFSET, file_record(16, 2048)); }},
     "CD image layout not supported for resizing"},
    {"file data just before the descriptor, all else before it",
     {.edit =
          [](iso_bytes& i) {
              set_path_tables(i, 0, 0, 0, 0, 0);
              set_root(i, 14, SECTOR);
              put_records(i, 14, {own_rec(14), parent_rec(14), file_record(15, 2048)});
          }},
     "CD image layout not supported for resizing"},
    {"file data at the descriptor, in place",
     {.edit = [](iso_bytes& i) { put_record(i, 20, FILE_RECORD_OFFSET, file_record(16, 2048)); }, .new_size = 1},
     ""},
    {"root directory's last sector at the file",
     {.edit =
          [](iso_bytes& i) {
              set_root(i, 20, SECTOR + 1);
              put_record(i, 20, FILE_RECORD_OFFSET, file_record(21, 2048));
          }},
     "CD image layout not supported for resizing"},
    {"root directory just before the file",
     {.edit =
          [](iso_bytes& i) {
              set_root(i, 20, SECTOR);
              // DIR's sector 21 would be the file's data.
              put_record(i, 20, 68, dir_rec("DIR", 23));
              put_record(i, 20, FILE_RECORD_OFFSET, file_record(21, 2048));
          }},
     ""},
    {"type L path table after the file",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 10, 35, 0, 19, 0); }},
     "CD image layout not supported for resizing"},
    {"optional type L path table after the file",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 10, 18, 35, 19, 0); }},
     "CD image layout not supported for resizing"},
    {"type M path table after the file",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 10, 18, 0, 35, 0); }},
     "CD image layout not supported for resizing"},
    {"optional type M path table after the file",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 10, 18, 0, 19, 35); }},
     "CD image layout not supported for resizing"},
    {"path table ending just before the file",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 2048, 18, 0, 29, 0); }},
     ""},
    {"path table reaching into the file",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 2049, 18, 0, 29, 0); }},
     "CD image layout not supported for resizing"},
    {"path table on the terminator",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 10, 17, 0, 19, 0); }},
     "CD image layout not supported for resizing"},
    {"path table running into the primary descriptor",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 2049, 18, 0, 15, 0); }},
     "CD image layout not supported for resizing"},
    {"path table just before the primary descriptor",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 2048, 18, 0, 15, 0); }},
     ""},
    {"root directory running into the primary descriptor",
     {.edit =
          [](iso_bytes& i) {
              set_root(i, 15, SECTOR + 1);
              put_records(i, 15, {own_rec(15), parent_rec(15), file_record(FILE_LBA, FILE_SIZE)});
          }},
     "CD image layout not supported for resizing"},
    {"path table after the file, in place",
     {.edit = [](iso_bytes& i) { set_path_tables(i, 10, 35, 0, 19, 0); }, .new_size = 6000},
     ""},
    {"file's record after its data",
     {.edit =
          [](iso_bytes& i) {
              std::fill_n(user_data(i, 20), SECTOR, 0);
              put_records(i, 20, {own_rec(20), parent_rec(20), dir_rec("SUB", 35)});
              put_records(i, 35, {own_rec(35), parent_rec(20), file_record(FILE_LBA, FILE_SIZE)});
          },
      .path = "/SUB/FILE.BIN"},
     "CD image layout not supported for resizing"},
    {"a directory other than the root after the file",
     {.edit =
          [](iso_bytes& i) {
              put_records(i, 21, {own_rec(21), parent_rec(20), file_rec("LAST.BIN;1", 38, 4096), dir_rec("LATE", 36)});
              put_records(i, 36, {own_rec(36), parent_rec(21)});
          }},
     ""},
    // Creating korvane.$ would empty the image itself.
    {"image named korvane.$", {.image_name = "korvane.$"}, "Temporal image is the CD image"},
    {"image named korvane.$, in place", {.image_name = "korvane.$", .new_size = FILE_SIZE}, ""},
};

TEST_F(Plan, RefusalsComeBeforeAnyWrite)
{
    for (const RefusalCase& c : refusal_cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(plan_outcome(c.setup), c.message);
        iso_bytes image = plan_image();
        c.setup.edit(image);
        EXPECT_EQ(file_bytes(c.setup.image_name), image);
        if (std::string(c.setup.image_name) != TEMP_IMAGE_NAME) {
            EXPECT_FALSE(exists(TEMP_IMAGE_NAME));
        }
        ::unlink(c.setup.image_name);
    }
}

TEST_F(Plan, NewDataIsMeasuredBeforeThePathIsLookedUp)
{
    put_file("image.iso", plan_image());
    EXPECT_EQ(failure_of([] { make_plan("image.iso", "/NOPE.BIN", "missing.dat"); }), "File open error");
    EXPECT_EQ(failure_of([] { make_plan("missing.iso", "/FILE.BIN", "image.iso"); }), "File open error");
}

TEST_F(Plan, KorvaneLinkToTheImageIsTheImage)
{
    put_file("image.iso", plan_image());
    new_data("new.dat", FILE_SIZE + SECTOR);
#ifdef _WIN32
    const bool link_kinds[] = {false};  // symbolic links need a privilege there
#else
    const bool link_kinds[] = {true, false};
#endif
    for (bool symbolic : link_kinds) {
        SCOPED_TRACE(symbolic ? "symbolic link" : "hard link");
        if (symbolic)
            std::filesystem::create_symlink("image.iso", TEMP_IMAGE_NAME);
        else
            std::filesystem::create_hard_link("image.iso", TEMP_IMAGE_NAME);
        EXPECT_EQ(failure_of([] { make_plan("image.iso", "/FILE.BIN", "new.dat"); }), "Temporal image is the CD image");
        EXPECT_EQ(file_bytes("image.iso"), plan_image());
        ASSERT_EQ(::unlink(TEMP_IMAGE_NAME), 0);
    }
    // Any other korvane.$ is simply the file the rebuild will replace.
    put_file(TEMP_IMAGE_NAME, {1, 2, 3});
    EXPECT_EQ(make_plan("image.iso", "/FILE.BIN", "new.dat").target_path, TEMP_IMAGE_NAME);
    EXPECT_EQ(file_bytes(TEMP_IMAGE_NAME), (iso_bytes{1, 2, 3}));
}

TEST_F(Plan, AnImageAnotherRunHoldsIsRefused)
{
    put_file("image.iso", plan_image());
    new_data("new.dat", FILE_SIZE + SECTOR);
    {
        const held_file other_run = opened("image.iso");
        ASSERT_TRUE(try_lock(other_run));
        EXPECT_EQ(failure_of([] { make_plan("image.iso", "/FILE.BIN", "new.dat"); }), "CD image in use by another run");
    }
    // Free again once the other run is gone; a plan holds the lock itself.
    const replace_plan plan = make_plan("image.iso", "/FILE.BIN", "new.dat");
#ifdef _WIN32
    // There the image is not shared for writing: another run cannot even open it.
    EXPECT_FALSE(open_for_update("image.iso").has_value());
#else
    EXPECT_FALSE(try_lock(opened("image.iso")));
#endif
}

// Data or images whose length says nothing about their contents.
TEST_F(Plan, UntrustedInputsAreRefused)
{
    put_file("image.iso", plan_image());
#ifdef _WIN32
    const char* const untrusted[] = {"NUL"};  // a character device
#else
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
#if defined(__linux__) && !defined(KORVANE_GENERIC_POSIX)
    const char* const untrusted[] = {"/proc/self/status", "/dev/zero", "fifo"};
#else
    const char* const untrusted[] = {"/dev/zero", "fifo"};  // pseudo files need the Linux calls
#endif
#endif
    for (const char* data : untrusted) {
        SCOPED_TRACE(data);
        EXPECT_EQ(failure_of([&] { make_plan("image.iso", "/FILE.BIN", data); }), "File type not supported");
        EXPECT_EQ(failure_of([&] { make_plan(data, "/FILE.BIN", "image.iso"); }), "File type not supported");
    }
    EXPECT_EQ(file_bytes("image.iso"), plan_image());
}

}  // namespace
