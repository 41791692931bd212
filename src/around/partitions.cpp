// MBR and GPT entries moved for a resize, in 512-byte blocks of user data.
#include "around/partitions.h"

#include <algorithm>
#include <array>
#include <cstring>
#include <utility>
#include <vector>

namespace {

// No tool writes more than a few hundred entries: a bigger array is no
// header of ours to follow.
constexpr std::uint64_t GPT_MOST_ENTRY_BYTES = 1024 * 1024;

// ---- CHS --------------------------------------------------------------------
struct geometry {
    std::uint32_t heads = 0;
    std::uint32_t sectors = 0;  // per track
};
constexpr std::uint32_t MAX_CYLINDER = 1023;

// A stored CHS triple: head, sector (bits 0-5) with the cylinder's bits 8-9
// above, and the cylinder's low byte.
struct chs {
    std::uint32_t cylinder, head, sector;
};
chs chs_at(const std::uint8_t* field)
{
    return {static_cast<std::uint32_t>((field[1] & 0xC0) << 2 | field[2]), field[0],
            static_cast<std::uint32_t>(field[1] & 0x3F)};
}

bool is_beyond_chs(const std::uint8_t* field)
{
    return field[0] == 0xFE && field[1] == 0xFF && field[2] == 0xFF;
}

// Whether a stored triple names block under the geometry; a cylinder that
// the block needs past 1023 counts when the triple gives the largest one.
bool names_block(const chs& c, std::uint64_t block, const geometry& g)
{
    if (c.sector == 0 || c.sector > g.sectors || c.head >= g.heads) return false;
    const std::uint64_t cylinder = block / (std::uint64_t{g.heads} * g.sectors);
    if (cylinder > MAX_CYLINDER) return c.cylinder == MAX_CYLINDER;
    return (std::uint64_t{c.cylinder} * g.heads + c.head) * g.sectors + c.sector - 1 == block;
}

void put_chs(std::uint8_t* field, std::uint64_t block, const geometry& g)
{
    const std::uint64_t per_cylinder = std::uint64_t{g.heads} * g.sectors;
    std::uint64_t cylinder = block / per_cylinder;
    std::uint64_t head = block / g.sectors % g.heads;
    std::uint64_t sector = block % g.sectors + 1;
    if (cylinder > MAX_CYLINDER) {
        cylinder = MAX_CYLINDER;
        head = g.heads - 1;
        sector = g.sectors;
    }
    field[0] = static_cast<std::uint8_t>(head);
    field[1] = static_cast<std::uint8_t>(sector | (cylinder >> 2 & 0xC0));
    field[2] = static_cast<std::uint8_t>(cylinder);
}

// An entry that names blocks: isohybrid's first entry has type 0 and still
// covers the whole image, which partitioning tools check.
bool in_use(const mbr_entry_view& entry)
{
    return entry.type() != 0 || entry.count() != 0;
}

// The geometry every stored triple agrees with, the usual ones first; 255
// heads of 63 sectors when every triple says the block is beyond CHS.
std::optional<geometry> implied_geometry(const mbr_view& mbr)
{
    std::vector<std::pair<chs, std::uint64_t>> known;
    for (std::size_t i = 0; i < mbr_view::ENTRY_COUNT; ++i) {
        const mbr_entry_view entry = mbr.entry(i);
        const std::uint64_t start = entry.start();
        const std::uint64_t count = entry.count();
        if (!in_use(entry)) continue;
        if (!is_beyond_chs(entry.chs_first())) known.emplace_back(chs_at(entry.chs_first()), start);
        if (!is_beyond_chs(entry.chs_last()) && count != 0)
            known.emplace_back(chs_at(entry.chs_last()), start + count - 1);
    }
    const auto fits = [&](const geometry& g) {
        for (const auto& [c, block] : known)
            if (!names_block(c, block, g)) return false;
        return true;
    };
    static constexpr std::array<geometry, 4> usual{{{255, 63}, {64, 32}, {128, 32}, {255, 32}}};
    for (const geometry& g : usual)
        if (fits(g)) return g;
    for (std::uint32_t sectors = 63; sectors >= 1; --sectors)
        for (std::uint32_t heads = 255; heads >= 1; --heads)
            if (fits({heads, sectors})) return geometry{heads, sectors};
    return std::nullopt;
}

// A block number the table stores in 32 bits.
bool fits_32(std::uint64_t value)
{
    return value <= 0xFFFFFFFFu;
}

}  // namespace

std::optional<std::uint32_t> first_mbr_partition(const std::uint8_t* bytes, std::uint64_t image_blocks)
{
    const mbr_view mbr{const_cast<std::uint8_t*>(bytes)};
    if (!mbr.has_signature()) return std::nullopt;
    for (std::size_t i = 0; i < mbr_view::ENTRY_COUNT; ++i) {
        const mbr_entry_view entry = mbr.entry(i);
        const std::uint64_t start = entry.start();
        const std::uint64_t count = entry.count();
        if (entry.type() != 0 && count != 0 && start + count <= image_blocks) return entry.start();
    }
    return std::nullopt;
}

bool is_mbr(const std::uint8_t* mbr, std::uint64_t image_blocks)
{
    return first_mbr_partition(mbr, image_blocks).has_value();
}

bool move_mbr_entries(std::uint8_t* bytes, const block_moves& blocks)
{
    const mbr_view mbr{bytes};
    const std::optional<geometry> g = implied_geometry(mbr);
    if (!g) return false;
    for (std::size_t i = 0; i < mbr_view::ENTRY_COUNT; ++i) {
        const mbr_entry_view entry = mbr.entry(i);
        if (!in_use(entry)) continue;
        const std::uint64_t start = entry.start();
        const std::uint64_t count = entry.count();
        if (start + count > blocks.old_blocks) return false;
        const std::optional<block_moves::span> moved = blocks.partition(start, start + count);
        if (!moved || moved->end < moved->start || !fits_32(moved->end)) return false;
        const std::optional<std::uint64_t> new_start = moved->start;
        const std::optional<std::uint64_t> new_end = moved->end;
        // Only the fields of a block that moved are written again.
        entry.set_start(static_cast<std::uint32_t>(*new_start));
        entry.set_count(static_cast<std::uint32_t>(*new_end - *new_start));
        if (*new_start != start) put_chs(entry.chs_first(), *new_start, *g);
        if (*new_end != start + count && *new_end > *new_start) put_chs(entry.chs_last(), *new_end - 1, *g);
    }
    return true;
}

std::uint32_t crc32(const std::uint8_t* bytes, std::size_t length)
{
    std::uint32_t crc = 0xFFFFFFFFu;
    for (std::size_t i = 0; i < length; ++i) {
        crc ^= bytes[i];
        for (int bit = 0; bit < 8; ++bit)
            crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
    }
    return ~crc;
}

std::optional<gpt_header> read_gpt_header(const std::uint8_t* bytes)
{
    const gpt_header_view header{const_cast<std::uint8_t*>(bytes)};
    if (!header.has_signature()) return std::nullopt;
    const std::uint32_t size = header.header_size();
    const std::uint32_t count = header.entry_count();
    const std::uint32_t entry_size = header.entry_size();
    if (size < gpt_header_view::MIN_SIZE || size > BLOCK_SIZE || entry_size < gpt_entry_view::MIN_SIZE ||
        entry_size % 8 != 0 || std::uint64_t{count} * entry_size > GPT_MOST_ENTRY_BYTES)
        return std::nullopt;
    std::array<std::uint8_t, BLOCK_SIZE> copy{};
    std::memcpy(copy.data(), bytes, size);
    gpt_header_view{copy.data()}.set_header_crc(0);
    if (crc32(copy.data(), size) != header.header_crc()) return std::nullopt;
    const std::uint64_t entry_bytes = std::uint64_t{count} * entry_size;
    return gpt_header{header.own(), header.other(), header.entries_at(), (entry_bytes + BLOCK_SIZE - 1) / BLOCK_SIZE};
}

bool move_gpt_header(std::uint8_t* bytes, std::uint32_t entries_crc, const block_moves& blocks)
{
    const gpt_header_view header{bytes};
    // The last usable block is asked as an end, so that one at the image's
    // end stays there.
    const std::optional<std::uint64_t> own = blocks.start(header.own());
    const std::optional<std::uint64_t> other = blocks.start(header.other());
    const std::optional<std::uint64_t> first = blocks.start(header.first_usable());
    const std::optional<std::uint64_t> last = blocks.end(header.last_usable() + 1);
    const std::optional<std::uint64_t> entries = blocks.start(header.entries_at());
    if (!own || !other || !first || !last || !entries || *last == 0) return false;
    header.set_own(*own);
    header.set_other(*other);
    header.set_first_usable(*first);
    header.set_last_usable(*last - 1);
    header.set_entries_at(*entries);
    header.set_entries_crc(entries_crc);
    header.set_header_crc(0);
    header.set_header_crc(crc32(bytes, header.header_size()));
    return true;
}

bool move_gpt_entries(std::uint8_t* entries, std::uint32_t count, std::uint32_t size, const block_moves& blocks,
                      std::uint32_t& crc)
{
    for (std::uint32_t i = 0; i < count; ++i) {
        const gpt_entry_view entry{entries + std::size_t{i} * size};
        if (!entry.in_use()) continue;
        const std::uint64_t first = entry.first();
        const std::uint64_t last = entry.last();
        if (last < first || last >= blocks.old_blocks) return false;
        const std::optional<block_moves::span> moved = blocks.partition(first, last + 1);
        if (!moved || moved->end <= moved->start) return false;
        entry.set_first(moved->start);
        entry.set_last(moved->end - 1);
    }
    crc = crc32(entries, std::size_t{count} * size);
    return true;
}

bool patch_blocks(const sector_file& image, std::uint64_t first, std::uint64_t count,
                  const std::function<bool(std::uint8_t* bytes)>& change)
{
    const std::uint64_t first_sector = first / BLOCKS_PER_USER_SECTOR;
    const std::uint64_t end_sector = (first + count + BLOCKS_PER_USER_SECTOR - 1) / BLOCKS_PER_USER_SECTOR;
    const std::uint64_t skip = (first % BLOCKS_PER_USER_SECTOR) * BLOCK_SIZE;
    return patch_sectors(image, first_sector, end_sector - first_sector, [&](const stored_sectors& sectors) {
        byte_buffer bytes = sectors.gather_user_bytes();
        if (!change(bytes.data() + skip)) return false;
        sectors.scatter_user_bytes(bytes.data());
        return true;
    });
}
