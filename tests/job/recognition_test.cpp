// Recognition looks at the first eight bytes of the user data of sectors 16
// and 17 in each layout, the 2048-byte layout first, and at nothing else but
// the mode byte of raw sector 17 (and, for the Mode 2 layouts tried after
// it, sync, mode byte and subheader of both sectors).
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <functional>
#include <string>

#include "job/job.h"
#include "media/media.h"
#include "support/failure_of.h"
#include "support/scratch_dir.h"

namespace {

using Recognition = in_scratch_dir;

constexpr std::uint8_t PVD[8] = {0x01, 'C', 'D', '0', '0', '1', 0x01, 0x00};
constexpr std::uint8_t TERMINATOR[8] = {0xFF, 'C', 'D', '0', '0', '1', 0x01, 0x00};
constexpr std::uint8_t SUPPLEMENTARY[8] = {0x02, 'C', 'D', '0', '0', '1', 0x01, 0x00};
constexpr std::uint8_t ENHANCED[8] = {0x02, 'C', 'D', '0', '0', '1', 0x02, 0x00};
// A boot record's eighth byte starts its boot system identifier.
constexpr std::uint8_t BOOT_RECORD[8] = {0x00, 'C', 'D', '0', '0', '1', 0x01, 'E'};
constexpr std::uint8_t PARTITION[8] = {0x03, 'C', 'D', '0', '0', '1', 0x01, 0x00};
constexpr std::uint8_t UNKNOWN_TYPE[8] = {0x04, 'C', 'D', '0', '0', '1', 0x01, 0x00};
constexpr std::uint8_t SUPPLEMENTARY_VERSION_3[8] = {0x02, 'C', 'D', '0', '0', '1', 0x03, 0x00};
constexpr std::uint8_t SYNC[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// Where a sector's user data starts in a file of each layout.
constexpr std::size_t cooked(std::size_t lba)
{
    return lba * 2048;
}
constexpr std::size_t raw(std::size_t lba)
{
    return lba * 2352 + 16;
}
constexpr std::size_t raw_mode(std::size_t lba)
{
    return lba * 2352 + 15;
}

void put(byte_buffer& file, std::size_t at, const std::uint8_t (&bytes)[8])
{
    if (file.size() < at + 8) file.resize(at + 8);
    std::memcpy(file.data() + at, bytes, 8);
}

// A 2048-byte image, long enough for both layouts' tests (24 sectors).
byte_buffer cooked_image()
{
    byte_buffer file(24 * 2048, 0);
    put(file, cooked(16), PVD);
    put(file, cooked(17), TERMINATOR);
    return file;
}

// A raw image of 20 sectors with sync fields, addresses and mode bytes 1.
byte_buffer raw_image()
{
    byte_buffer file(20 * 2352, 0);
    for (std::size_t lba = 0; lba < 20; ++lba) {
        std::memcpy(file.data() + lba * 2352, SYNC, sizeof SYNC);
        file[lba * 2352 + 12] = 0x00;
        file[lba * 2352 + 13] = 0x02;
        file[lba * 2352 + 14] = static_cast<std::uint8_t>(((lba / 10) << 4) | (lba % 10));
        file[raw_mode(lba)] = 1;
    }
    put(file, raw(16), PVD);
    put(file, raw(17), TERMINATOR);
    return file;
}

using header = const std::uint8_t (&)[8];

// An image of the layout whose descriptors from sector 17 on are the given
// ones, the last of them in a sector of the given mode byte.
byte_buffer cooked_set(std::initializer_list<std::reference_wrapper<const std::uint8_t[8]>> set)
{
    byte_buffer f = cooked_image();
    std::size_t lba = 17;
    for (header d : set)
        put(f, cooked(lba++), d);
    return f;
}

byte_buffer raw_set(std::initializer_list<std::reference_wrapper<const std::uint8_t[8]>> set, std::uint8_t last_mode)
{
    byte_buffer f = raw_image();
    std::size_t lba = 17;
    for (header d : set)
        put(f, raw(lba++), d);
    f[raw_mode(lba - 1)] = last_mode;
    return f;
}

// Supplementary descriptors from 17 up to the terminator at lba.
byte_buffer cooked_terminator_at(std::size_t lba)
{
    byte_buffer f = cooked_image();
    f.resize((lba + 1) * 2048);
    for (std::size_t at = 17; at < lba; ++at)
        put(f, cooked(at), SUPPLEMENTARY);
    put(f, cooked(lba), TERMINATOR);
    return f;
}

// A raw Mode 2 image of 20 Form 1 sectors: user data at 24, after the
// subheader's two copies.
constexpr std::size_t xa(std::size_t lba)
{
    return lba * 2352 + 24;
}
constexpr std::size_t xa_submode(std::size_t lba)
{
    return lba * 2352 + 18;
}
byte_buffer mode2_image()
{
    byte_buffer file = raw_image();
    for (std::size_t lba = 0; lba < 20; ++lba) {
        file[raw_mode(lba)] = 2;
        file[xa_submode(lba)] = file[xa_submode(lba) + 4] = 0x08;
    }
    std::memset(file.data() + raw(16), 0, 8);
    std::memset(file.data() + raw(17), 0, 8);
    put(file, xa(16), PVD);
    put(file, xa(17), TERMINATOR);
    return file;
}

// The same sectors without sync and header: 2336 bytes, user data at 8.
byte_buffer mode2_2336_image()
{
    const byte_buffer whole = mode2_image();
    byte_buffer file;
    for (std::size_t lba = 0; lba < 20; ++lba)
        file.insert(file.end(), whole.begin() + static_cast<std::ptrdiff_t>(lba * 2352 + 16),
                    whole.begin() + static_cast<std::ptrdiff_t>((lba + 1) * 2352));
    return file;
}

constexpr std::optional<sector_layout> USER_DATA = sector_layout::user_data_2048;
constexpr std::optional<sector_layout> RAW_MODE1 = sector_layout::raw_mode1_2352;
constexpr std::optional<sector_layout> RAW_MODE2 = sector_layout::raw_mode2_2352;
constexpr std::optional<sector_layout> MODE2_2336 = sector_layout::mode2_2336;
constexpr std::optional<sector_layout> NEITHER = std::nullopt;

struct KindCase {
    const char* name;
    std::function<byte_buffer()> make;
    std::optional<sector_layout> layout;
};

const KindCase kind_cases[] = {
    {"2048-byte layout", cooked_image, USER_DATA},
    {"raw layout", raw_image, RAW_MODE1},
    {"both layouts in one file: the 2048-byte one wins",
     [] {
         byte_buffer f = raw_image();
         put(f, cooked(16), PVD);
         put(f, cooked(17), TERMINATOR);
         return f;
     },
     USER_DATA},
    {"2048-byte descriptor with eighth byte 1",
     [] {
         byte_buffer f = cooked_image();
         f[cooked(16) + 7] = 1;
         return f;
     },
     NEITHER},
    {"2048-byte terminator with eighth byte 1",
     [] {
         byte_buffer f = cooked_image();
         f[cooked(17) + 7] = 1;
         return f;
     },
     NEITHER},
    {"2048-byte, a supplementary descriptor at 17 and the terminator at 18",
     [] {
         return cooked_set({SUPPLEMENTARY, TERMINATOR});
     },
     USER_DATA},
    {"2048-byte, boot record, enhanced and partition descriptors, then the terminator at 20",
     [] {
         return cooked_set({BOOT_RECORD, ENHANCED, PARTITION, TERMINATOR});
     },
     USER_DATA},
    {"2048-byte, the terminator at 47, the last place it may be", [] { return cooked_terminator_at(47); }, USER_DATA},
    {"2048-byte, the terminator at 48, past the set's room", [] { return cooked_terminator_at(48); }, NEITHER},
    {"2048-byte, a descriptor of unknown type before the terminator",
     [] {
         return cooked_set({UNKNOWN_TYPE, TERMINATOR});
     },
     NEITHER},
    {"2048-byte, a supplementary descriptor of version 3",
     [] {
         return cooked_set({SUPPLEMENTARY_VERSION_3, TERMINATOR});
     },
     NEITHER},
    {"raw, a supplementary descriptor at 17 and the terminator at 18 in Mode 1",
     [] {
         return raw_set({SUPPLEMENTARY, TERMINATOR}, 1);
     },
     RAW_MODE1},
    {"raw, the terminator at 18 with mode byte 2",
     [] {
         return raw_set({SUPPLEMENTARY, TERMINATOR}, 2);
     },
     NEITHER},
    {"2048-byte terminator at 17 without a descriptor at 16",
     [] {
         byte_buffer f = cooked_image();
         f[cooked(16)] = 0;
         return f;
     },
     NEITHER},
    {"raw, mode byte 2 in sector 17",
     [] {
         byte_buffer f = raw_image();
         f[raw_mode(17)] = 2;
         return f;
     },
     NEITHER},
    {"raw, mode byte 0 in sector 17",
     [] {
         byte_buffer f = raw_image();
         f[raw_mode(17)] = 0;
         return f;
     },
     NEITHER},
    {"raw, sync fields and addresses damaged, mode byte 2 in sector 16",
     [] {
         byte_buffer f = raw_image();
         for (std::size_t lba : {16u, 17u})
             for (std::size_t i = 0; i < 15; ++i)
                 f[lba * 2352 + i] = 0x5A;
         f[raw_mode(16)] = 2;
         return f;
     },
     RAW_MODE1},
    {"raw, every descriptor byte after the eighth nonsense",
     [] {
         byte_buffer f = raw_image();
         for (std::size_t lba : {16u, 17u})
             for (std::size_t i = 8; i < 2048 + 288; ++i)
                 f[raw(lba) + i] = 0xC3;
         return f;
     },
     RAW_MODE1},
    {"raw descriptor with eighth byte 1",
     [] {
         byte_buffer f = raw_image();
         f[raw(16) + 7] = 1;
         return f;
     },
     NEITHER},
    {"raw terminator with eighth byte 1",
     [] {
         byte_buffer f = raw_image();
         f[raw(17) + 7] = 1;
         return f;
     },
     NEITHER},
    {"no descriptor in either layout", [] { return byte_buffer(20 * 2352, 0); }, NEITHER},
    {"raw Mode 2 layout", mode2_image, RAW_MODE2},
    {"raw Mode 2, a supplementary descriptor at 17 and the terminator at 18",
     [] {
         byte_buffer f = mode2_image();
         put(f, xa(17), SUPPLEMENTARY);
         put(f, xa(18), TERMINATOR);
         return f;
     },
     RAW_MODE2},
    {"raw Mode 2 descriptor in a Form 2 sector",
     [] {
         byte_buffer f = mode2_image();
         f[xa_submode(16)] = f[xa_submode(16) + 4] = 0x28;
         return f;
     },
     NEITHER},
    {"raw Mode 2 descriptor with subheader copies that differ",
     [] {
         byte_buffer f = mode2_image();
         f[xa_submode(16) + 4] = 0x09;
         return f;
     },
     NEITHER},
    {"raw Mode 2 terminator in a Form 2 sector",
     [] {
         byte_buffer f = mode2_image();
         f[xa_submode(17)] = f[xa_submode(17) + 4] = 0x28;
         return f;
     },
     NEITHER},
    {"raw Mode 2 terminator in a Mode 1 sector",
     [] {
         byte_buffer f = mode2_image();
         f[raw_mode(17)] = 1;
         return f;
     },
     NEITHER},
    {"raw Mode 2 descriptor without sync",
     [] {
         byte_buffer f = mode2_image();
         f[16 * 2352 + 1] = 0;
         return f;
     },
     NEITHER},
    {"raw Mode 1 descriptors in Mode 2 sectors: the Mode 1 test has the say",
     [] {
         byte_buffer f = raw_image();
         f[raw_mode(16)] = 2;
         return f;
     },
     RAW_MODE1},
    {"2336-byte Mode 2 layout", mode2_2336_image, MODE2_2336},
    {"2336-byte descriptor in a Form 2 sector",
     [] {
         byte_buffer f = mode2_2336_image();
         f[16 * 2336 + 2] = f[16 * 2336 + 6] = 0x28;
         return f;
     },
     NEITHER},
    {"2336-byte terminator with subheader copies that differ",
     [] {
         byte_buffer f = mode2_2336_image();
         f[17 * 2336 + 3] = 1;
         return f;
     },
     NEITHER},
};

TEST_F(Recognition, KindFollowsTheDescriptorHeaders)
{
    for (const KindCase& c : kind_cases) {
        SCOPED_TRACE(c.name);
        put_file("image.bin", c.make());
        std::optional<sector_layout> layout;
        EXPECT_EQ(failure_of([&] { layout = detect_image_layout(opened("image.bin")); }), "");
        EXPECT_EQ(layout, c.layout);
    }
}

struct ShortCase {
    const char* name;
    std::function<byte_buffer()> make;
};

// Each step reads its whole sector, so a file that ends inside it is a read
// past the end, not an unsupported image.
const ShortCase short_cases[] = {
    {"empty file", [] { return byte_buffer{}; }},
    {"shorter than 2048-byte sector 16 (34815 bytes)", [] { return byte_buffer(34815, 0); }},
    {"2048-byte descriptor, file ends inside sector 17 (36863 bytes)",
     [] {
         byte_buffer f = cooked_image();
         f.resize(36863);
         return f;
     }},
    {"no 2048-byte descriptor, file ends inside raw sector 16 (39983 bytes)", [] { return byte_buffer(39983, 0); }},
    {"raw descriptor, file ends inside raw sector 17 (42335 bytes)",
     [] {
         byte_buffer f = raw_image();
         f.resize(42335);
         return f;
     }},
    {"2048-byte supplementary descriptor at 17, file ends inside the terminator's sector (38911 bytes)",
     [] {
         byte_buffer f = cooked_image();
         put(f, cooked(17), SUPPLEMENTARY);
         put(f, cooked(18), TERMINATOR);
         f.resize(19 * 2048 - 1);
         return f;
     }},
};

TEST_F(Recognition, ShortFilesAreReadsPastTheEnd)
{
    for (const ShortCase& c : short_cases) {
        SCOPED_TRACE(c.name);
        put_file("short.iso", c.make());
        EXPECT_EQ(failure_of([] { detect_image_layout(opened("short.iso")); }), "Read past the end");
    }
}

TEST_F(Recognition, FilesJustLongEnoughForTheirSteps)
{
    // 2048-byte layout: exactly 18 sectors.
    byte_buffer cooked_file = cooked_image();
    cooked_file.resize(36864);
    put_file("a.iso", cooked_file);
    EXPECT_EQ(detect_image_layout(opened("a.iso")), USER_DATA);

    // Raw layout: exactly 18 raw sectors.
    byte_buffer raw_file = raw_image();
    raw_file.resize(42336);
    put_file("a.bin", raw_file);
    EXPECT_EQ(detect_image_layout(opened("a.bin")), RAW_MODE1);

    // No raw descriptor: the raw test stops after sector 16, which the file holds.
    put_file("zeros", byte_buffer(39984, 0));
    EXPECT_EQ(detect_image_layout(opened("zeros")), NEITHER);
}

TEST_F(Recognition, MissingFileIsAnOpenError)
{
    EXPECT_EQ(failure_of([] { detect_image_layout(opened("absent.iso")); }), "File open error");
}

}  // namespace
