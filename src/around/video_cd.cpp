// Video CD tables: where a disc keeps them, their signatures, and the
// offsets of the sector addresses (BCD minute:second:frame) in each.
#include <algorithm>
#include <cstring>
#include <string_view>

#include "around/video_cd.h"
#include "iso9660/iso9660.h"
#include "media/media.h"
#include "sector/sector.h"

namespace {

// Every table opens with an 8-byte signature; a 16-bit big-endian count
// follows the version and a reserved (or profile) byte.
constexpr std::size_t TABLE_SIGNATURE = 0;
constexpr std::size_t SIGNATURE_LENGTH = 8;
constexpr std::size_t TABLE_VERSION = 8;
constexpr std::size_t TABLE_COUNT = 10;
constexpr std::size_t MSF_LENGTH = 3;

// INFO.VCD / INFO.SVD: the first sector of the segment play item area.
constexpr std::size_t INFO_FIRST_SEGMENT = 48;

// ENTRIES.VCD / ENTRIES.SVD: up to 500 entries of a BCD track number and
// the entry's address.
constexpr std::size_t ENTRIES_FIRST = 12;
constexpr std::size_t ENTRY_LENGTH = 4;
constexpr std::size_t ENTRY_ADDRESS = 1;
constexpr std::size_t MAX_ENTRIES = 500;

// SEARCH.DAT: the interval byte, then the scan points.
constexpr std::size_t SEARCH_POINTS = 13;

// SCANDATA.DAT of a Video CD 2.0: the scan points right after the count.
constexpr std::uint8_t SCANDATA_VERSION_VCD2 = 2;
constexpr std::size_t SCANDATA_V2_POINTS = 12;

// SCANDATA.DAT of a Super Video CD: the table's entry count (at
// TABLE_COUNT), the MPEG tracks and the segments recorded, then a playing
// time per track, an index per segment, the index of the tracks' first
// entry, a track number and offset per track, and last the table of
// sector addresses.
constexpr std::uint8_t SCANDATA_VERSION_SVCD = 1;
constexpr std::size_t SCANDATA_V1_TRACKS = 12;
constexpr std::size_t SCANDATA_V1_SEGMENTS = 14;
constexpr std::size_t SCANDATA_V1_TIMES = 16;
constexpr std::size_t SEGMENT_INDEX_LENGTH = 2;
constexpr std::size_t TRACK_START_INDEX_LENGTH = 2;
constexpr std::size_t TRACK_OFFSET_LENGTH = 3;

constexpr std::uint32_t FRAMES_PER_SECOND = 75;
constexpr std::uint32_t SECONDS_PER_MINUTE = 60;
constexpr std::uint32_t LSN_0_FRAMES = 2 * FRAMES_PER_SECOND;   // 00:02:00
constexpr std::uint32_t LAST_FRAME = 99 * 4500 + 59 * 75 + 74;  // 99:59:74

// The INFO file lies at 00:04:00.
constexpr std::uint32_t INFO_LSN = 150;
constexpr std::string_view INFO_SIGNATURES[] = {"VIDEO_CD", "SUPERVCD", "HQ-VCD  "};

struct table_place {
    const char* path;
    vcd_table_kind kind;
    std::string_view signatures[3];
};

// A Video CD keeps its tables in VCD/, a Super Video CD (and an HQ-VCD) in
// SVCD/; either ENTRIES file may carry either signature (a Super Video
// CD's mostly carries the Video CD's, a Video CD 3.0's the other).
constexpr table_place VCD_TABLES[] = {
    {"/VCD/INFO.VCD", vcd_table_kind::info, {"VIDEO_CD"}},
    {"/VCD/ENTRIES.VCD", vcd_table_kind::entries, {"ENTRYVCD", "ENTRYSVD"}},
};
constexpr table_place SVCD_TABLES[] = {
    {"/SVCD/INFO.SVD", vcd_table_kind::info, {"SUPERVCD", "HQ-VCD  "}},
    {"/SVCD/ENTRIES.SVD", vcd_table_kind::entries, {"ENTRYVCD", "ENTRYSVD"}},
    {"/SVCD/SEARCH.DAT", vcd_table_kind::search, {"SEARCHSV"}},
};
constexpr const char* SCANDATA_PATH = "/EXT/SCANDATA.DAT";
constexpr std::string_view SCANDATA_SIGNATURE = "SCAN_VCD";

std::uint32_t from_bcd(std::uint8_t value)
{
    return (value >> 4) * 10u + (value & 0x0F);
}

bool is_bcd(std::uint8_t value)
{
    return (value >> 4) <= 9 && (value & 0x0F) <= 9;
}

bool signed_as(const byte_buffer& bytes, std::string_view signature)
{
    return !signature.empty() && bytes.size() >= SIGNATURE_LENGTH &&
           std::memcmp(bytes.data() + TABLE_SIGNATURE, signature.data(), SIGNATURE_LENGTH) == 0;
}

// The file at path, when its data lies in the image.
std::optional<vcd_table> table_at(const sector_file& image, tree_root root, const char* path, vcd_table_kind kind)
{
    const std::optional<found_record> record = find_file_record(image, path, root);
    if (!record || (record->flags & FLAG_DIRECTORY) != 0 || record->size == 0) return std::nullopt;
    const std::uint64_t read = std::min(record->size, MAX_VCD_TABLE_BYTES);
    if (record->extent + user_sectors(read) > image.sectors()) return std::nullopt;
    return vcd_table{kind, record->extent, record->size, path};
}

// count fields of length bytes from first on, as far as the bytes go.
void add_fields(std::vector<std::size_t>& fields, std::size_t first, std::size_t count, std::size_t length,
                std::size_t address, std::size_t size)
{
    for (std::size_t k = 0; k < count && first + k * length + address + MSF_LENGTH <= size; ++k)
        fields.push_back(first + k * length + address);
}

std::size_t count_at(std::span<const std::uint8_t> bytes, std::size_t offset)
{
    return offset + 2 <= bytes.size() ? get_be16(bytes.data() + offset) : 0;
}

}  // namespace

std::optional<std::uint32_t> lsn_of_msf(const std::uint8_t* msf)
{
    if (!is_bcd(msf[0]) || !is_bcd(msf[1]) || !is_bcd(msf[2])) return std::nullopt;
    const std::uint32_t frames =
        (from_bcd(msf[0]) * SECONDS_PER_MINUTE + from_bcd(msf[1])) * FRAMES_PER_SECOND + from_bcd(msf[2]);
    if (from_bcd(msf[1]) >= SECONDS_PER_MINUTE || from_bcd(msf[2]) >= FRAMES_PER_SECOND || frames < LSN_0_FRAMES)
        return std::nullopt;
    return frames - LSN_0_FRAMES;
}

bool write_msf(std::uint32_t lsn, std::uint8_t* msf)
{
    if (lsn > LAST_FRAME - LSN_0_FRAMES) return false;
    const std::uint32_t frames = lsn + LSN_0_FRAMES;
    msf[0] = to_bcd(frames / (SECONDS_PER_MINUTE * FRAMES_PER_SECOND));
    msf[1] = to_bcd(frames / FRAMES_PER_SECOND % SECONDS_PER_MINUTE);
    msf[2] = to_bcd(frames % FRAMES_PER_SECOND);
    return true;
}

std::vector<std::size_t> vcd_address_fields(vcd_table_kind kind, std::span<const std::uint8_t> bytes)
{
    std::vector<std::size_t> fields;
    const std::size_t size = bytes.size();
    switch (kind) {
    case vcd_table_kind::info:
        add_fields(fields, INFO_FIRST_SEGMENT, 1, MSF_LENGTH, 0, size);
        break;
    case vcd_table_kind::entries:
        add_fields(fields, ENTRIES_FIRST, std::min(count_at(bytes, TABLE_COUNT), MAX_ENTRIES), ENTRY_LENGTH,
                   ENTRY_ADDRESS, size);
        break;
    case vcd_table_kind::search:
        add_fields(fields, SEARCH_POINTS, count_at(bytes, TABLE_COUNT), MSF_LENGTH, 0, size);
        break;
    case vcd_table_kind::scandata_v2:
        add_fields(fields, SCANDATA_V2_POINTS, count_at(bytes, TABLE_COUNT), MSF_LENGTH, 0, size);
        break;
    case vcd_table_kind::scandata_v1: {
        // The playing times are durations, not addresses: passed over.
        const std::size_t tracks = count_at(bytes, SCANDATA_V1_TRACKS);
        const std::size_t table = SCANDATA_V1_TIMES + tracks * MSF_LENGTH +
                                  count_at(bytes, SCANDATA_V1_SEGMENTS) * SEGMENT_INDEX_LENGTH +
                                  TRACK_START_INDEX_LENGTH + tracks * TRACK_OFFSET_LENGTH;
        if (SCANDATA_V1_SEGMENTS + 2 <= size)
            add_fields(fields, table, count_at(bytes, TABLE_COUNT), MSF_LENGTH, 0, size);
        break;
    }
    }
    return fields;
}

vcd_rewrite rewrite_vcd_addresses(vcd_table_kind kind, std::span<std::uint8_t> bytes, const address_move& move)
{
    for (std::size_t field : vcd_address_fields(kind, bytes)) {
        std::uint8_t* msf = bytes.data() + field;
        const std::optional<std::uint32_t> lsn = lsn_of_msf(msf);
        if (!lsn) continue;
        const moved m = move(*lsn);
        if (m.refused) return vcd_rewrite::refused;
        if (m.shift == 0) continue;
        const std::int64_t to = std::int64_t{*lsn} + m.shift;
        if (to < 0 || !write_msf(static_cast<std::uint32_t>(to), msf)) return vcd_rewrite::past_100_min;
    }
    return vcd_rewrite::done;
}

byte_buffer read_vcd_table(const sector_file& image, const vcd_table& table)
{
    const std::uint32_t length = std::min(table.size, MAX_VCD_TABLE_BYTES);
    const std::uint64_t count = user_sectors(length);
    byte_buffer sectors = read_sectors(image, table.extent, count);
    byte_buffer bytes = allocate_zeroed(1, length);
    const stored_sectors stored{sectors.data(), count, image.layout};
    for (std::uint32_t k = 0; k < length; ++k)
        bytes[k] = stored.user_byte(k);
    return bytes;
}

void write_vcd_table(const sector_file& image, std::uint32_t lba, const byte_buffer& bytes)
{
    patch_sectors(image, lba, user_sectors(bytes.size()), [&](const stored_sectors& sectors) {
        for (std::size_t k = 0; k < bytes.size(); ++k)
            sectors.user_byte(k) = bytes[k];
        return true;
    });
}

namespace {

// The tables of one kind of disc, in its folder: none without its signed INFO file.
std::vector<vcd_table> tables_of_disc(const sector_file& image, tree_root root, std::span<const table_place> places)
{
    std::vector<vcd_table> tables;
    for (const table_place& place : places) {
        const std::optional<vcd_table> table = table_at(image, root, place.path, place.kind);
        const bool signed_right = table && std::any_of(std::begin(place.signatures), std::end(place.signatures),
                                                       [&, bytes = read_vcd_table(image, *table)](std::string_view s) {
                                                           return signed_as(bytes, s);
                                                       });
        if (!signed_right && place.kind == vcd_table_kind::info) return {};
        if (signed_right) tables.push_back(*table);
    }
    return tables;
}

// EXT/SCANDATA.DAT, of the layout its version byte gives.
std::optional<vcd_table> scandata_of(const sector_file& image, tree_root root)
{
    std::optional<vcd_table> table = table_at(image, root, SCANDATA_PATH, vcd_table_kind::scandata_v2);
    if (!table) return std::nullopt;
    const byte_buffer bytes = read_vcd_table(image, *table);
    if (!signed_as(bytes, SCANDATA_SIGNATURE) || bytes.size() <= TABLE_VERSION) return std::nullopt;
    if (bytes[TABLE_VERSION] == SCANDATA_VERSION_SVCD) table->kind = vcd_table_kind::scandata_v1;
    if (bytes[TABLE_VERSION] != SCANDATA_VERSION_SVCD && bytes[TABLE_VERSION] != SCANDATA_VERSION_VCD2)
        return std::nullopt;
    return table;
}

}  // namespace

std::vector<vcd_table> find_video_cd_tables(const sector_file& image, tree_root root)
{
    // Players read the INFO file at its fixed sector: without a signature
    // there no tree is walked for the tables.
    if (image.sectors() <= INFO_LSN) return {};
    const byte_buffer info = read_vcd_table(image, {vcd_table_kind::info, INFO_LSN, SIGNATURE_LENGTH});
    const bool signed_info = std::any_of(std::begin(INFO_SIGNATURES), std::end(INFO_SIGNATURES),
                                         [&](std::string_view s) { return signed_as(info, s); });
    if (!signed_info) return {};
    std::vector<vcd_table> tables = tables_of_disc(image, root, VCD_TABLES);
    if (tables.empty()) tables = tables_of_disc(image, root, SVCD_TABLES);
    if (tables.empty()) return tables;
    if (const std::optional<vcd_table> scandata = scandata_of(image, root)) tables.push_back(*scandata);
    return tables;
}
