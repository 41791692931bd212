// HFS and HFS+ beside the volume: an Apple partition map's entries and the
// signatures of the volumes it names.
#include <algorithm>
#include <cstring>
#include <span>
#include <vector>

#include "around/survey.h"

namespace {

// An Apple partition map: a driver descriptor "ER" with the map's block
// size at byte 2, then one entry "PM" a block, with the partition's first
// block and its type.
constexpr std::size_t APM_BLOCK_SIZE = 2;  // BE 16-bit
constexpr std::size_t APM_DEFAULT_BLOCK = 512;
constexpr std::size_t PM_START_BLOCK = 8;  // BE 32-bit
constexpr std::size_t PM_ENTRY_HEAD = 16;
constexpr std::size_t PM_TYPE = 48;
constexpr std::size_t PM_TYPE_SIZE = 32;
constexpr char APPLE_HFS_TYPE[] = "Apple_HFS";

bool holds_at(std::span<const std::uint8_t> bytes, std::size_t at, const void* pattern, std::size_t length)
{
    return at <= bytes.size() && length <= bytes.size() - at && std::memcmp(bytes.data() + at, pattern, length) == 0;
}

}  // namespace

std::vector<apple_partition> apple_partitions(std::span<const std::uint8_t> system_area)
{
    std::vector<apple_partition> partitions;
    if (!holds_at(system_area, 0, "ER", 2) || system_area.size() < APM_BLOCK_SIZE + 2) return partitions;
    // The map's entries lie a block apart: 512 bytes, or the block size given.
    std::size_t block = 0;
    for (const std::size_t size : {APM_DEFAULT_BLOCK, std::size_t{get_be16(system_area.data() + APM_BLOCK_SIZE)}})
        if (block == 0 && size != 0 && holds_at(system_area, size, "PM", 2)) block = size;
    if (block == 0) return partitions;
    for (std::size_t at = block; at + PM_ENTRY_HEAD <= system_area.size() && holds_at(system_area, at, "PM", 2);
         at += block) {
        const std::uint8_t* entry = system_area.data() + at;
        apple_partition partition;
        partition.start = std::uint64_t{get_be32(entry + PM_START_BLOCK)} * block;
        if (at + PM_TYPE + PM_TYPE_SIZE <= system_area.size()) {
            const char* type = reinterpret_cast<const char*>(entry + PM_TYPE);
            partition.apple_hfs = strnlen(type, PM_TYPE_SIZE) == sizeof APPLE_HFS_TYPE - 1 &&
                                  std::memcmp(type, APPLE_HFS_TYPE, sizeof APPLE_HFS_TYPE - 1) == 0;
        }
        partitions.push_back(partition);
    }
    return partitions;
}

hfs_signature hfs_signature_of(const std::uint8_t* two_bytes)
{
    if (two_bytes[0] == 'B' && two_bytes[1] == 'D') return hfs_signature::hfs;
    if (two_bytes[0] == 'H' && two_bytes[1] == '+') return hfs_signature::hfs_plus;
    return hfs_signature::none;
}

follower hfs_follower(const foreign_structures& found)
{
    follower f;
    f.can_follow = [hfs = found.hfs, tree = found.hfs_tree,
                    plus = found.hfs_plus](const extent_moves& moves) -> std::optional<follow_refusal> {
        const bool new_length = std::any_of(moves.runs.begin(), moves.runs.end(),
                                            [](const file_run& run) { return run.new_size != run.old.old_size; });
        if (!hfs || (in_place(moves) && !new_length)) return std::nullopt;
        return follow_refusal{in_place(moves) ? message_id::change_not_supported : message_id::layout_not_resizable,
                              tree ? reason_id::hfs_tree : reason_id::none, plus};
    };
    f.apply = [](const sector_file&, const extent_moves&) {};
    return f;
}
