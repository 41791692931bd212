// The partition tables of a hybrid image through a resize: the MBR's
// entries and CHS fields, the GPT's headers, entries and CRCs, its backup
// at the new end. Each change is tried on the old image before anything is
// written, and made on the new one in the descriptor phase (nothing here
// prints).
#include <algorithm>
#include <cstring>

#include "around/partitions.h"
#include "media/media.h"

namespace {

constexpr std::uint64_t SYSTEM_AREA_BLOCKS = PVD_LBA * BLOCKS_PER_USER_SECTOR;
constexpr std::size_t GPT_HEADER_BLOCK = 1;

bool is_apple_map(const std::uint8_t* area)
{
    return area[0] == 'E' && area[1] == 'R' && area[BLOCK_SIZE] == 'P' && area[BLOCK_SIZE + 1] == 'M';
}

// Moves an entry array and the header that names it, both in bytes, the
// array's blocks from entries on.
bool move_gpt(std::uint8_t* header, std::uint8_t* entries, const block_moves& blocks)
{
    const gpt_header_view view{header};
    std::uint32_t crc = 0;
    return move_gpt_entries(entries, view.entry_count(), view.entry_size(), blocks, crc) &&
           move_gpt_header(header, crc, blocks);
}

// The system area's tables, when it holds any (present); backup gets the
// primary GPT header as it was.
bool move_system_area(std::uint8_t* area, const block_moves& blocks, bool& present, std::optional<gpt_header>& backup)
{
    if (is_apple_map(area)) return false;
    const bool mbr = is_mbr(area, blocks.old_blocks);
    std::uint8_t* header = area + GPT_HEADER_BLOCK * BLOCK_SIZE;
    const bool gpt = gpt_header_view{header}.has_signature();
    present = mbr || gpt;
    if (mbr && !move_mbr_entries(area, blocks)) return false;
    if (!gpt) return true;
    const std::optional<gpt_header> primary = read_gpt_header(header);
    if (!primary || primary->own != GPT_HEADER_BLOCK ||
        primary->entries_at + primary->entries_blocks > SYSTEM_AREA_BLOCKS || primary->entries_at <= GPT_HEADER_BLOCK)
        return false;
    backup = primary;
    return move_gpt(header, area + primary->entries_at * BLOCK_SIZE, blocks);
}

// The backup GPT the primary header names, read where it lies in image (the
// old place, or the new one when write) and written back when write. One
// that tools would not read either is left as it is.
bool move_backup(const sector_file& image, const gpt_header& primary, const block_moves& blocks, bool write)
{
    if (primary.other >= blocks.old_blocks) return true;
    const std::optional<std::uint64_t> new_header_block = blocks.start(primary.other);
    if (!new_header_block) return false;
    const std::uint64_t header_block = write ? *new_header_block : primary.other;
    byte_buffer header(BLOCK_SIZE);
    patch_blocks(image, header_block, 1, [&](std::uint8_t* bytes) {
        std::memcpy(header.data(), bytes, BLOCK_SIZE);
        return false;
    });
    const std::optional<gpt_header> backup = read_gpt_header(header.data());
    if (!backup || backup->own != primary.other || backup->entries_blocks != primary.entries_blocks) return true;
    const std::optional<std::uint64_t> new_entries = blocks.start(backup->entries_at);
    if (!new_entries || backup->entries_at + backup->entries_blocks > blocks.old_blocks) return false;
    bool moved = false;
    patch_blocks(image, write ? *new_entries : backup->entries_at, backup->entries_blocks, [&](std::uint8_t* entries) {
        moved = move_gpt(header.data(), entries, blocks);
        return moved && write;
    });
    if (moved && write)
        patch_blocks(image, header_block, 1, [&](std::uint8_t* bytes) {
            std::memcpy(bytes, header.data(), BLOCK_SIZE);
            return true;
        });
    return moved;
}

bool follow_tables(const sector_file& image, const block_moves& blocks, bool write)
{
    bool moved = false;
    bool present = false;
    std::optional<gpt_header> primary;
    patch_blocks(image, 0, SYSTEM_AREA_BLOCKS, [&](std::uint8_t* area) {
        moved = move_system_area(area, blocks, present, primary);
        return moved && present && write;
    });
    return moved && (!primary || move_backup(image, *primary, blocks, write));
}
}  // namespace

bool partition_tables_follow(const sector_file& image, const block_moves& blocks)
{
    return follow_tables(image, blocks, false);
}

void update_partition_tables(const sector_file& target, const block_moves& blocks)
{
    follow_tables(target, blocks, true);
}

follower partition_map_follower(const sector_file& image, const block_moves& blocks, bool found)
{
    follower f;
    f.can_follow = [image, blocks, found](const extent_moves& moves) -> std::optional<follow_refusal> {
        if (!found || in_place(moves) || partition_tables_follow(image, blocks)) return std::nullopt;
        return follow_refusal{message_id::layout_not_resizable};
    };
    f.apply = [blocks](const sector_file& target, const extent_moves&) {
        const bool new_length = std::any_of(blocks.moves.runs.begin(), blocks.moves.runs.end(),
                                            [](const file_run& run) { return run.new_size != run.old.old_size; });
        if (new_length) update_partition_tables(target, blocks);
    };
    return f;
}
