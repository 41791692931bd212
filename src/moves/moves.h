#pragma once
// The one rule for what moves when files are resized: old LBAs to new ones,
// in sectors or in the 512-byte blocks of the partition tables.
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

#include "base/base.h"
#include "media/media.h"

// ---- What moves after a resize -------------------------------------------------
// One resized file: its own record, its old extent and the change in its
// sector count.
struct resized_file {
    std::uint64_t record_pos = 0;
    std::uint32_t lba = 0;
    std::uint32_t old_size = 0;  // 0: an empty file, whose location is another file's
    std::uint32_t old_sectors = 0;
    std::int32_t delta = 0;
};

// Sectors [first, end).
struct sector_range {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// Where a number the resize may move lies.
struct moved {
    bool refused = false;    // it would name bytes not its own: the resize is refused
    std::int64_t shift = 0;  // sectors it moves by
};

// Old LBAs to new ones once the given files are resized: the one rule for
// what moves, asked by the check, the relocation of the directory tree, the
// path tables, the record positions and the plan. The sectors of a resized
// file's old extent are replaced by its new data; every sector from the end
// of that extent on moves by its delta; sectors before it stay. Files are
// kept by LBA, those at one LBA in the order given, so that records inserted
// at one LBA keep their order. The numbers are taken in whatever unit the
// files were given in.
struct extent_moves {
    std::vector<resized_file> files;
    // A patch of several files: the lone-file moves of each of its runs, in
    // the order they run, each given in the image as the runs before it left
    // it, and the new byte length each gives its file. Every answer is then
    // the one those runs give one after the other, while files keeps the
    // resized files as the old image has them. Empty for a lone file.
    std::vector<extent_moves> runs;
    std::vector<std::uint32_t> new_sizes;
    std::uint64_t position_unit = 0;  // the sector size of record positions, with runs

    extent_moves(std::initializer_list<resized_file> resized);
    explicit extent_moves(std::vector<resized_file> resized);
    // Appends a run; file as the runs before it left the image.
    void add_run(const resized_file& file, std::uint32_t new_size);
    // A record's state after every run: where it lies, its length, and
    // whether a run would refuse it. Positions as the old image has them.
    struct record_state {
        bool refused = false;
        std::uint32_t extent = 0;
        std::uint32_t length = 0;
        std::uint64_t position = 0;
    };
    record_state after_runs(bool directory, std::uint32_t extent, std::uint32_t length, std::uint64_t position,
                            std::size_t first_run = 0) const;
    // The old image's position of a record that lies at position once
    // everything moved.
    std::uint64_t position_before(std::uint64_t position, std::uint64_t sector_size) const;

    // The first LBA a resize changes: sectors wholly before it stay as they are.
    std::uint64_t first_changed() const;
    // Sectors lba moves by when it lies outside every old extent.
    std::int64_t shift_of(std::uint64_t lba) const;
    bool inside_old_extent(std::uint64_t lba) const;
    // The resized file's own record.
    bool is_resized_record(std::uint64_t position) const;
    // Another name of a resized file: a file record with its extent and its
    // non-zero old length.
    bool is_same_file(bool directory, std::uint32_t extent, std::uint32_t length) const;
    // A record other than a resized one and its other names, at position.
    moved record(bool directory, std::uint32_t extent, std::uint32_t length, std::uint64_t position) const;
    // A Rock Ridge block number, which follows the sector it names.
    moved block(std::uint32_t lba) const;
    // A path-table location: the table gives no length.
    std::int64_t table_location_shift(std::uint32_t lba) const;
    // A byte position of the old image, in sectors of sector_size.
    std::uint64_t position_after(std::uint64_t position, std::uint64_t sector_size) const;
};

// ---- In blocks ------------------------------------------------------------
constexpr std::uint64_t BLOCK_SIZE = 512;
constexpr std::uint64_t BLOCKS_PER_USER_SECTOR = USER_SIZE / BLOCK_SIZE;

// Blocks of the old image to blocks of the new one: the rule for what moves
// in block units, and the image's end before and after.
struct block_moves {
    extent_moves moves;
    std::uint64_t old_blocks = 0;
    std::uint64_t new_blocks = 0;
    std::uint64_t new_size = 0;  // the file's new length in bytes
    // A patch of several files: each changed file's moves, in the order its
    // run comes and in the image the runs before it left; every answer is
    // theirs one after the other. Empty for a lone file.
    std::vector<block_moves> runs;

    struct span {
        std::uint64_t start, end;
    };

    // A partition's or a table's first block: none inside the file's old
    // extent, which the new data replaces.
    std::optional<std::uint64_t> start(std::uint64_t block) const;
    // An exclusive end: one at the old image's end is at the new one's.
    std::optional<std::uint64_t> end(std::uint64_t end_block) const;
    // A partition [start, end): one over exactly the file's old data (its
    // bytes in whole blocks, or its whole sectors) covers the new data
    // alike; any other by start and end.
    std::optional<span> partition(std::uint64_t first, std::uint64_t end_block) const;
};
// The plan's file in blocks.
block_moves blocks_of(const resized_file& file, std::uint64_t image_sectors, std::uint64_t new_size);
// A patch's runs, one after the other.
block_moves blocks_of_runs(std::vector<block_moves> runs);
