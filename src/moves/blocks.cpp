// The rule for what moves, counted in 512-byte blocks of user data.
#include <algorithm>
#include <utility>
#include <vector>

#include "moves/moves.h"

block_moves blocks_of_runs(std::vector<block_moves> runs)
{
    block_moves patch{extent_moves{}, runs.front().old_blocks, runs.back().new_blocks, 0, {}};
    patch.runs = std::move(runs);
    return patch;
}

std::optional<std::uint64_t> block_moves::start(std::uint64_t block) const
{
    if (!runs.empty()) {
        std::optional<std::uint64_t> at = block;
        for (const block_moves& run : runs)
            if (at) at = run.start(*at);
        return at;
    }
    if (moves.inside_old_extent(block)) return std::nullopt;
    return block + static_cast<std::uint64_t>(moves.shift_of(block));
}

std::optional<std::uint64_t> block_moves::end(std::uint64_t end_block) const
{
    if (!runs.empty()) {
        std::optional<std::uint64_t> at = end_block;
        for (const block_moves& run : runs)
            if (at) at = run.end(*at);
        return at;
    }
    // The block after the last one follows the rule: an end at the file's
    // old end (a partition over the volume the file closes) follows the
    // file's end, one at the old image's end the image's end. Only an end
    // strictly inside an old extent is not known.
    if (end_block == old_blocks) return new_blocks;
    const bool at_a_start =
        std::any_of(moves.files.begin(), moves.files.end(), [&](const resized_file& f) { return f.lba == end_block; });
    if (moves.inside_old_extent(end_block) && !at_a_start) return std::nullopt;
    return end_block + static_cast<std::uint64_t>(moves.shift_of(end_block));
}

std::optional<block_moves::span> block_moves::partition(std::uint64_t first, std::uint64_t end_block) const
{
    if (!runs.empty()) {
        std::optional<span> at = span{first, end_block};
        for (const block_moves& run : runs)
            if (at) at = run.partition(at->start, at->end);
        return at;
    }
    for (const resized_file& f : moves.files) {
        if (first != f.lba || end_block <= first) continue;
        const std::uint64_t blocks = end_block - first;
        if (f.old_size != 0 && blocks == (f.old_size + BLOCK_SIZE - 1) / BLOCK_SIZE)
            return span{first, first + (new_size + BLOCK_SIZE - 1) / BLOCK_SIZE};
        if (blocks == f.old_sectors)
            return span{first, first + static_cast<std::uint64_t>(std::int64_t{f.old_sectors} + f.delta)};
    }
    const std::optional<std::uint64_t> new_first = start(first);
    const std::optional<std::uint64_t> new_end = end(end_block);
    if (!new_first || !new_end) return std::nullopt;
    return span{*new_first, *new_end};
}

block_moves blocks_of(const resized_file& file, std::uint64_t image_sectors, std::uint64_t new_size)
{
    const std::int64_t new_sectors = static_cast<std::int64_t>(image_sectors) + file.delta;
    return {{{file.record_pos, static_cast<std::uint32_t>(file.lba * BLOCKS_PER_USER_SECTOR), file.old_size,
              static_cast<std::uint32_t>(file.old_sectors * BLOCKS_PER_USER_SECTOR),
              static_cast<std::int32_t>(file.delta * static_cast<std::int32_t>(BLOCKS_PER_USER_SECTOR))}},
            image_sectors * BLOCKS_PER_USER_SECTOR,
            static_cast<std::uint64_t>(new_sectors) * BLOCKS_PER_USER_SECTOR,
            new_size,
            {}};
}
