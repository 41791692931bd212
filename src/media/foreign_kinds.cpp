// Images of kinds the tool does not take, told by exact rules over their
// bytes: what a refusal names so the user knows what to do instead. Each
// rule is narrow on purpose: random bytes, zeros, short files and images
// that are merely damaged must match none of them.
#include <algorithm>
#include <cstring>

#include "media/media.h"

namespace {

constexpr std::uint8_t SYNC_PATTERN[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// MAME's CHD files and ECM files announce themselves at byte 0.
constexpr char CHD_MAGIC[] = "MComprHD";
constexpr std::uint8_t ECM_MAGIC[4] = {'E', 'C', 'M', 0};

// Raw sectors with 96 bytes of subchannel data after each.
constexpr std::size_t SUBCHANNEL_SECTOR_SIZE = 2448;

// A raw sector's header address: minute, second, frame in BCD, 150 frames
// (00:02:00) ahead of the LBA.
constexpr std::int64_t FRAMES_PER_SECOND = 75;
constexpr std::int64_t SECONDS_PER_MINUTE = 60;
constexpr std::int64_t LBA_0_FRAMES = 150;

// CD audio: whole raw sectors, the first 32 looked at.
constexpr std::uint64_t AUDIO_SECTORS_LOOKED_AT = 32;

// Nero's footers, and the most bytes a chunk list is read in (its chunks
// describe the disc's tracks: a few hundred bytes in practice).
constexpr std::size_t NER5_FOOTER_SIZE = 12;
constexpr std::size_t NERO_FOOTER_SIZE = 8;
constexpr std::size_t FOOTER_OFFSET = 4;
constexpr std::size_t CHUNK_HEADER_SIZE = 8;
constexpr std::size_t CHUNK_LENGTH = 4;  // BE 32-bit
constexpr std::uint64_t MOST_CHUNK_LIST_BYTES = std::uint64_t{1} << 24;

bool holds_at(std::span<const std::uint8_t> bytes, std::size_t at, const void* pattern, std::size_t length)
{
    return at <= bytes.size() && length <= bytes.size() - at && std::memcmp(bytes.data() + at, pattern, length) == 0;
}

bool sync_at(std::span<const std::uint8_t> bytes, std::size_t at)
{
    return holds_at(bytes, at, SYNC_PATTERN, sizeof SYNC_PATTERN);
}

// 0 to 99 from one BCD byte; none for a byte that is no BCD.
std::optional<std::int64_t> from_bcd(std::uint8_t byte)
{
    if ((byte >> 4) > 9 || (byte & 0x0F) > 9) return std::nullopt;
    return (byte >> 4) * 10 + (byte & 0x0F);
}

}  // namespace

bool holds_udf_anchor(const std::uint8_t* user_data)
{
    const udf_tag_view tag{const_cast<std::uint8_t*>(user_data)};
    return tag.identifier() == UDF_TAG_ANCHOR && tag.location() == UDF_ANCHOR_LBA &&
           tag.checksum() == tag.computed_checksum();
}

bool is_chd_image(std::span<const std::uint8_t> head)
{
    return holds_at(head, 0, CHD_MAGIC, sizeof CHD_MAGIC - 1);
}

bool is_ecm_image(std::span<const std::uint8_t> head)
{
    return holds_at(head, 0, ECM_MAGIC, sizeof ECM_MAGIC);
}

bool has_subchannel_sectors(std::span<const std::uint8_t> head)
{
    return sync_at(head, 0) && sync_at(head, SUBCHANNEL_SECTOR_SIZE) && sync_at(head, 2 * SUBCHANNEL_SECTOR_SIZE) &&
           !sync_at(head, RAW_SECTOR_SIZE);
}

std::optional<std::int64_t> raw_first_sector_lba(std::span<const std::uint8_t> head)
{
    if (!sync_at(head, 0) || head.size() < SECTOR_MODE) return std::nullopt;
    const std::optional<std::int64_t> minute = from_bcd(head[SECTOR_HEADER]);
    const std::optional<std::int64_t> second = from_bcd(head[SECTOR_HEADER + 1]);
    const std::optional<std::int64_t> frame = from_bcd(head[SECTOR_HEADER + 2]);
    if (!minute || !second || !frame || *second >= SECONDS_PER_MINUTE || *frame >= FRAMES_PER_SECOND)
        return std::nullopt;
    const std::int64_t lba = (*minute * SECONDS_PER_MINUTE + *second) * FRAMES_PER_SECOND + *frame - LBA_0_FRAMES;
    if (lba == 0) return std::nullopt;
    return lba;
}

bool may_be_cd_audio(std::span<const std::uint8_t> head, std::uint64_t size)
{
    if (size % RAW_SECTOR_SIZE != 0 || size < AUDIO_SECTORS_LOOKED_AT * RAW_SECTOR_SIZE) return false;
    for (std::uint64_t sector = 0; sector < AUDIO_SECTORS_LOOKED_AT; ++sector)
        if (sync_at(head, static_cast<std::size_t>(sector * RAW_SECTOR_SIZE))) return false;
    return true;
}

std::optional<byte_range> nero_chunk_list_named(std::span<const std::uint8_t> tail, std::uint64_t size)
{
    std::uint64_t first = 0;
    std::uint64_t end = 0;
    if (tail.size() >= NER5_FOOTER_SIZE && size >= NER5_FOOTER_SIZE &&
        holds_at(tail, tail.size() - NER5_FOOTER_SIZE, "NER5", 4)) {
        first = get_be64(tail.data() + tail.size() - NER5_FOOTER_SIZE + FOOTER_OFFSET);
        end = size - NER5_FOOTER_SIZE;
    } else if (tail.size() >= NERO_FOOTER_SIZE && size >= NERO_FOOTER_SIZE &&
               holds_at(tail, tail.size() - NERO_FOOTER_SIZE, "NERO", 4)) {
        first = get_be32(tail.data() + tail.size() - NERO_FOOTER_SIZE + FOOTER_OFFSET);
        end = size - NERO_FOOTER_SIZE;
    } else {
        return std::nullopt;
    }
    if (first >= end || end - first < CHUNK_HEADER_SIZE) return std::nullopt;
    return byte_range{first, end};
}

bool is_nero_chunk_list(std::span<const std::uint8_t> chunks)
{
    for (std::uint64_t at = 0; chunks.size() - at >= CHUNK_HEADER_SIZE;) {
        const std::uint8_t* chunk = chunks.data() + at;
        if (std::memcmp(chunk, "END!", 4) == 0) return true;
        const std::uint64_t length = get_be32(chunk + CHUNK_LENGTH);
        if (length > chunks.size() - at - CHUNK_HEADER_SIZE) return false;
        at += CHUNK_HEADER_SIZE + length;
    }
    return false;
}

bool has_nero_footer(const held_file& image)
{
    const std::uint64_t size = length_of(image);
    const std::uint64_t tail_size = std::min<std::uint64_t>(size, NER5_FOOTER_SIZE);
    const byte_buffer tail = read_bytes_at(image, size - tail_size, tail_size);
    const std::optional<byte_range> list = nero_chunk_list_named(tail, size);
    if (!list || list->end - list->first > MOST_CHUNK_LIST_BYTES) return false;
    return is_nero_chunk_list(read_bytes_at(image, list->first, list->end - list->first));
}
