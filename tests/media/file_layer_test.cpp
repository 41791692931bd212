// The file layer: files held by handles, transfers at explicit offsets,
// every failure one fixed line; the temporary image, locks and the install.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <utility>

#include "media/media.h"
#include "support/failure_of.h"
#include "support/scratch_dir.h"

namespace {

using FileLayer = in_scratch_dir;

byte_buffer counting_bytes(std::size_t n)
{
    byte_buffer bytes(n);
    for (std::size_t i = 0; i < n; ++i)
        bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// Both steps of an install, as a run makes them.
install_result install(held_file& temporary, held_file& image)
{
    install_state state;
    prepare_install(state, temporary, image);
    return install_over(state, temporary, image);
}

// korvane.$ made anew; a run holding it fails the test.
held_file temporary_image()
{
    std::optional<held_file> made = create_temporary(TEMP_IMAGE_NAME);
    EXPECT_TRUE(made.has_value());
    return made ? std::move(*made) : held_file{};
}

void write_bytes(const held_file& file, std::uint64_t offset, const byte_buffer& bytes)
{
    write_at(file, offset, bytes);
}

struct RangeCase {
    std::uint64_t offset;
    std::uint64_t length;
    const char* message;  // "" for success
};

// Ranges on a 100-byte file.
constexpr RangeCase range_cases[] = {
    {0, 100, ""},
    {99, 1, ""},
    {100, 0, ""},
    {40, 60, ""},
    {0, 101, "Read past the end"},
    {100, 1, "Read past the end"},
    {1, 100, "Read past the end"},
    {101, 0, "Read past the end"},
    // An end that would wrap in 64 bits is still past the end.
    {std::numeric_limits<std::uint64_t>::max() - 10, 20, "Read past the end"},
    {20, std::numeric_limits<std::uint64_t>::max(), "Read past the end"},
};

TEST_F(FileLayer, ReadsAcceptRangesUpToTheEndAndNoFurther)
{
    const byte_buffer content = counting_bytes(100);
    put_file("data", content);
    const held_file data = open_file("data", open_as::read);
    for (const RangeCase& c : range_cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
        byte_buffer got;
        EXPECT_EQ(failure_of([&] { got = read_bytes_at(data, c.offset, c.length); }), c.message);
        byte_buffer into(c.message[0] == '\0' ? c.length : 0, 0xEE);
        EXPECT_EQ(failure_of([&] { read_bytes_into(data, c.offset, c.length, into.data()); }), c.message);
        if (c.message[0] == '\0') {
            const byte_buffer expected(content.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                       content.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length));
            EXPECT_EQ(got, expected);
            EXPECT_EQ(into, expected);
        }
    }
}

TEST_F(FileLayer, OpeningMissingFilesAndDirectoriesFails)
{
    std::filesystem::create_directory("folder");
    for (const char* name : {"missing", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure_of([&] { open_file(name, open_as::read); }), "File open error");
        EXPECT_EQ(failure_of([&] { open_file(name, open_as::update_if_allowed); }), "File open error");
    }
    // Opening for update never creates the file.
    EXPECT_FALSE(exists("missing"));
    put_file("there", {});
    EXPECT_EQ(failure_of([] { open_file("there", open_as::create_exclusive); }), "File create error");
    EXPECT_EQ(failure_of([] { open_file("folder", open_as::create_exclusive); }), "File create error");
}

TEST_F(FileLayer, TypesSayWhetherALengthCanBeTrusted)
{
    put_file("plain", counting_bytes(10));
    struct TypeCase {
        const char* path;
        file_type type;
    };
#ifdef _WIN32
    const TypeCase cases[] = {
        {"plain", file_type::regular},
        {"NUL", file_type::untrusted},
    };
#else
    ASSERT_EQ(::mkfifo("fifo", 0600), 0);
    const TypeCase cases[] = {
        {"plain", file_type::regular},
        {"fifo", file_type::untrusted},  // no writer: the open must not wait for one
        {"/dev/null", file_type::untrusted},
#if defined(__linux__) && !defined(KORVANE_GENERIC_POSIX)  // pseudo files need the Linux calls
        {"/proc/self/status", file_type::untrusted},
#endif
    };
#endif
    for (const TypeCase& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(open_file(c.path, open_as::read).type, c.type);
    }
    EXPECT_EQ(open_file("plain", open_as::update_if_allowed).writable, true);
    EXPECT_EQ(open_file("plain", open_as::read).writable, false);
}

TEST_F(FileLayer, WritesPatchInPlaceAndGrowAtTheEnd)
{
    put_file("data", byte_buffer(10, 0xAA));
    const held_file data = opened("data");
    const byte_buffer patch = {1, 2, 3};
    write_bytes(data, 4, patch);
    EXPECT_EQ(file_bytes("data"), (byte_buffer{0xAA, 0xAA, 0xAA, 0xAA, 1, 2, 3, 0xAA, 0xAA, 0xAA}));

    // Over the end: the file grows to hold the data, nothing is cut.
    write_bytes(data, 8, patch);
    EXPECT_EQ(file_bytes("data"), (byte_buffer{0xAA, 0xAA, 0xAA, 0xAA, 1, 2, 3, 0xAA, 1, 2, 3}));

    // Starting beyond the end leaves a hole of zero bytes.
    write_bytes(data, 13, {1});
    EXPECT_EQ(length_of(data), 14u);
    EXPECT_EQ(file_bytes("data")[11], 0);
    EXPECT_EQ(file_bytes("data")[13], 1);
    flush_file(data);

    // A handle opened for reading cannot write.
    const held_file reader = open_file("data", open_as::read);
    EXPECT_EQ(failure_of([&] { write_bytes(reader, 0, patch); }), "File write error");
}

TEST_F(FileLayer, OffsetsBeyondFourGibibytes)
{
    // A sparse file: nothing is written below the offset.
    constexpr std::uint64_t far = (std::uint64_t{1} << 32) + 100;
    const held_file big = open_file("big", open_as::create_exclusive);
    write_bytes(big, far, {'f', 'a', 'r'});
    EXPECT_EQ(length_of(big), far + 3);
    EXPECT_EQ(read_bytes_at(big, far, 3), (byte_buffer{'f', 'a', 'r'}));
    EXPECT_EQ(read_bytes_at(big, far - 1, 1), byte_buffer{0});
    EXPECT_EQ(failure_of([&] { read_bytes_at(big, far, 4); }), "Read past the end");

    // Sector addresses whose byte offset passes 2^32.
    const sector_file sectors{big, sector_layout::user_data_2048};
    constexpr std::uint64_t lba = (std::uint64_t{1} << 32) / 2048 + 3;
    const byte_buffer sector = counting_bytes(2048);
    write_sectors(sectors, lba, sector.data(), 1);
    EXPECT_EQ(length_of(big), (lba + 1) * 2048);
    EXPECT_EQ(read_sectors(sectors, lba, 1), sector);
    EXPECT_EQ(read_bytes_at(big, far, 3), (byte_buffer{'f', 'a', 'r'}));
}

TEST_F(FileLayer, SectorOperationsFollowTheGeometry)
{
    struct GeometryCase {
        sector_layout layout;
        std::uint64_t sector_size;
        std::uint64_t data_offset;
    };
    constexpr GeometryCase cases[] = {{sector_layout::user_data_2048, 2048, 0},
                                      {sector_layout::raw_mode1_2352, 2352, 16},
                                      {sector_layout::raw_mode2_2352, 2352, 24},
                                      {sector_layout::mode2_2336, 2336, 8}};
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.data_offset);
        const std::size_t size = static_cast<std::size_t>(c.sector_size);
        put_file("image", byte_buffer(4 * size + 5, 0));
        const held_file file = opened("image");
        const sector_file image{file, c.layout};
        EXPECT_EQ(image.sector_size(), c.sector_size);
        EXPECT_EQ(image.data_offset(), c.data_offset);
        // A partial sector at the end is no sector.
        EXPECT_EQ(image.sectors(), 4u);
        const byte_buffer two = counting_bytes(2 * size);
        write_sectors(image, 1, two.data(), 2);
        const byte_buffer all = file_bytes("image");
        ASSERT_EQ(all.size(), 4 * size + 5);
        EXPECT_EQ(byte_buffer(all.begin() + static_cast<std::ptrdiff_t>(size),
                              all.begin() + static_cast<std::ptrdiff_t>(3 * size)),
                  two);
        EXPECT_EQ(all[size - 1], 0);
        EXPECT_EQ(all[3 * size], 0);
        EXPECT_EQ(read_sectors(image, 1, 2), two);

        EXPECT_EQ(failure_of([&] { read_sectors(image, 3, 2); }), "Read past the end");
        EXPECT_EQ(failure_of([&] { read_sectors(image, 4, 1); }), "Read past the end");
        EXPECT_EQ(read_sectors(image, 4, 0), byte_buffer{});
    }
}

TEST_F(FileLayer, RunsLandInTheSlotsOfStoredSectors)
{
    const byte_buffer source = counting_bytes(5 * 2048);
    put_file("data", source);
    const held_file data = open_file("data", open_as::read);
    // Five runs of 2048 bytes, each 16 bytes into a 2352-byte slot.
    byte_buffer slots(5 * 2352, 0xEE);
    read_runs_at(data, 0, 5, 2048, slots.data() + 16, 2352);
    for (std::size_t k = 0; k < 5; ++k) {
        SCOPED_TRACE(k);
        EXPECT_TRUE(std::equal(source.begin() + static_cast<std::ptrdiff_t>(k * 2048),
                               source.begin() + static_cast<std::ptrdiff_t>((k + 1) * 2048),
                               slots.begin() + static_cast<std::ptrdiff_t>(k * 2352 + 16)));
        EXPECT_EQ(slots[k * 2352], 0xEE);
        EXPECT_EQ(slots[k * 2352 + 2064], 0xEE);
    }
    EXPECT_EQ(failure_of([&] { read_runs_at(data, 2048, 5, 2048, slots.data(), 2352); }), "File read error");
}

TEST_F(FileLayer, CopyBetweenFiles)
{
    const byte_buffer source = counting_bytes(10000);
    put_file("source", source);
    put_file("target", byte_buffer(100, 0xAA));
    const held_file in = open_file("source", open_as::read);
    const held_file out = opened("target");
    byte_buffer buffer(777);

    copy_range(in, 1000, 5000, out, 50, buffer);
    byte_buffer expected(5050, 0xAA);
    std::copy(source.begin() + 1000, source.begin() + 6000, expected.begin() + 50);
    EXPECT_EQ(file_bytes("target"), expected);

    // Past the target's end: the gap reads as zero bytes; and beyond 4 GiB.
    copy_range(in, 9990, 10, out, 6000, buffer);
    expected.resize(6010, 0);
    std::copy(source.begin() + 9990, source.end(), expected.begin() + 6000);
    EXPECT_EQ(file_bytes("target"), expected);
    constexpr std::uint64_t far = (std::uint64_t{1} << 32) + 100;
    copy_range(in, 500, 2500, out, far, buffer);
    EXPECT_EQ(read_bytes_at(out, far, 2500), byte_buffer(source.begin() + 500, source.begin() + 3000));
}

TEST_F(FileLayer, CopyWithinOneFileReadsBeforeItWrites)
{
    // The new data file may be the image itself; overlapping ranges must
    // come out as if the source had been read whole first, also when the
    // buffer is smaller than the range.
    const byte_buffer content = counting_bytes(8192);
    struct OverlapCase {
        std::uint64_t from, length, to;
    };
    constexpr OverlapCase cases[] = {{0, 4096, 1000}, {1000, 4096, 0}, {0, 2048, 4096}};
    // The kernel may take some of these itself: the buffered copy every
    // platform falls back to is checked on its own as well.
    using copier = void (*)(const held_file&, std::uint64_t, std::uint64_t, const held_file&, std::uint64_t,
                            std::span<std::uint8_t>);
    const std::pair<const char*, copier> copiers[] = {{"copy_range", copy_range},
                                                      {"copy_through_buffer", copy_through_buffer}};
    for (const auto& [name, copy] : copiers)
        for (const OverlapCase& c : cases) {
            SCOPED_TRACE(std::string(name) + " " + std::to_string(c.from) + " -> " + std::to_string(c.to));
            put_file("image", content);
            const held_file image = opened("image");
            byte_buffer buffer(300);
            copy(image, c.from, c.length, image, c.to, buffer);
            byte_buffer expected = content;
            std::copy(content.begin() + static_cast<std::ptrdiff_t>(c.from),
                      content.begin() + static_cast<std::ptrdiff_t>(c.from + c.length),
                      expected.begin() + static_cast<std::ptrdiff_t>(c.to));
            EXPECT_EQ(file_bytes("image"), expected);
        }
}

TEST_F(FileLayer, TemporaryImageReplacesWhatHoldsItsNameWithoutFollowingIt)
{
    const byte_buffer precious = counting_bytes(300);
    put_file("precious", precious);
    struct StaleCase {
        const char* what;
        std::function<void()> plant;
    };
    const StaleCase cases[] = {
        {"nothing", [] {}},
        {"an old file", [] { put_file(TEMP_IMAGE_NAME, counting_bytes(5000)); }},
        {"an old read-only file",
         [] {
             put_file(TEMP_IMAGE_NAME, counting_bytes(5000));
             std::filesystem::permissions(TEMP_IMAGE_NAME, std::filesystem::perms::owner_read);
         }},
#ifndef _WIN32  // symbolic links need a privilege on Windows
        {"a link", [] { std::filesystem::create_symlink("precious", TEMP_IMAGE_NAME); }},
        {"a dangling link", [] { std::filesystem::create_symlink("nowhere", TEMP_IMAGE_NAME); }},
#endif
    };
    for (const StaleCase& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(TEMP_IMAGE_NAME);
        c.plant();
        held_file temporary = temporary_image();
        EXPECT_TRUE(std::filesystem::is_regular_file(std::filesystem::symlink_status(TEMP_IMAGE_NAME)));
        EXPECT_EQ(std::filesystem::file_size(TEMP_IMAGE_NAME), 0u);
        EXPECT_TRUE(name_refers_to(TEMP_IMAGE_NAME, temporary, false));
        EXPECT_EQ(file_bytes("precious"), precious);
        EXPECT_FALSE(exists("nowhere"));
    }
    std::filesystem::remove(TEMP_IMAGE_NAME);
    std::filesystem::create_directory(TEMP_IMAGE_NAME);
    EXPECT_EQ(failure_of([] { create_temporary(TEMP_IMAGE_NAME); }), "File create error");
}

TEST_F(FileLayer, LocksKeepASecondRunOut)
{
    put_file("image", counting_bytes(100));
    {
        const held_file first = opened("image");
        const held_file second = open_file("image", open_as::read);
        EXPECT_TRUE(try_lock(first));
        EXPECT_FALSE(try_lock(second));
    }
    // Closing the holder lets the next run in.
    const held_file third = opened("image");
    EXPECT_TRUE(try_lock(third));

    // A temporary image another run holds is neither removed nor reused.
    const held_file held = temporary_image();
    write_bytes(held, 0, {7, 7, 7});
    EXPECT_FALSE(create_temporary(TEMP_IMAGE_NAME).has_value());
    EXPECT_EQ(file_bytes(TEMP_IMAGE_NAME), (byte_buffer{7, 7, 7}));
    EXPECT_TRUE(name_refers_to(TEMP_IMAGE_NAME, held, false));
}

TEST_F(FileLayer, InstallReplacesTheImageAndKeepsItsPermissions)
{
    using std::filesystem::perms;
    // Windows keeps no mode bits, only whether a file is read-only, which
    // also stands in the way of a replace.
#ifdef _WIN32
    const perms kept = perms::owner_read | perms::group_read | perms::others_read;
#else
    const perms kept = perms::owner_read | perms::owner_write | perms::group_read;
#endif
    put_file("cd.iso", counting_bytes(100));
    std::filesystem::permissions("cd.iso", kept);
    held_file image = opened("cd.iso");
    held_file temporary = temporary_image();
    write_bytes(temporary, 0, {1, 2, 3});
    EXPECT_EQ(install(temporary, image), install_result::installed);
    EXPECT_EQ(file_bytes("cd.iso"), (byte_buffer{1, 2, 3}));
    EXPECT_FALSE(exists(TEMP_IMAGE_NAME));
    EXPECT_EQ(std::filesystem::status("cd.iso").permissions(), kept);
    EXPECT_FALSE(image.is_open());
    EXPECT_FALSE(temporary.is_open());
}

TEST_F(FileLayer, InstallRefusesNamesThatChangedUnderIt)
{
    const byte_buffer old_image = counting_bytes(100);
    // The image's name now holds another file (another run installed one).
    {
        put_file("cd.iso", old_image);
        held_file image = opened("cd.iso");
        held_file temporary = temporary_image();
        write_bytes(temporary, 0, {1});
        ASSERT_EQ(::rename("cd.iso", "moved.iso"), 0);
        put_file("cd.iso", {9, 9});
        EXPECT_EQ(install(temporary, image), install_result::image_name_changed);
        EXPECT_EQ(file_bytes("cd.iso"), (byte_buffer{9, 9}));
        EXPECT_EQ(file_bytes(TEMP_IMAGE_NAME), byte_buffer{1});
    }
    // korvane.$ is no longer the file this run wrote.
    {
        std::filesystem::remove(TEMP_IMAGE_NAME);
        put_file("cd.iso", old_image);
        held_file image = opened("cd.iso");
        held_file temporary = temporary_image();
        write_bytes(temporary, 0, {1});
#ifdef _WIN32
        // There no other program can take the name while the run holds the file.
        EXPECT_NE(std::remove(TEMP_IMAGE_NAME), 0);
        EXPECT_NE(std::rename(TEMP_IMAGE_NAME, "elsewhere"), 0);
        EXPECT_TRUE(name_refers_to(TEMP_IMAGE_NAME, temporary, false));
#else
        ASSERT_EQ(::unlink(TEMP_IMAGE_NAME), 0);
        put_file(TEMP_IMAGE_NAME, {5});
        EXPECT_EQ(install(temporary, image), install_result::temporary_name_changed);
        EXPECT_EQ(file_bytes("cd.iso"), old_image);
#endif
    }
}

TEST_F(FileLayer, NamesAreComparedByIdentity)
{
    put_file("real", counting_bytes(4));
    std::filesystem::create_hard_link("real", "hard");
    put_file("other", counting_bytes(4));
    const held_file real = opened("real");
    EXPECT_TRUE(name_refers_to("real", real, false));
    EXPECT_TRUE(name_refers_to("hard", real, false));
#ifndef _WIN32  // symbolic links need a privilege on Windows
    std::filesystem::create_symlink("real", "alias");
    EXPECT_TRUE(name_refers_to("alias", real, true));
    EXPECT_FALSE(name_refers_to("alias", real, false));
#endif
    EXPECT_FALSE(name_refers_to("other", real, true));
    EXPECT_FALSE(name_refers_to("missing", real, true));
}

TEST(AllocateZeroed, GivesZeroBytesOrAMemoryError)
{
    const byte_buffer block = allocate_zeroed(3000, 1);
    EXPECT_EQ(block, byte_buffer(3000, 0));
    EXPECT_EQ(allocate_zeroed(0, 1).size(), 0u);
    EXPECT_EQ(allocate_zeroed(5, 7).size(), 35u);
    // Sizes no allocation can meet: a product that wraps, and one past any vector.
    EXPECT_EQ(failure_of([] { allocate_zeroed(std::numeric_limits<std::uint64_t>::max() / 2 + 1, 2); }),
              "Memory error");
    EXPECT_EQ(failure_of([] { allocate_zeroed(std::uint64_t{1} << 63, 1); }), "Memory error");
}

}  // namespace
