// The rule for what moves, asked in 512-byte blocks of user data: each run's
// file and the image's end scaled to blocks, the runs taken in turn.
#include <algorithm>
#include <utility>
#include <vector>

#include "moves/moves.h"

namespace {

// A run's file and the image's end as it finds them, in blocks.
struct block_run {
    resized_file file;
    std::uint64_t new_size;
    std::uint64_t old_blocks;
    std::uint64_t new_blocks;
};

resized_file in_blocks(const resized_file& f)
{
    return {f.record_pos, static_cast<std::uint32_t>(f.lba * BLOCKS_PER_USER_SECTOR), f.old_size,
            static_cast<std::uint32_t>(f.old_sectors * BLOCKS_PER_USER_SECTOR),
            static_cast<std::int32_t>(f.delta * static_cast<std::int32_t>(BLOCKS_PER_USER_SECTOR))};
}

std::vector<block_run> block_runs(const block_moves& b)
{
    std::vector<block_run> runs;
    std::uint64_t blocks = b.old_blocks;
    for (const file_run& run : b.moves.runs) {
        const resized_file f = in_blocks(run.file);
        const std::uint64_t after = static_cast<std::uint64_t>(static_cast<std::int64_t>(blocks) + f.delta);
        runs.push_back({f, run.new_size, blocks, after});
        blocks = after;
    }
    return runs;
}

std::uint64_t end_of(const resized_file& f)
{
    return std::uint64_t{f.lba} + f.old_sectors;
}

bool inside(const resized_file& f, std::uint64_t block)
{
    return block >= f.lba && block < end_of(f);
}

std::uint64_t shifted(const resized_file& f, std::uint64_t block)
{
    return block >= end_of(f) ? static_cast<std::uint64_t>(static_cast<std::int64_t>(block) + f.delta) : block;
}

std::optional<std::uint64_t> start_in(const block_run& r, std::uint64_t block)
{
    if (inside(r.file, block)) return std::nullopt;
    return shifted(r.file, block);
}

std::optional<std::uint64_t> end_in(const block_run& r, std::uint64_t end_block)
{
    // The block after the last one follows the rule: an end at the file's
    // old end (a partition over the volume the file closes) follows the
    // file's end, one at the old image's end the image's end. Only an end
    // strictly inside an old extent is not known.
    if (end_block == r.old_blocks) return r.new_blocks;
    if (inside(r.file, end_block) && r.file.lba != end_block) return std::nullopt;
    return shifted(r.file, end_block);
}

std::optional<block_moves::span> partition_in(const block_run& r, std::uint64_t first, std::uint64_t end_block)
{
    const resized_file& f = r.file;
    if (first == f.lba && end_block > first) {
        const std::uint64_t blocks = end_block - first;
        if (f.old_size != 0 && blocks == (f.old_size + BLOCK_SIZE - 1) / BLOCK_SIZE)
            return block_moves::span{first, first + (r.new_size + BLOCK_SIZE - 1) / BLOCK_SIZE};
        if (blocks == f.old_sectors)
            return block_moves::span{first, first + static_cast<std::uint64_t>(std::int64_t{f.old_sectors} + f.delta)};
    }
    const std::optional<std::uint64_t> new_first = start_in(r, first);
    const std::optional<std::uint64_t> new_end = end_in(r, end_block);
    if (!new_first || !new_end) return std::nullopt;
    return block_moves::span{*new_first, *new_end};
}

// The answer of each run in turn, none once a run has none.
template <typename T, typename Step>
std::optional<T> through_runs(const block_moves& b, std::optional<T> at, Step step)
{
    for (const block_run& r : block_runs(b))
        if (at) at = step(r, *at);
    return at;
}

}  // namespace

block_moves blocks_of(extent_moves moves, std::uint64_t image_sectors)
{
    return {std::move(moves), image_sectors * BLOCKS_PER_USER_SECTOR};
}

std::uint64_t block_moves::new_blocks() const
{
    const std::vector<block_run> runs = block_runs(*this);
    return runs.empty() ? old_blocks : runs.back().new_blocks;
}

std::optional<std::uint64_t> block_moves::start(std::uint64_t block) const
{
    return through_runs(*this, std::optional<std::uint64_t>{block}, start_in);
}

std::optional<std::uint64_t> block_moves::end(std::uint64_t end_block) const
{
    return through_runs(*this, std::optional<std::uint64_t>{end_block}, end_in);
}

std::optional<block_moves::span> block_moves::partition(std::uint64_t first, std::uint64_t end_block) const
{
    return through_runs(*this, std::optional<span>{span{first, end_block}},
                        [](const block_run& r, span at) { return partition_in(r, at.start, at.end); });
}
