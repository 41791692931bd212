// Guarded file operations: every failure is one fixed line, every success
// transfers exactly the bytes asked for.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <string>

#include "image/image.h"
#include "support/scratch_dir.h"
#include "support/throwing_fail.h"

namespace {

using FileOps = in_scratch_dir;

// The values climb by 7 and wrap at 256, which makes data read from a slightly wrong offset differ
// from what is expected.
byte_buffer counting_bytes(std::size_t n)
{
    byte_buffer bytes(n);
    for (std::size_t i = 0; i < n; ++i) bytes[i] = static_cast<std::uint8_t>(i * 7 + 1);
    return bytes;
}

// The end is exclusive and may equal the file length, so {100, 0} is good while {101, 0} fails
// although it asks for nothing. The check has to avoid the sum of both fields, as it can wrap.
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

TEST_F(FileOps, ReadsAcceptRangesUpToTheEndAndNoFurther)
{
    const byte_buffer content = counting_bytes(100);
    put_file("data", content);
    for (const RangeCase& c : range_cases) {
        SCOPED_TRACE("offset " + std::to_string(c.offset) + " length " + std::to_string(c.length));
        byte_buffer got;
        EXPECT_EQ(failure_of([&] { got = read_bytes_at("data", c.offset, c.length); }), c.message);
        // Failing rows get an empty buffer, as their length may be far too large to allocate; the
        // call must fail without writing to it.
        byte_buffer into(c.message[0] == '\0' ? c.length : 0, 0xEE);
        EXPECT_EQ(failure_of([&] { read_bytes_into("data", c.offset, c.length, into.data()); }), c.message);
        // The expected slice can be cut only for good ranges, where offset + length stays within
        // the 100 bytes.
        if (c.message[0] == '\0') {
            const byte_buffer expected(content.begin() + static_cast<std::ptrdiff_t>(c.offset),
                                       content.begin() + static_cast<std::ptrdiff_t>(c.offset + c.length));
            EXPECT_EQ(got, expected);
            EXPECT_EQ(into, expected);
        }
    }
}

TEST_F(FileOps, MissingFileOrDirectoryIsAnOpenError)
{
    std::filesystem::create_directory("folder");
    // A real byte to point at, so that the open is the only thing that can fail in these calls.
    std::uint8_t byte = 0;
    for (const char* name : {"missing", "folder"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(failure_of([&] { file_size_of(name); }), "File open error");
        // Reading nothing still has to open the file: a length of zero does not hide a missing
        // file or a directory.
        EXPECT_EQ(failure_of([&] { read_bytes_at(name, 0, 0); }), "File open error");
        EXPECT_EQ(failure_of([&] { read_bytes_into(name, 0, 0, &byte); }), "File open error");
        EXPECT_EQ(failure_of([&] { write_bytes_at(name, 0, 1, &byte); }), "File open error");
    }
    // A write never creates the file it was asked to update.
    EXPECT_FALSE(exists("missing"));
}

TEST_F(FileOps, FileSizeIsTheLengthInBytes)
{
    put_file("empty", {});
    // One byte more than 4096, so a size rounded to whole blocks would not match.
    put_file("some", counting_bytes(4097));
    EXPECT_EQ(file_size_of("empty"), 0u);
    EXPECT_EQ(file_size_of("some"), 4097u);
}

TEST_F(FileOps, WritesPatchInPlaceAndGrowAtTheEnd)
{
    put_file("data", byte_buffer(10, 0xAA));
    const std::uint8_t patch[] = {1, 2, 3};
    // The order is offset, length, data. Three bytes at offset 4 replace bytes 4 to 6, and the
    // length stays 10.
    write_bytes_at("data", 4, 3, patch);
    EXPECT_EQ(file_bytes("data"), (byte_buffer{0xAA, 0xAA, 0xAA, 0xAA, 1, 2, 3, 0xAA, 0xAA, 0xAA}));

    // Over the end: the file grows to hold the data, nothing is cut.
    write_bytes_at("data", 8, 3, patch);
    // Two bytes replace old ones and the third is appended, so the file now has 11.
    EXPECT_EQ(file_bytes("data"), (byte_buffer{0xAA, 0xAA, 0xAA, 0xAA, 1, 2, 3, 0xAA, 1, 2, 3}));

    // Starting beyond the end leaves a hole of zero bytes.
    write_bytes_at("data", 13, 1, patch);
    // The gap covers bytes 11 and 12, and the byte written at 13 sets the new length.
    EXPECT_EQ(file_bytes("data").size(), 14u);
    EXPECT_EQ(file_bytes("data")[11], 0);
    EXPECT_EQ(file_bytes("data")[13], 1);
}

TEST_F(FileOps, CreateEmptyFileMakesOrTruncates)
{
    create_empty_file("new");
    EXPECT_TRUE(exists("new"));
    EXPECT_EQ(file_size_of("new"), 0u);

    put_file("old", counting_bytes(5000));
    // The old 5000 bytes are dropped: an existing file is emptied, not refused.
    create_empty_file("old");
    EXPECT_EQ(file_size_of("old"), 0u);

    std::filesystem::create_directory("folder");
    // A directory is neither emptied nor replaced, and it still exists after the failure.
    EXPECT_EQ(failure_of([] { create_empty_file("folder"); }), "File create error");
    EXPECT_TRUE(std::filesystem::is_directory("folder"));
}

TEST_F(FileOps, TemporaryImageNameIsNeverFollowedThroughALink)
{
    const byte_buffer precious = counting_bytes(300);
    put_file("precious", precious);
    // An ASSERT, because without the link in place the checks below would prove nothing about
    // following it.
    ASSERT_EQ(::symlink("precious", TEMP_IMAGE_NAME), 0);

    // Update in place through the link: refused, the target untouched.
    const std::uint8_t byte = 0x55;
    // The target exists and could be opened, so this error comes from the link itself being
    // refused under this one name.
    EXPECT_EQ(failure_of([&] { write_bytes_at(TEMP_IMAGE_NAME, 0, 1, &byte); }), "File open error");
    EXPECT_EQ(file_bytes("precious"), precious);

    // Creation replaces the link with an empty file of our own.
    create_empty_file(TEMP_IMAGE_NAME);
    struct stat st;
    // lstat describes the name itself. With stat a link left in place would be followed and could
    // pass as a regular file.
    ASSERT_EQ(::lstat(TEMP_IMAGE_NAME, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(st.st_size, 0);
    EXPECT_EQ(file_bytes("precious"), precious);

    // A dangling link is replaced the same way.
    ASSERT_EQ(::unlink(TEMP_IMAGE_NAME), 0);
    ASSERT_EQ(::symlink("nowhere", TEMP_IMAGE_NAME), 0);
    create_empty_file(TEMP_IMAGE_NAME);
    // Had creation gone through the link, it would have made this file.
    EXPECT_FALSE(exists("nowhere"));
    ASSERT_EQ(::lstat(TEMP_IMAGE_NAME, &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
}

TEST_F(FileOps, OtherNamesAreOpenedThroughLinks)
{
    // The user may well name the image through a link; only korvane.$ is guarded.
    put_file("real", byte_buffer(4, 0));
    ASSERT_EQ(::symlink("real", "alias"), 0);
    const std::uint8_t byte = 9;
    // The same kind of write that is refused through the temporary name goes through here and
    // reaches the target.
    write_bytes_at("alias", 1, 1, &byte);
    EXPECT_EQ(file_bytes("real"), (byte_buffer{0, 9, 0, 0}));
    EXPECT_EQ(read_bytes_at("alias", 1, 1), byte_buffer{9});
}

TEST_F(FileOps, OffsetsBeyondFourGibibytes)
{
    // A sparse file: nothing is written below the offset.
    constexpr std::uint64_t far = (std::uint64_t{1} << 32) + 100;
    // The file has to exist first, since write_bytes_at does not create it.
    create_empty_file("big");
    const std::uint8_t data[] = {'f', 'a', 'r'};
    write_bytes_at("big", far, 3, data);
    // With the offset cut to 32 bits the data would land at 100 and the size would be 103.
    EXPECT_EQ(file_size_of("big"), far + 3);
    EXPECT_EQ(read_bytes_at("big", far, 3), (byte_buffer{'f', 'a', 'r'}));
    EXPECT_EQ(read_bytes_at("big", far - 1, 1), byte_buffer{0});
    EXPECT_EQ(failure_of([] { read_bytes_at("big", far, 4); }), "Read past the end");

    // Sector addresses whose byte offset passes 2^32.
    image_geometry = geometry_for(KIND_MODE0);
    // This is sector 2097155, at byte 2^32 + 6144. Multiplying by the sector size has to happen in
    // 64 bits, or the write would land at 6144.
    constexpr std::uint64_t lba = (std::uint64_t{1} << 32) / 2048 + 3;
    const byte_buffer sector = counting_bytes(2048);
    write_sectors("big", lba, sector.data(), 1);
    // The write starts past the old end and extends the file to the end of the new sector.
    EXPECT_EQ(file_size_of("big"), (lba + 1) * 2048);
    EXPECT_EQ(read_sectors("big", lba, 1), sector);
    // The earlier bytes lie below that sector and must be unchanged.
    EXPECT_EQ(read_bytes_at("big", far, 3), (byte_buffer{'f', 'a', 'r'}));
}

TEST_F(FileOps, SectorOperationsFollowTheGeometry)
{
    struct GeometryCase { std::int32_t kind; std::int32_t sector_size; std::int32_t data_offset; };
    // In the 2352-byte sector the user data follows 12 sync and 4 header bytes and ends at 16 +
    // 2048 = 2064; the 288 bytes after it hold error detection and correction data.
    constexpr GeometryCase cases[] = {{KIND_MODE0, 2048, 0}, {KIND_MODE1, 2352, 16}};
    for (const GeometryCase& c : cases) {
        SCOPED_TRACE(c.kind);
        const geometry g = geometry_for(c.kind);
        EXPECT_EQ(g.kind, c.kind);
        EXPECT_EQ(g.sector_size, c.sector_size);
        EXPECT_EQ(g.data_offset, c.data_offset);
        EXPECT_EQ(g.user_size, 2048);

        // The sector calls below get only a file name and sector numbers. Their sector size comes
        // from this global, so it must be set before the first of them.
        image_geometry = g;
        const std::size_t size = static_cast<std::size_t>(c.sector_size);
        put_file("image", byte_buffer(4 * size, 0));
        const byte_buffer two = counting_bytes(2 * size);
        // Whole stored sectors are written, header bytes included, so the buffer is 2 * size long
        // and starts at byte size.
        write_sectors("image", 1, two.data(), 2);
        const byte_buffer all = file_bytes("image");
        ASSERT_EQ(all.size(), 4 * size);
        EXPECT_EQ(byte_buffer(all.begin() + static_cast<std::ptrdiff_t>(size),
                              all.begin() + static_cast<std::ptrdiff_t>(3 * size)),
                  two);
        // The neighbouring bytes on both sides are still zero, so exactly sectors 1 and 2 were
        // written.
        EXPECT_EQ(all[size - 1], 0);
        EXPECT_EQ(all[3 * size], 0);
        EXPECT_EQ(read_sectors("image", 1, 2), two);

        // Sector 3 is the last, so a second one from there would lie past the end, whereas zero
        // sectors from position 4 are allowed.
        EXPECT_EQ(failure_of([] { read_sectors("image", 3, 2); }), "Read past the end");
        EXPECT_EQ(failure_of([] { read_sectors("image", 4, 1); }), "Read past the end");
        EXPECT_EQ(read_sectors("image", 4, 0), byte_buffer{});
    }
}

TEST_F(FileOps, CopyBetweenFiles)
{
    const byte_buffer source = counting_bytes(10000);
    put_file("source", source);
    put_file("target", byte_buffer(100, 0xAA));

    // Source name, offset and length come first, then the target name and offset.
    copy_bytes_at("source", 1000, 5000, "target", 50);
    // 50 old bytes stay and 5000 follow them; the old bytes from 50 to 99 are overwritten.
    byte_buffer expected(5050, 0xAA);
    std::copy(source.begin() + 1000, source.begin() + 6000, expected.begin() + 50);
    EXPECT_EQ(file_bytes("target"), expected);

    // Past the target's end: the gap reads as zero bytes.
    copy_bytes_at("source", 9990, 10, "target", 6000);
    // The target ended at 5050, so bytes 5050 to 5999 were never written and are zero.
    expected.resize(6010, 0);
    std::copy(source.begin() + 9990, source.end(), expected.begin() + 6000);
    EXPECT_EQ(file_bytes("target"), expected);

    // Up to the source's end and no further.
    EXPECT_EQ(failure_of([] { copy_bytes_at("source", 0, 10000, "target", 0); }), "");
    // 5000 + 5001 is one byte past the end of the 10000-byte source. The next call starts past the
    // end and fails even though it copies nothing.
    EXPECT_EQ(failure_of([] { copy_bytes_at("source", 5000, 5001, "target", 0); }), "Read past the end");
    EXPECT_EQ(failure_of([] { copy_bytes_at("source", 10001, 0, "target", 0); }), "Read past the end");
}

TEST_F(FileOps, CopyFailuresTouchNothing)
{
    put_file("source", counting_bytes(100));
    const byte_buffer precious = counting_bytes(30);
    put_file("precious", precious);
    std::filesystem::create_directory("folder");
    ASSERT_EQ(::symlink("precious", TEMP_IMAGE_NAME), 0);
    // Three targets that must not be written: one that does not exist, a directory, and the
    // temporary name while it is a link.
    for (const char* target : {"missing", "folder", TEMP_IMAGE_NAME}) {
        SCOPED_TRACE(target);
        EXPECT_EQ(failure_of([&] { copy_bytes_at("source", 0, 10, target, 0); }), "File open error");
    }
    EXPECT_FALSE(exists("missing"));
    EXPECT_EQ(file_bytes("precious"), precious);
    // The source is opened even for a length of zero, so its absence is still reported.
    EXPECT_EQ(failure_of([] { copy_bytes_at("absent", 0, 0, "precious", 0); }), "File open error");
    EXPECT_EQ(failure_of([] { copy_bytes_at("folder", 0, 0, "precious", 0); }), "File open error");
    EXPECT_EQ(file_bytes("precious"), precious);
}

TEST_F(FileOps, CopyWithinOneFileReadsBeforeItWrites)
{
    // The new data file may be the image itself; overlapping ranges must
    // come out as if the source had been read whole first.
    const byte_buffer content = counting_bytes(8192);
    struct OverlapCase { std::uint64_t from, length, to; };
    // The first case needs a copy that does not run front to back in pieces, the second one that
    // does not run back to front; the third has no overlap and serves as the plain case.
    constexpr OverlapCase cases[] = {{0, 4096, 1000}, {1000, 4096, 0}, {0, 2048, 4096}};
    for (const OverlapCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.from) + " -> " + std::to_string(c.to));
        put_file("image", content);
        copy_bytes_at("image", c.from, c.length, "image", c.to);
        // Built from content, which the copy never touches, so it shows the result of reading the
        // source whole first.
        byte_buffer expected = content;
        std::copy(content.begin() + static_cast<std::ptrdiff_t>(c.from),
                  content.begin() + static_cast<std::ptrdiff_t>(c.from + c.length),
                  expected.begin() + static_cast<std::ptrdiff_t>(c.to));
        EXPECT_EQ(file_bytes("image"), expected);
    }
}

TEST_F(FileOps, CopyToAnOffsetBeyondFourGibibytes)
{
    constexpr std::uint64_t far = (std::uint64_t{1} << 32) + 100;
    put_file("source", counting_bytes(3000));
    // The target is made beforehand because a copy does not create it.
    create_empty_file("big");
    // 500 + 2500 is 3000, so the copy runs exactly to the end of the source.
    copy_bytes_at("source", 500, 2500, "big", far);
    EXPECT_EQ(file_size_of("big"), far + 2500);
    const byte_buffer source = counting_bytes(3000);
    EXPECT_EQ(read_bytes_at("big", far, 2500), byte_buffer(source.begin() + 500, source.end()));
}

// The result has as many bytes as the product of the two arguments, and zero is a valid size. 2^63
// times 2 would wrap to 0 and look like that valid case, so it has to be reported as a memory
// error instead of giving an empty block.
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
