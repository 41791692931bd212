// The rules that name what an unrecognised image is: each fires on the
// bytes it was written for, and none on its near misses, on zeros, random
// bytes or the short and damaged images recognition refuses without a word.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "job/job.h"
#include "media/media.h"
#include "support/scratch_dir.h"

namespace {

constexpr std::uint8_t SYNC[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

void put_text(byte_buffer& bytes, std::size_t at, const char* text)
{
    const std::size_t n = std::strlen(text);
    if (bytes.size() < at + n) bytes.resize(at + n);
    std::memcpy(bytes.data() + at, text, n);
}

void put_sync(byte_buffer& bytes, std::size_t at)
{
    if (bytes.size() < at + sizeof SYNC) bytes.resize(at + sizeof SYNC);
    std::memcpy(bytes.data() + at, SYNC, sizeof SYNC);
}

byte_buffer random_bytes(std::size_t n, unsigned seed)
{
    std::mt19937 generator(seed);
    byte_buffer out(n);
    for (std::uint8_t& b : out)
        b = static_cast<std::uint8_t>(generator());
    return out;
}

// Raw sectors of size bytes, each with its sync and the header of its LBA
// counted from first_lba.
byte_buffer raw_sectors(std::size_t count, std::size_t size, std::int64_t first_lba = 0)
{
    byte_buffer out(count * size, 0);
    for (std::size_t k = 0; k < count; ++k) {
        put_sync(out, k * size);
        const std::int64_t frames = first_lba + static_cast<std::int64_t>(k) + 150;
        const auto bcd = [](std::int64_t v) { return static_cast<std::uint8_t>((v / 10) << 4 | v % 10); };
        out[k * size + 12] = bcd(frames / 4500);
        out[k * size + 13] = bcd(frames / 75 % 60);
        out[k * size + 14] = bcd(frames % 75);
        out[k * size + 15] = 1;
    }
    return out;
}

// UDF alone: BEA01, NSR02, TEA01 from sector 16 and an anchor at 256
// whose tag names its own sector and sums right.
byte_buffer udf_only_image()
{
    byte_buffer out(300 * 2048, 0);
    put_text(out, 16 * 2048 + 1, "BEA01");
    put_text(out, 17 * 2048 + 1, "NSR02");
    put_text(out, 18 * 2048 + 1, "TEA01");
    std::uint8_t* tag = out.data() + 256 * 2048;
    tag[0] = 2;
    put_le32(tag + 12, 256);
    std::uint8_t sum = 0;
    for (std::size_t i = 0; i < 16; ++i)
        if (i != 4) sum = static_cast<std::uint8_t>(sum + tag[i]);
    tag[4] = sum;
    return out;
}

// CD audio: 40 raw sectors of a tone, no sync anywhere.
byte_buffer audio_image(std::size_t sectors = 40)
{
    byte_buffer out(sectors * 2352);
    for (std::size_t i = 0; i < out.size(); ++i)
        out[i] = static_cast<std::uint8_t>((i * 37) % 251);
    return out;
}

struct KindCase {
    const char* name;
    std::function<byte_buffer()> image;
    reason_id reason;
    std::int64_t figure;
};

const KindCase kind_cases[] = {
    {"chd",
     [] {
         byte_buffer b = random_bytes(50000, 1);
         put_text(b, 0, "MComprHD");
         return b;
     },
     reason_id::chd_image, 0},
    {"chd-magic-not-at-0",
     [] {
         byte_buffer b = random_bytes(50000, 1);
         put_text(b, 1, "MComprHD");
         return b;
     },
     reason_id::none, 0},
    {"ecm",
     [] {
         byte_buffer b = random_bytes(50000, 2);
         put_text(b, 0, "ECM");
         b[3] = 0;
         return b;
     },
     reason_id::ecm_image, 0},
    {"ecm-without-its-zero",
     [] {
         byte_buffer b = random_bytes(50000, 2);
         put_text(b, 0, "ECM!");
         return b;
     },
     reason_id::none, 0},
    {"2448-byte-sectors", [] { return raw_sectors(20, 2448); }, reason_id::subchannel_sectors, 0},
    {"2448-apart-but-2352-too",
     [] {
         byte_buffer b = raw_sectors(20, 2448);
         put_sync(b, 2352);
         return b;
     },
     reason_id::none, 0},
    {"udf-only", udf_only_image, reason_id::udf_only, 0},
    {"udf-without-anchor",
     [] {
         byte_buffer b = udf_only_image();
         b[256 * 2048] = 0;
         return b;
     },
     reason_id::none, 0},
    {"udf-anchor-bad-checksum",
     [] {
         byte_buffer b = udf_only_image();
         ++b[256 * 2048 + 4];
         return b;
     },
     reason_id::none, 0},
    {"udf-without-nsr",
     [] {
         byte_buffer b = udf_only_image();
         put_text(b, 17 * 2048 + 1, "BOOT2");
         return b;
     },
     reason_id::none, 0},
    {"udf-beside-iso9660",
     [] {
         byte_buffer b = udf_only_image();
         put_text(b, 16 * 2048 + 1, "CD001");
         return b;
     },
     reason_id::none, 0},
    {"pregap-kept", [] { return raw_sectors(200, 2352, -150); }, reason_id::first_lba_elsewhere, -150},
    {"dreamcast-track", [] { return raw_sectors(40, 2352, 45000); }, reason_id::first_lba_elsewhere, 45000},
    {"raw-from-lba-0", [] { return raw_sectors(40, 2352); }, reason_id::none, 0},
    {"raw-header-not-bcd",
     [] {
         byte_buffer b = raw_sectors(40, 2352, 45000);
         b[13] = 0x6A;
         return b;
     },
     reason_id::none, 0},
    {"cd-audio", [] { return audio_image(); }, reason_id::cd_audio_only, 0},
    {"cd-audio-silent-start",
     [] {
         byte_buffer b = audio_image(200);
         std::memset(b.data(), 0, 150 * 2352);
         return b;
     },
     reason_id::cd_audio_only, 0},
    {"audio-31-sectors", [] { return audio_image(31); }, reason_id::none, 0},
    {"audio-partial-sector",
     [] {
         byte_buffer b = audio_image();
         b.push_back(1);
         return b;
     },
     reason_id::none, 0},
    {"audio-with-a-sync",
     [] {
         byte_buffer b = audio_image();
         put_sync(b, 31 * 2352);
         return b;
     },
     reason_id::none, 0},
    {"zero-bytes", [] { return byte_buffer(40 * 2352, 0); }, reason_id::none, 0},
    {"random-bytes", [] { return random_bytes(100000, 5); }, reason_id::none, 0},
    // Noise of whole raw sectors is CD audio as far as the bytes tell.
    {"noise_of_whole_raw_sectors", [] { return random_bytes(40 * 2352, 6); }, reason_id::cd_audio_only, 0},
    {"short-raw-terminator-image", [] { return audio_image(18); }, reason_id::none, 0},
};

class ImageKinds : public ::testing::TestWithParam<KindCase> {};

TEST_P(ImageKinds, FirstRuleThatFiresNamesTheImage)
{
    const KindCase& c = GetParam();
    const byte_buffer image = c.image();
    const std::size_t head = std::min(image.size(), KIND_HEAD_BYTES);
    const auto rest_zero = [&] {
        return std::all_of(image.begin() + static_cast<std::ptrdiff_t>(head), image.end(),
                           [](std::uint8_t b) { return b == 0; });
    };
    const image_kind kind = kind_of_unrecognised({image.data(), head}, image.size(), rest_zero);
    EXPECT_EQ(kind.reason, c.reason);
    EXPECT_EQ(kind.figure, c.figure);
}

INSTANTIATE_TEST_SUITE_P(Table, ImageKinds, ::testing::ValuesIn(kind_cases), [](const auto& info) {
    std::string name = info.param.name;
    for (char& ch : name)
        if (ch == '-') ch = '_';
    return name;
});

// Only bytes past the head decide whether an image that starts silent is CD
// audio or all zero, and they are read only then.
TEST(ImageKinds, SilentHeadAsksForTheRest)
{
    const byte_buffer zeros(40 * 2352, 0);
    int asked = 0;
    const auto rest = [&](bool zero) {
        return [&asked, zero] {
            ++asked;
            return zero;
        };
    };
    EXPECT_EQ(kind_of_unrecognised(zeros, zeros.size(), rest(true)).reason, reason_id::none);
    EXPECT_EQ(kind_of_unrecognised(zeros, 600 * 2352, rest(false)).reason, reason_id::cd_audio_only);
    EXPECT_EQ(asked, 2);
    const byte_buffer tone = audio_image();
    EXPECT_EQ(kind_of_unrecognised(tone, tone.size(), rest(true)).reason, reason_id::cd_audio_only);
    EXPECT_EQ(asked, 2);
}

// ---- Nero footers -----------------------------------------------------------

byte_buffer chunk(const char* id, std::size_t length)
{
    byte_buffer out(8 + length, 0xA5);
    std::memcpy(out.data(), id, 4);
    put_be32(out.data() + 4, static_cast<std::uint32_t>(length));
    return out;
}

byte_buffer joined(std::initializer_list<byte_buffer> parts)
{
    byte_buffer out;
    for (const byte_buffer& p : parts)
        out.insert(out.end(), p.begin(), p.end());
    return out;
}

byte_buffer ner5(std::uint64_t offset)
{
    byte_buffer out{'N', 'E', 'R', '5', 0, 0, 0, 0, 0, 0, 0, 0};
    put_be32(out.data() + 4, static_cast<std::uint32_t>(offset >> 32));
    put_be32(out.data() + 8, static_cast<std::uint32_t>(offset));
    return out;
}

byte_buffer nero(std::uint32_t offset)
{
    byte_buffer out{'N', 'E', 'R', 'O', 0, 0, 0, 0};
    put_be32(out.data() + 4, offset);
    return out;
}

std::optional<byte_range> named(const byte_buffer& file)
{
    const std::size_t tail = std::min<std::size_t>(file.size(), 12);
    return nero_chunk_list_named({file.data() + file.size() - tail, tail}, file.size());
}

TEST(NeroFooter, NamesTheChunkListUpToTheFooter)
{
    const byte_buffer sectors(5 * 2336, 0);
    const byte_buffer chunks = joined({chunk("ETN2", 32), chunk("SINF", 4), chunk("END!", 0)});
    const byte_buffer v2 = joined({sectors, chunks, ner5(sectors.size())});
    ASSERT_TRUE(named(v2));
    EXPECT_EQ(named(v2)->first, sectors.size());
    EXPECT_EQ(named(v2)->end, sectors.size() + chunks.size());
    const byte_buffer v1 = joined({sectors, chunks, nero(static_cast<std::uint32_t>(sectors.size()))});
    ASSERT_TRUE(named(v1));
    EXPECT_EQ(named(v1)->end, sectors.size() + chunks.size());
    EXPECT_TRUE(is_nero_chunk_list(chunks));

    // Footers that name nothing: no identifier, an offset at or past the
    // footer, or no room for a chunk's header.
    EXPECT_FALSE(named(sectors));
    EXPECT_FALSE(named(joined({sectors, chunks, ner5(sectors.size() + chunks.size())})));
    EXPECT_FALSE(named(joined({sectors, chunks, ner5(~std::uint64_t{0})})));
    EXPECT_FALSE(
        named(joined({sectors, chunks, nero(static_cast<std::uint32_t>(sectors.size() + chunks.size() - 4))})));
    EXPECT_FALSE(named(ner5(0)));
}

TEST(NeroFooter, ChunkListMustEndInEnd)
{
    EXPECT_TRUE(is_nero_chunk_list(chunk("END!", 0)));
    EXPECT_TRUE(is_nero_chunk_list(joined({chunk("CUEX", 32), chunk("DAOX", 70), chunk("END!", 0)})));
    EXPECT_FALSE(is_nero_chunk_list(joined({chunk("CUEX", 32), chunk("DAOX", 70)})));
    // A length that runs past the list, or a list too short for a header.
    byte_buffer overlong = joined({chunk("CUEX", 32), chunk("END!", 0)});
    put_be32(overlong.data() + 4, 33);
    EXPECT_FALSE(is_nero_chunk_list(overlong));
    EXPECT_FALSE(is_nero_chunk_list(byte_buffer{'E', 'N', 'D', '!'}));
    EXPECT_FALSE(is_nero_chunk_list(random_bytes(4096, 9)));
}

using NeroFile = in_scratch_dir;

TEST_F(NeroFile, FooterIsFoundInTheFile)
{
    const byte_buffer sectors(20 * 2336, 0);
    const byte_buffer chunks = joined({chunk("ETNF", 20), chunk("END!", 0)});
    put_file("v2.nrg", joined({sectors, chunks, ner5(sectors.size())}));
    put_file("broken.nrg", joined({sectors, chunk("ETNF", 20), ner5(sectors.size())}));
    put_file("plain.img", sectors);
    put_file("tiny.img", {'N', 'E', 'R'});
    EXPECT_TRUE(has_nero_footer(opened("v2.nrg")));
    EXPECT_FALSE(has_nero_footer(opened("broken.nrg")));
    EXPECT_FALSE(has_nero_footer(opened("plain.img")));
    EXPECT_FALSE(has_nero_footer(opened("tiny.img")));
}

}  // namespace
