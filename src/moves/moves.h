#pragma once
// The one rule for what moves when files are resized: old LBAs and
// positions to new ones, in sectors or in the blocks of the structures that
// count in other units.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "base/base.h"
#include "media/media.h"

// ---- What moves after a resize -------------------------------------------------
// One resized file: its own record, its old extent and the change in its
// sector count.
struct resized_file {
    user_position record_pos;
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

// One file's run of a change: the file as the runs before it left the
// image, the same file as the old image has it, and its new byte length.
struct file_run {
    resized_file file;
    resized_file old;
    std::uint64_t new_size = 0;
};

// Old LBAs to new ones once the given files are resized: the one rule for
// what moves, asked by the check, the relocation of the directory tree, the
// path tables, the record positions, the plan and every structure around the
// tree. A change is a list of runs, one a file, run one after the other
// (a lone file is a list of one); each answer is the one the runs give in
// turn. Within a run the sectors of the file's old extent are replaced by
// its new data; every sector from the end of that extent on moves by its
// delta; sectors before it stay.
struct extent_moves {
    std::vector<file_run> runs;
    // The runs' files as the old image has them, by LBA (those at one LBA in
    // the order the runs come): what the old image's own questions ask.
    std::vector<resized_file> files;

    extent_moves() = default;
    // A lone file.
    extent_moves(const resized_file& file, std::uint64_t new_size);
    // Appends a run; found is its file as the runs before it left the image.
    void add_run(const resized_file& old, const resized_file& found, std::uint64_t new_size);
    // A record's state after every run: where it lies, its length, and
    // whether a run would refuse it. Positions as the old image has them.
    struct record_state {
        bool refused = false;
        std::uint32_t extent = 0;
        std::uint32_t length = 0;
        user_position position;
    };
    record_state after_runs(bool directory, std::uint32_t extent, std::uint32_t length, user_position position,
                            std::size_t first_run = 0) const;
    // The old image's position of a record that lies at position once
    // everything moved.
    user_position position_before(user_position position) const;

    // The first LBA a resize changes: sectors wholly before it stay as they are.
    std::uint64_t first_changed() const;
    // Sectors lba moves by when it lies outside every old extent.
    std::int64_t shift_of(std::uint64_t lba) const;
    // Where an LBA outside every old extent lies once everything moved.
    std::uint32_t lba_after(std::uint32_t lba) const;
    bool inside_old_extent(std::uint64_t lba) const;
    // Whether the sectors [first, first + count) meet an old extent.
    bool meets_old_extent(std::uint64_t first, std::uint64_t count) const;
    // A resized file's own record.
    bool is_resized_record(user_position position) const;
    // Another name of a resized file: a file record with its extent and its
    // non-zero old length.
    bool is_same_file(bool directory, std::uint32_t extent, std::uint32_t length) const;
    // A record at position: its move, or its refusal; a resized file's own
    // records and other names stay where they are.
    moved record(bool directory, std::uint32_t extent, std::uint32_t length, user_position position) const;
    // A Rock Ridge block number, which follows the sector it names.
    moved block(std::uint32_t lba) const;
    // A path-table location: the table gives no length.
    std::int64_t table_location_shift(std::uint32_t lba) const;
    // A position of the old image.
    user_position position_after(user_position position) const;
};

// The rule counted from another first sector (a UDF partition's blocks).
struct moves_from {
    const extent_moves& moves;
    std::uint64_t origin;

    std::uint32_t block(std::uint32_t old) const;
};

// ---- In blocks ------------------------------------------------------------
constexpr std::uint64_t BLOCK_SIZE = 512;
constexpr std::uint64_t BLOCKS_PER_USER_SECTOR = USER_SIZE / BLOCK_SIZE;

// The rule in 512-byte blocks of user data (the unit of the partition
// tables), and the image's end before and after. Its runs are every file
// whose length changes, those written in place too: a table over a file
// follows its new length.
struct block_moves {
    extent_moves moves;
    std::uint64_t old_blocks = 0;

    struct span {
        std::uint64_t start, end;
    };

    std::uint64_t new_blocks() const;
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
// A change's runs in blocks, in an image of image_sectors.
block_moves blocks_of(extent_moves moves, std::uint64_t image_sectors);

// ---- Structures that follow a change -----------------------------------------
// Why a structure cannot follow a change: the refusal's message and what
// it found.
struct follow_refusal {
    message_id message = message_id::change_not_supported;
    reason_id reason = reason_id::none;
    std::int64_t figure = 0;
};

// A structure outside the directory tree that must follow a change, as its
// survey of the old image found it: whether it can follow the change (none:
// it can; else its refusal), asked before anything is written, and its
// update of the new image (the image itself in place), made once the data
// and the tree are written. Every such structure offers one, and the job
// asks and applies them in its fixed order.
struct follower {
    std::function<std::optional<follow_refusal>(const extent_moves& moves)> can_follow;
    std::function<void(const sector_file& target, const extent_moves& moves)> apply;
};

// Whether a change leaves every sector where it was: written in place.
bool in_place(const extent_moves& moves);
