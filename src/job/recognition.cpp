// Which layout an image stores its sectors in, from its volume descriptor
// set alone: the primary descriptor at LBA 16, then one descriptor a sector
// up to the first terminator.
#include <cstring>

#include "job/job.h"
#include "media/media.h"

namespace {

constexpr std::size_t HEADER_TYPE = 0;
constexpr std::size_t HEADER_VERSION = 6;
constexpr std::uint8_t STANDARD_ID[5] = {'C', 'D', '0', '0', '1'};

constexpr std::uint8_t TYPE_BOOT_RECORD = 0;
constexpr std::uint8_t TYPE_PRIMARY = 1;
constexpr std::uint8_t TYPE_SUPPLEMENTARY = 2;  // also the enhanced descriptor of ISO 9660:1999
constexpr std::uint8_t TYPE_PARTITION = 3;
constexpr std::uint8_t TYPE_TERMINATOR = 255;

// The primary descriptor and the terminator also have a zero eighth byte.
bool is_framing(const std::uint8_t* d, std::uint8_t type)
{
    return d[HEADER_TYPE] == type && std::memcmp(d + 1, STANDARD_ID, sizeof STANDARD_ID) == 0 &&
           d[HEADER_VERSION] == 1 && d[HEADER_VERSION + 1] == 0;
}

// A descriptor that may stand between the two: a supplementary descriptor
// is version 1 (Joliet) or 2 (enhanced); the others are version 1.
bool is_member(const std::uint8_t* d)
{
    if (std::memcmp(d + 1, STANDARD_ID, sizeof STANDARD_ID) != 0) return false;
    switch (d[HEADER_TYPE]) {
    case TYPE_BOOT_RECORD:
    case TYPE_PRIMARY:
    case TYPE_PARTITION:
        return d[HEADER_VERSION] == 1;
    case TYPE_SUPPLEMENTARY:
        return d[HEADER_VERSION] == 1 || d[HEADER_VERSION] == 2;
    default:
        return false;
    }
}

// Whether the image holds a sound descriptor set in the layout: each sector
// read only once the ones before it passed, so that a short file is a read
// past the end exactly where today's walk would meet it.
bool sound_set(const held_file& image, sector_layout layout)
{
    const sector_file sectors{image, layout};
    const std::uint64_t at = data_offset_of(layout);
    const byte_buffer pvd = read_sectors(sectors, PVD_LBA, 1);
    if (!is_framing(pvd.data() + at, TYPE_PRIMARY)) return false;
    // A Mode 1 image was never asked what its primary descriptor's sector is.
    if (is_mode2_layout(layout) && !sector_of_layout(pvd.data(), layout)) return false;
    for (std::uint32_t lba = PVD_LBA + 1; lba <= LAST_TERMINATOR_LBA; ++lba) {
        const byte_buffer sector = read_sectors(sectors, lba, 1);
        const std::uint8_t* d = sector.data() + at;
        if (is_framing(d, TYPE_TERMINATOR)) return sector_of_layout(sector.data(), layout);
        if (!is_member(d)) return false;
    }
    return false;
}

// UDF's volume recognition sequence: descriptors of 2048 bytes from byte
// 32768, their identifier at byte 1; the anchor volume descriptor pointer
// at sector 256.
constexpr std::size_t VRS_FIRST_SECTOR = 16;
constexpr std::size_t VRS_IDENTIFIER = 1;
constexpr std::size_t VRS_IDENTIFIER_SIZE = 5;

bool holds_at(std::span<const std::uint8_t> bytes, std::size_t at, const void* pattern, std::size_t length)
{
    return at <= bytes.size() && length <= bytes.size() - at && std::memcmp(bytes.data() + at, pattern, length) == 0;
}

bool is_vrs_identifier(const std::uint8_t* id)
{
    static const char* const known[] = {"BEA01", "NSR02", "NSR03", "TEA01", "BOOT2", "CDW02"};
    return std::any_of(std::begin(known), std::end(known),
                       [&](const char* k) { return std::memcmp(id, k, VRS_IDENTIFIER_SIZE) == 0; });
}

bool udf_anchor_at_256(std::span<const std::uint8_t> head)
{
    const std::size_t at = std::size_t{UDF_ANCHOR_LBA} * USER_SIZE;
    return head.size() >= at + udf_tag_view::SIZE && holds_udf_anchor(head.data() + at);
}

bool all_zero(std::span<const std::uint8_t> bytes)
{
    return std::all_of(bytes.begin(), bytes.end(), [](std::uint8_t b) { return b == 0; });
}

// Whether every byte of the file from offset on is zero, read a piece at a time.
bool zero_from(const held_file& file, std::uint64_t offset)
{
    constexpr std::uint64_t PIECE = std::uint64_t{1} << 20;
    const std::uint64_t size = length_of(file);
    byte_buffer piece = allocate_zeroed(std::min(PIECE, size > offset ? size - offset : 0), 1);
    for (std::uint64_t at = offset; at < size; at += PIECE) {
        const std::uint64_t n = std::min(PIECE, size - at);
        read_bytes_into(file, at, n, piece.data());
        if (!all_zero({piece.data(), static_cast<std::size_t>(n)})) return false;
    }
    return true;
}

}  // namespace

std::optional<sector_layout> detect_image_layout(const held_file& image)
{
    // The 2048-byte layout is tried first; a match there is final.
    if (sound_set(image, sector_layout::user_data_2048)) return sector_layout::user_data_2048;
    if (sound_set(image, sector_layout::raw_mode1_2352)) return sector_layout::raw_mode1_2352;
    // Raw Mode 2 after raw Mode 1, and the 2336-byte sectors, which have no
    // sync to tell them by, last.
    if (sound_set(image, sector_layout::raw_mode2_2352)) return sector_layout::raw_mode2_2352;
    if (sound_set(image, sector_layout::mode2_2336)) return sector_layout::mode2_2336;
    return std::nullopt;
}

bool is_udf_only(std::span<const std::uint8_t> head)
{
    if (holds_at(head, VRS_FIRST_SECTOR * USER_SIZE + VRS_IDENTIFIER, "CD001", VRS_IDENTIFIER_SIZE)) return false;
    bool beginning = false;
    bool nsr = false;
    for (std::size_t sector = VRS_FIRST_SECTOR; sector < UDF_ANCHOR_LBA; ++sector) {
        const std::size_t at = sector * USER_SIZE + VRS_IDENTIFIER;
        if (at + VRS_IDENTIFIER_SIZE > head.size() || !is_vrs_identifier(head.data() + at)) break;
        beginning = beginning || holds_at(head, at, "BEA01", VRS_IDENTIFIER_SIZE);
        nsr = nsr || (beginning && (holds_at(head, at, "NSR02", VRS_IDENTIFIER_SIZE) ||
                                    holds_at(head, at, "NSR03", VRS_IDENTIFIER_SIZE)));
    }
    return nsr && udf_anchor_at_256(head);
}

image_kind kind_of_unrecognised(std::span<const std::uint8_t> head, std::uint64_t size,
                                const std::function<bool()>& rest_all_zero)
{
    if (is_chd_image(head)) return {reason_id::chd_image};
    if (is_ecm_image(head)) return {reason_id::ecm_image};
    if (has_subchannel_sectors(head)) return {reason_id::subchannel_sectors};
    if (is_udf_only(head)) return {reason_id::udf_only};
    if (const std::optional<std::int64_t> lba = raw_first_sector_lba(head))
        return {reason_id::first_lba_elsewhere, *lba};
    if (may_be_cd_audio(head, size) && !(all_zero(head) && rest_all_zero())) return {reason_id::cd_audio_only};
    return {};
}

sector_layout recognised_layout(const held_file& image)
{
    const std::optional<sector_layout> layout = detect_image_layout(image);
    if (layout) return *layout;
    const std::uint64_t size = length_of(image);
    const std::size_t head_size = static_cast<std::size_t>(std::min<std::uint64_t>(size, KIND_HEAD_BYTES));
    const byte_buffer head = read_bytes_at(image, 0, head_size);
    const image_kind kind = kind_of_unrecognised(head, size, [&] { return zero_from(image, head_size); });
    fail(message_id::image_not_supported, kind.reason, kind.figure);
}
