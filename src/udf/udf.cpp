// The UDF volume beside the ISO 9660 one: the anchor, the volume descriptor
// sequence's partition and file set, and the file tree from its root, read
// once before a change; then the file's entries get its new length.
#include "udf/udf.h"

#include <algorithm>
#include <cstring>
#include <functional>
#include <set>

#include "media/media.h"
#include "moves/moves.h"

namespace {

// Descriptor tags (udf_tag_view) and the identifiers they carry.
constexpr std::size_t TAG_SIZE = udf_tag_view::SIZE;
constexpr std::uint16_t TAG_ANCHOR = UDF_TAG_ANCHOR;
constexpr std::uint16_t TAG_PARTITION = 5;
constexpr std::uint16_t TAG_LOGICAL_VOLUME = 6;
constexpr std::uint16_t TAG_UNALLOCATED_SPACE = 7;
constexpr std::uint16_t TAG_TERMINATOR = 8;
constexpr std::uint16_t TAG_INTEGRITY = 9;
constexpr std::uint16_t TAG_FILE_SET = 256;
constexpr std::uint16_t TAG_FILE_IDENTIFIER = 257;
constexpr std::uint16_t TAG_FILE_ENTRY = 261;
constexpr std::uint16_t TAG_EXTENDED_FILE_ENTRY = 266;

constexpr std::size_t ANCHOR_MAIN_SEQUENCE = 16;  // extent: length, location
constexpr std::size_t ANCHOR_RESERVE_SEQUENCE = 24;
constexpr std::size_t PARTITION_SPACE_TABLES = 56;  // five short allocation descriptors
constexpr std::size_t PARTITION_START = 188;
constexpr std::size_t PARTITION_LENGTH = 192;
constexpr std::size_t LOGICAL_BLOCK_SIZE = 212;
constexpr std::size_t FILE_SET_LOCATION = 248;   // long allocation descriptor
constexpr std::size_t INTEGRITY_SEQUENCE = 432;  // extent: length, location
constexpr std::size_t UNALLOCATED_EXTENTS = 20;
constexpr std::size_t INTEGRITY_PARTITIONS = 72;
constexpr std::size_t INTEGRITY_SIZE_TABLE = 84;  // after the one partition's free space entry
constexpr std::size_t ROOT_ICB = 400;             // in the file set descriptor
constexpr std::size_t FILE_SET_NEXT_EXTENT = 448;
constexpr std::size_t FILE_SET_STREAMS = 456;
constexpr std::size_t EA_ICB = 112;
constexpr std::size_t EXTENDED_EA_ICB = 136;
constexpr std::size_t EXTENDED_STREAM_ICB = 152;

// File entries (extended ones at their own offsets).
constexpr std::size_t ICB_FILE_TYPE = 16 + 11;
constexpr std::size_t ICB_FLAGS = 16 + 18;
constexpr std::size_t INFORMATION_LENGTH = 56;
constexpr std::size_t BLOCKS_RECORDED = 64;
constexpr std::size_t EXTENDED_OBJECT_SIZE = 64;
constexpr std::size_t EXTENDED_BLOCKS_RECORDED = 72;
constexpr std::size_t EA_LENGTH = 168;
constexpr std::size_t EXTENDED_EA_LENGTH = 208;
constexpr std::uint8_t FILE_TYPE_DIRECTORY = 4;
constexpr std::uint8_t AD_SHORT = 0;
constexpr std::uint8_t AD_LONG = 1;
constexpr std::uint8_t AD_EMBEDDED = 3;
constexpr std::uint32_t AD_LENGTH_MASK = 0x3FFFFFFF;

// File identifier descriptor.
constexpr std::size_t FID_CHARACTERISTICS = 18;
constexpr std::size_t FID_NAME_LENGTH = 19;
constexpr std::size_t FID_ICB = 20;
constexpr std::size_t FID_IMPLEMENTATION_LENGTH = 36;
constexpr std::size_t FID_HEADER = 38;
constexpr std::uint8_t FID_DIRECTORY = 0x02;
constexpr std::uint8_t FID_DELETED = 0x04;
constexpr std::uint8_t FID_PARENT = 0x08;

constexpr int MOST_DEPTH = 64;
constexpr std::size_t MOST_ENTRIES = 1u << 20;

// CRC-CCITT (x^16 + x^12 + x^5 + 1, from 0, most significant bit first),
// one table built at compile time.
struct crc_table {
    std::uint16_t step[256];
};
constexpr crc_table make_crc_table()
{
    crc_table t{};
    for (std::uint32_t i = 0; i < 256; ++i) {
        std::uint32_t c = i << 8;
        for (int bit = 0; bit < 8; ++bit)
            c = (c & 0x8000) ? (c << 1) ^ 0x1021 : c << 1;
        t.step[i] = static_cast<std::uint16_t>(c);
    }
    return t;
}
constexpr crc_table CRC_TABLE = make_crc_table();

std::uint16_t crc_of(const std::uint8_t* bytes, std::size_t length)
{
    std::uint16_t crc = 0;
    for (std::size_t i = 0; i < length; ++i)
        crc = static_cast<std::uint16_t>(crc << 8 ^ CRC_TABLE.step[(crc >> 8 ^ bytes[i]) & 0xFF]);
    return crc;
}

// A descriptor with the identifier, a true tag checksum and CRC, and the
// location it says it lies at, in room bytes.
bool descriptor_holds(const std::uint8_t* d, std::size_t room, std::uint16_t id, std::uint64_t location)
{
    const udf_tag_view tag{const_cast<std::uint8_t*>(d)};
    if (room < TAG_SIZE || tag.identifier() != id || tag.computed_checksum() != tag.checksum()) return false;
    const std::size_t crc_length = tag.crc_length();
    return tag.location() == location && TAG_SIZE + crc_length <= room && crc_of(d + TAG_SIZE, crc_length) == tag.crc();
}

// After a change of its bytes: CRC first, then the tag's checksum over it.
void seal_descriptor(std::uint8_t* d)
{
    const udf_tag_view tag{d};
    tag.set_crc(crc_of(d + TAG_SIZE, tag.crc_length()));
    tag.seal_checksum();
}

bool ascii_equal(const std::string& a, const std::string& b)
{
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               auto fold = [](char c) { return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c; };
               return fold(x) == fold(y);
           });
}

// A file identifier's d-characters: 8 or 16 bits a character after the
// compression byte. Characters beyond one byte come out as '?', which no
// path matches; such names are found by their data.
std::string identifier_text(const std::uint8_t* id, std::size_t length)
{
    std::string text;
    if (length == 0) return text;
    const std::size_t width = id[0] == 16 ? 2 : 1;
    for (std::size_t i = 1; i + width <= length; i += width)
        text += width == 2 ? (id[i] == 0 ? static_cast<char>(id[i + 1]) : '?') : static_cast<char>(id[i]);
    return text;
}

std::vector<std::string> path_parts(const std::string& path)
{
    std::vector<std::string> parts;
    for (std::size_t at = 0; at < path.size();) {
        const std::size_t slash = std::min(path.find('/', at), path.size());
        if (slash > at) parts.push_back(path.substr(at, slash - at));
        at = slash + 1;
    }
    // An ISO 9660 version suffix the user may have given.
    if (!parts.empty()) {
        std::string& last = parts.back();
        const std::size_t semicolon = last.rfind(';');
        if (semicolon != std::string::npos) last.erase(semicolon);
    }
    return parts;
}

struct udf_reader {
    const sector_file& image;
    udf_volume& volume;
    std::uint32_t file_lba;
    std::uint32_t old_size;
    std::vector<std::string> path;
    std::set<std::uint64_t> entered;  // file entries met, against loops
    bool path_found = false;
    std::uint64_t path_entry = 0;
};

// The file entry at partition block, read into the volume; false when it
// is not a sound one.
bool read_entry(udf_reader& r, std::uint32_t block, udf_entry& entry)
{
    const std::uint64_t lba = r.volume.partition_start + block;
    if (block >= r.volume.partition_length || lba >= r.image.sectors()) return false;
    const byte_buffer b = read_user_bytes(r.image, lba, 1);
    const std::uint8_t* d = b.data();
    entry.extended = udf_tag_view{const_cast<std::uint8_t*>(d)}.identifier() == TAG_EXTENDED_FILE_ENTRY;
    if (!descriptor_holds(d, USER_SIZE, entry.extended ? TAG_EXTENDED_FILE_ENTRY : TAG_FILE_ENTRY, block)) return false;
    entry.lba = lba;
    entry.file_type = d[ICB_FILE_TYPE];
    entry.ad_type = d[ICB_FLAGS] & 7;
    entry.length = get_le64(d + INFORMATION_LENGTH);
    const std::size_t ea = entry.extended ? EXTENDED_EA_LENGTH : EA_LENGTH;
    const std::uint64_t ea_length = get_le32(d + ea);
    entry.ad_length = get_le32(d + ea + 4);
    entry.ad_offset = static_cast<std::uint32_t>(ea + 8 + ea_length);
    if (ea_length > USER_SIZE || entry.ad_offset + std::uint64_t{entry.ad_length} > USER_SIZE) return false;
    entry.other_addresses = get_le32(d + (entry.extended ? EXTENDED_EA_ICB : EA_ICB)) != 0 ||
                            (entry.extended && get_le32(d + EXTENDED_STREAM_ICB) != 0);
    if (entry.ad_type == AD_EMBEDDED) return true;
    const std::uint32_t size = entry.ad_type == AD_SHORT ? 8 : entry.ad_type == AD_LONG ? 16 : 0;
    if (size == 0 || entry.ad_length % size != 0) return false;
    for (std::uint32_t at = entry.ad_offset; at < entry.ad_offset + entry.ad_length; at += size) {
        const std::uint32_t stored = get_le32(d + at);
        if ((stored & AD_LENGTH_MASK) == 0) break;
        // Continuations of the descriptors (type 3) are not followed.
        if (stored >> 30 == 3) return false;
        entry.extents.push_back(
            {r.volume.partition_start + get_le32(d + at + 4), stored & AD_LENGTH_MASK, stored >> 30});
    }
    return true;
}

bool names_the_file(const udf_reader& r, const udf_entry& entry)
{
    return udf_entry_records(entry, r.file_lba, r.old_size);
}

bool walk_directory(udf_reader& r, const udf_entry& directory, int depth, bool on_path);

// One identifier of a directory's data, at offset of bytes.
bool visit_identifier(udf_reader& r, const byte_buffer& bytes, std::size_t& at, std::uint32_t block, int depth,
                      bool on_path)
{
    const std::uint8_t* fid = bytes.data() + at;
    if (bytes.size() - at < FID_HEADER) return false;
    const std::size_t name_length = fid[FID_NAME_LENGTH];
    const std::size_t use_length = get_le16(fid + FID_IMPLEMENTATION_LENGTH);
    const std::size_t length = (FID_HEADER + use_length + name_length + 3) / 4 * 4;
    if (length > bytes.size() - at) return false;
    // The tag's location is the block the descriptor starts in.
    if (!descriptor_holds(fid, length, TAG_FILE_IDENTIFIER, block + at / USER_SIZE)) return false;
    const std::uint64_t first = r.volume.partition_start + block + at / USER_SIZE;
    r.volume.identifiers.push_back({{static_cast<std::uint32_t>(first), static_cast<std::uint32_t>(at % USER_SIZE)},
                                    static_cast<std::uint32_t>(length)});
    at += length;
    const std::uint8_t characteristics = fid[FID_CHARACTERISTICS];
    if (characteristics & (FID_DELETED | FID_PARENT)) return true;
    const std::string name = identifier_text(fid + FID_HEADER + use_length, name_length);
    const std::size_t index = r.volume.entries.size();
    if (index >= MOST_ENTRIES) return false;
    udf_entry entry;
    if (!read_entry(r, get_le32(fid + FID_ICB + 4), entry)) return false;
    const auto* id = reinterpret_cast<const char*>(fid + FID_HEADER + use_length);
    entry.identifier.assign(id, name_length);
    // An entry met twice (a hard link) is a name again; a directory entered
    // twice would loop.
    const bool seen = !r.entered.insert(entry.lba).second;
    r.volume.entries.push_back(entry);
    if (names_the_file(r, entry)) r.volume.names_of_file.push_back(index);
    const bool along = on_path && static_cast<std::size_t>(depth) < r.path.size() &&
                       ascii_equal(name, r.path[static_cast<std::size_t>(depth)]);
    if (along && static_cast<std::size_t>(depth) + 1 == r.path.size() && !(characteristics & FID_DIRECTORY)) {
        r.path_found = true;
        r.path_entry = entry.lba;
    }
    if (entry.file_type != FILE_TYPE_DIRECTORY) return true;
    if (seen) return false;
    return walk_directory(r, entry, depth + 1, along);
}

bool walk_directory(udf_reader& r, const udf_entry& directory, int depth, bool on_path)
{
    if (depth > MOST_DEPTH || directory.ad_type == AD_EMBEDDED) return false;
    for (const udf_extent& extent : directory.extents) {
        const std::uint64_t sectors = user_sectors(extent.length);
        if (extent.type != 0 || extent.lba + sectors > r.image.sectors()) return false;
        byte_buffer bytes = read_user_bytes(r.image, extent.lba, sectors);
        bytes.resize(extent.length);
        const auto block = static_cast<std::uint32_t>(extent.lba - r.volume.partition_start);
        for (std::size_t at = 0; at < bytes.size();)
            if (!visit_identifier(r, bytes, at, block, depth, on_path)) return false;
    }
    return true;
}

void read_partition(const std::uint8_t* d, std::uint64_t lba, udf_volume& volume, bool main)
{
    volume.partition_descriptors.push_back(lba);
    if (main) {
        volume.partition_start = get_le32(d + PARTITION_START);
        volume.partition_length = get_le32(d + PARTITION_LENGTH);
    }
    for (std::size_t at = PARTITION_SPACE_TABLES; at < PARTITION_SPACE_TABLES + 40; at += 8)
        if (get_le32(d + at) != 0) volume.other_addresses = true;
}

void read_logical_volume(const std::uint8_t* d, std::uint64_t lba, udf_volume& volume, bool main,
                         std::uint64_t& file_set)
{
    volume.logical_volume_descriptors.push_back(lba);
    if (!main) return;
    file_set = get_le32(d + FILE_SET_LOCATION + 4);
    if (get_le32(d + INTEGRITY_SEQUENCE) != 0) volume.integrity = get_le32(d + INTEGRITY_SEQUENCE + 4);
}

// One volume descriptor sequence: its partition, logical volume and
// unallocated space descriptors; the main one's partition and file set
// become the volume's.
bool read_sequence(const sector_file& image, const std::uint8_t* anchor, std::size_t extent, udf_volume& volume,
                   bool main, std::uint64_t& file_set)
{
    const std::uint64_t length = get_le32(anchor + extent);
    const std::uint64_t first = get_le32(anchor + extent + 4);
    int partitions = 0, logical_volumes = 0;
    for (std::uint64_t lba = first; lba < first + length / USER_SIZE && lba < image.sectors(); ++lba) {
        const byte_buffer b = read_user_bytes(image, lba, 1);
        const std::uint8_t* d = b.data();
        const std::uint16_t id = udf_tag_view{const_cast<std::uint8_t*>(d)}.identifier();
        if (id == TAG_TERMINATOR) break;
        if (!descriptor_holds(d, USER_SIZE, id, lba)) return false;
        if (id == TAG_PARTITION) {
            read_partition(d, lba, volume, main);
            ++partitions;
        } else if (id == TAG_LOGICAL_VOLUME) {
            if (get_le32(d + LOGICAL_BLOCK_SIZE) != USER_SIZE) return false;
            read_logical_volume(d, lba, volume, main, file_set);
            ++logical_volumes;
        } else if (id == TAG_UNALLOCATED_SPACE && get_le32(d + UNALLOCATED_EXTENTS) != 0) {
            volume.other_addresses = true;
        }
    }
    // One partition only: a second would need its maps read.
    return partitions == 1 && logical_volumes == 1;
}

// The anchor at 256, those at the last sector and 256 before it, and the
// copy genisoimage writes in every sector of its padding, each naming its
// own place: a rebuild that moved one unchanged would leave a stale anchor.
bool read_volume_descriptors(const sector_file& image, udf_volume& volume, std::uint64_t& file_set)
{
    if (image.sectors() <= UDF_ANCHOR_LBA) return false;
    const byte_buffer anchor = read_user_bytes(image, UDF_ANCHOR_LBA, 1);
    if (!descriptor_holds(anchor.data(), USER_SIZE, TAG_ANCHOR, UDF_ANCHOR_LBA)) return false;
    volume.anchors.push_back(UDF_ANCHOR_LBA);
    const auto holds_anchor = [&](std::uint64_t lba) {
        return descriptor_holds(read_user_bytes(image, lba, 1).data(), USER_SIZE, TAG_ANCHOR, lba);
    };
    std::uint64_t tail = image.sectors();
    while (tail - 1 > UDF_ANCHOR_LBA && holds_anchor(tail - 1))
        volume.anchors.push_back(--tail);
    const std::uint64_t before_end = image.sectors() - 1 - UDF_ANCHOR_LBA;
    if (before_end > UDF_ANCHOR_LBA && before_end < tail && holds_anchor(before_end))
        volume.anchors.push_back(before_end);
    if (!read_sequence(image, anchor.data(), ANCHOR_MAIN_SEQUENCE, volume, true, file_set) ||
        !read_sequence(image, anchor.data(), ANCHOR_RESERVE_SEQUENCE, volume, false, file_set))
        return false;
    if (volume.integrity != 0) {
        if (volume.integrity >= image.sectors()) return false;
        const byte_buffer lvid = read_user_bytes(image, volume.integrity, 1);
        if (!descriptor_holds(lvid.data(), USER_SIZE, TAG_INTEGRITY, volume.integrity) ||
            get_le32(lvid.data() + INTEGRITY_PARTITIONS) != 1)
            return false;
    }
    return volume.partition_start + volume.partition_length <= image.sectors();
}

}  // namespace

bool udf_entry_records(const udf_entry& entry, std::uint64_t lba, std::uint64_t length)
{
    return entry.file_type != FILE_TYPE_DIRECTORY && entry.length == length && length > 0 && !entry.extents.empty() &&
           entry.extents.front().lba == lba;
}

udf_volume survey_udf(const sector_file& image, bool recognised, const std::string& file_path, std::uint32_t file_lba,
                      std::uint32_t old_size)
{
    udf_volume volume;
    volume.found = recognised;
    if (!recognised) return volume;
    std::uint64_t file_set = 0;
    if (!read_volume_descriptors(image, volume, file_set) || file_set >= volume.partition_length) return volume;
    const byte_buffer fsd = read_user_bytes(image, volume.partition_start + file_set, 1);
    if (!descriptor_holds(fsd.data(), USER_SIZE, TAG_FILE_SET, file_set)) return volume;
    volume.file_set = volume.partition_start + file_set;
    if (get_le32(fsd.data() + FILE_SET_NEXT_EXTENT) != 0 || get_le32(fsd.data() + FILE_SET_STREAMS) != 0)
        volume.other_addresses = true;

    udf_reader r{image, volume, file_lba, old_size, path_parts(file_path), {}, false, 0};
    udf_entry root;
    if (!read_entry(r, get_le32(fsd.data() + ROOT_ICB + 4), root) || root.file_type != FILE_TYPE_DIRECTORY)
        return volume;
    r.entered.insert(root.lba);
    volume.entries.push_back(root);
    if (!walk_directory(r, root, 0, true)) return volume;
    // The path leads to an entry that records other data: changing its
    // length there would be wrong, leaving it would be stale.
    volume.path_names_other_data =
        r.path_found && std::none_of(volume.names_of_file.begin(), volume.names_of_file.end(),
                                     [&](std::size_t i) { return volume.entries[i].lba == r.path_entry; });
    volume.sound = true;
    return volume;
}

bool udf_can_take_length(const udf_volume& volume, std::uint64_t new_size)
{
    if (!volume.sound || volume.path_names_other_data) return false;
    for (std::size_t i : volume.names_of_file) {
        const udf_entry& entry = volume.entries[i];
        std::uint64_t sum = 0;
        for (const udf_extent& extent : entry.extents)
            sum += extent.length;
        // The last descriptor takes the difference, in its own sectors.
        const udf_extent& last = entry.extents.back();
        const std::uint64_t rest = sum - last.length;
        if (sum != entry.length || new_size <= rest || user_sectors(new_size - rest) != user_sectors(last.length))
            return false;
    }
    return true;
}

void update_udf_lengths(const sector_file& image, const udf_volume& volume, std::uint64_t old_size,
                        std::uint64_t new_size)
{
    for (std::size_t i : volume.names_of_file) {
        const udf_entry& entry = volume.entries[i];
        patch_sectors(image, entry.lba, 1, [&](const stored_sectors& sector) {
            std::uint8_t* d = sector.user_data(0);
            put_le64(d + INFORMATION_LENGTH, new_size);
            if (entry.extended && get_le64(d + EXTENDED_OBJECT_SIZE) == old_size)
                put_le64(d + EXTENDED_OBJECT_SIZE, new_size);
            put_le64(d + (entry.extended ? EXTENDED_BLOCKS_RECORDED : BLOCKS_RECORDED), user_sectors(new_size));
            const std::size_t ad_size = entry.ad_type == AD_SHORT ? 8 : 16;
            std::uint8_t* last = d + entry.ad_offset + (entry.extents.size() - 1) * ad_size;
            const udf_extent& extent = entry.extents.back();
            const std::uint64_t length = extent.length + new_size - old_size;
            put_le32(last, static_cast<std::uint32_t>(length) | extent.type << 30);
            seal_descriptor(d);
            return true;
        });
    }
}

namespace {

// The change whose file entry i is a name of, if any.
const udf_length* change_naming(const std::vector<udf_length>& lengths, std::size_t i)
{
    for (const udf_length& l : lengths)
        if (std::find(l.names.begin(), l.names.end(), i) != l.names.end()) return &l;
    return nullptr;
}

// A changed file's entry (its descriptor d): the new length in every field
// that gives it, its one allocation descriptor included.
void set_entry_length(std::uint8_t* d, const udf_entry& entry, std::uint64_t old_size, std::uint64_t new_size)
{
    put_le64(d + INFORMATION_LENGTH, new_size);
    if (entry.extended && get_le64(d + EXTENDED_OBJECT_SIZE) == old_size) put_le64(d + EXTENDED_OBJECT_SIZE, new_size);
    put_le64(d + (entry.extended ? EXTENDED_BLOCKS_RECORDED : BLOCKS_RECORDED), user_sectors(new_size));
    put_le32(d + entry.ad_offset, static_cast<std::uint32_t>(new_size) | entry.extents.front().type << 30);
}

// Old absolute LBAs and partition blocks to new ones.
struct udf_moves {
    const extent_moves& moves;
    moves_from partition;

    std::uint64_t lba(std::uint64_t old) const { return old + static_cast<std::uint64_t>(moves.shift_of(old)); }
    std::uint32_t block(std::uint32_t old) const { return partition.block(old); }
    // A descriptor's first byte, at the start of its sector.
    user_position sector(std::uint64_t old) const { return {static_cast<std::uint32_t>(lba(old)), 0}; }
    bool inside_file(std::uint64_t first, std::uint64_t count) const { return moves.meets_old_extent(first, count); }
};

// Patches the descriptor of length bytes at position of the rebuilt image,
// writing it back only when edit changed it.
void patch_descriptor(const sector_file& image, user_position position, std::size_t length,
                      const std::function<void(std::uint8_t*)>& edit)
{
    const std::uint64_t offset = position.offset;
    patch_sectors(image, position.lba, user_sectors(offset + length), [&](const stored_sectors& sectors) {
        byte_buffer d(length);
        for (std::size_t k = 0; k < length; ++k)
            d[k] = sectors.user_byte(offset + k);
        const byte_buffer before = d;
        edit(d.data());
        seal_descriptor(d.data());
        if (d == before) return false;
        for (std::size_t k = 0; k < length; ++k)
            sectors.user_byte(offset + k) = d[k];
        return true;
    });
}

void move_extent_location(std::uint8_t* extent, const udf_moves& m)
{
    if (get_le32(extent) != 0) put_le32(extent + 4, static_cast<std::uint32_t>(m.lba(get_le32(extent + 4))));
}

// Each file entry once, however many names lead to it: its tag location
// and allocation descriptors, and for the file's names the new length.
void relocate_entries(const sector_file& image, const udf_volume& volume, const udf_moves& m,
                      const std::vector<udf_length>& lengths)
{
    std::set<std::uint64_t> done;
    for (std::size_t i = 0; i < volume.entries.size(); ++i) {
        if (!done.insert(volume.entries[i].lba).second) continue;
        const udf_entry& entry = volume.entries[i];
        const udf_length* named = change_naming(lengths, i);
        patch_descriptor(image, m.sector(entry.lba), USER_SIZE, [&](std::uint8_t* d) {
            udf_tag_view{d}.set_location(m.block(static_cast<std::uint32_t>(entry.lba - volume.partition_start)));
            const std::uint32_t size = entry.ad_type == AD_SHORT ? 8 : 16;
            for (std::uint32_t at = entry.ad_offset; at < entry.ad_offset + entry.ad_length; at += size)
                if ((get_le32(d + at) & AD_LENGTH_MASK) != 0) put_le32(d + at + 4, m.block(get_le32(d + at + 4)));
            if (named) set_entry_length(d, entry, named->old_size, named->new_size);
        });
    }
}

}  // namespace

bool udf_can_follow_resize(const udf_volume& volume, const extent_moves& moves, const std::vector<udf_length>& lengths)
{
    if (!volume.sound || volume.path_names_other_data || volume.other_addresses) return false;
    const udf_moves m{moves, {moves, volume.partition_start}};
    const std::uint64_t end = volume.partition_start + volume.partition_length;
    if (std::any_of(lengths.begin(), lengths.end(), [&](const udf_length& l) {
            return l.file_lba < volume.partition_start || std::uint64_t{l.file_lba} + l.old_sectors > end;
        }))
        return false;
    std::vector<std::uint64_t> structures = volume.partition_descriptors;
    structures.insert(structures.end(), volume.logical_volume_descriptors.begin(),
                      volume.logical_volume_descriptors.end());
    structures.insert(structures.end(), volume.anchors.begin(), volume.anchors.end());
    structures.push_back(volume.file_set);
    if (volume.integrity != 0) structures.push_back(volume.integrity);
    for (const udf_identifier& id : volume.identifiers)
        structures.push_back(id.at.lba);
    for (std::uint64_t lba : structures)
        if (m.inside_file(lba, 1)) return false;
    for (std::size_t i = 0; i < volume.entries.size(); ++i) {
        const udf_entry& entry = volume.entries[i];
        if (m.inside_file(entry.lba, 1) || entry.other_addresses || entry.ad_type == AD_EMBEDDED) return false;
        const udf_length* named = change_naming(lengths, i);
        // A name of a changed file records its data in one extent, which
        // takes the new length; no other data lies in an old extent.
        if (named && (entry.extents.size() != 1 || named->new_size == 0)) return false;
        if (named) continue;
        for (const udf_extent& extent : entry.extents)
            if (m.inside_file(extent.lba, user_sectors(extent.length))) return false;
    }
    return true;
}

void relocate_udf(const sector_file& image, const udf_volume& volume, const extent_moves& moves,
                  const std::vector<udf_length>& lengths)
{
    const udf_moves m{moves, {moves, volume.partition_start}};
    const std::uint64_t old_end = volume.partition_start + volume.partition_length;
    const auto new_length = static_cast<std::uint32_t>(m.lba(old_end) - volume.partition_start);
    auto absolute_tag = [&](std::uint64_t lba) {
        return [&m, lba](std::uint8_t* d) { udf_tag_view{d}.set_location(static_cast<std::uint32_t>(m.lba(lba))); };
    };
    for (std::uint64_t lba : volume.partition_descriptors)
        patch_descriptor(image, m.sector(lba), USER_SIZE, [&](std::uint8_t* d) {
            absolute_tag(lba)(d);
            put_le32(d + PARTITION_LENGTH, new_length);
        });
    for (std::uint64_t lba : volume.logical_volume_descriptors)
        patch_descriptor(image, m.sector(lba), USER_SIZE, [&](std::uint8_t* d) {
            absolute_tag(lba)(d);
            put_le32(d + FILE_SET_LOCATION + 4, m.block(get_le32(d + FILE_SET_LOCATION + 4)));
            move_extent_location(d + INTEGRITY_SEQUENCE, m);
        });
    if (volume.integrity != 0)
        patch_descriptor(image, m.sector(volume.integrity), USER_SIZE, [&](std::uint8_t* d) {
            absolute_tag(volume.integrity)(d);
            put_le32(d + INTEGRITY_SIZE_TABLE, new_length);
        });
    for (std::uint64_t lba : volume.anchors)
        patch_descriptor(image, m.sector(lba), USER_SIZE, [&](std::uint8_t* d) {
            absolute_tag(lba)(d);
            move_extent_location(d + ANCHOR_MAIN_SEQUENCE, m);
            move_extent_location(d + ANCHOR_RESERVE_SEQUENCE, m);
        });
    const auto file_set_block = static_cast<std::uint32_t>(volume.file_set - volume.partition_start);
    patch_descriptor(image, m.sector(volume.file_set), USER_SIZE, [&](std::uint8_t* d) {
        udf_tag_view{d}.set_location(m.block(file_set_block));
        put_le32(d + ROOT_ICB + 4, m.block(get_le32(d + ROOT_ICB + 4)));
    });

    relocate_entries(image, volume, m, lengths);
    for (const udf_identifier& id : volume.identifiers) {
        const user_position at = m.moves.position_after(id.at);
        patch_descriptor(image, at, id.length, [&](std::uint8_t* d) {
            udf_tag_view{d}.set_location(static_cast<std::uint32_t>(at.lba - volume.partition_start));
            put_le32(d + FID_ICB + 4, m.block(get_le32(d + FID_ICB + 4)));
        });
    }
}

namespace {

std::optional<follow_refusal> udf_refusal(const std::vector<udf_volume>& volumes,
                                          const std::vector<udf_length>& lengths, const extent_moves& moves)
{
    if (!in_place(moves)) {
        if (udf_can_follow_resize(volumes.front(), moves, lengths)) return std::nullopt;
        return follow_refusal{message_id::layout_not_resizable};
    }
    for (std::size_t k = 0; k < lengths.size(); ++k)
        if (lengths[k].new_size != lengths[k].old_size && !udf_can_take_length(volumes[k], lengths[k].new_size))
            return follow_refusal{message_id::change_not_supported};
    return std::nullopt;
}

void follow_change(const sector_file& target, const std::vector<udf_volume>& volumes,
                   const std::vector<udf_length>& lengths, const extent_moves& moves)
{
    if (!in_place(moves)) {
        if (volumes.front().sound) relocate_udf(target, volumes.front(), moves, lengths);
        return;
    }
    for (std::size_t k = 0; k < lengths.size(); ++k)
        if (lengths[k].new_size != lengths[k].old_size)
            update_udf_lengths(target, volumes[k], lengths[k].old_size, lengths[k].new_size);
}

}  // namespace

follower udf_follower(bool found, const std::vector<udf_volume>& volumes, const std::vector<udf_length>& lengths)
{
    follower f;
    f.can_follow = [found, volumes, lengths](const extent_moves& moves) -> std::optional<follow_refusal> {
        if (!found || volumes.empty()) return std::nullopt;
        return udf_refusal(volumes, lengths, moves);
    };
    f.apply = [volumes, lengths](const sector_file& target, const extent_moves& moves) {
        if (!volumes.empty()) follow_change(target, volumes, lengths, moves);
    };
    return f;
}
