#pragma once
// What the sector bytes mean: ISO 9660 volume descriptor, directory records
// and path tables; lookup of a file and relocation of extents after a resize.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include "image/image.h"
#include "iso9660/views.h"

constexpr std::size_t MAX_CANDIDATE_PATH = 255;

// Reads count stored sectors from lba and hands them to change, which
// changes their user data and says whether it did; then each is encoded for
// the LBA it is written at (a sector that does not look like a Mode 1 data
// sector keeps its bytes) and all are written back. Every update of stored
// metadata goes through here. Returns change's answer.
bool patch_sectors(const sector_file& image, std::uint64_t lba, std::uint64_t count,
                   const std::function<bool(const stored_sectors&)>& change);

// How a directory record lies in its sector's 2048 user-data bytes.
enum class record_shape {
    whole,      // fixed fields and identifier inside the user data (the
                // identifier may still run on past the record's own length)
    too_short,  // length byte below 34: its fixed fields are the next bytes'
    cut_off,    // would be read past the user data; ends the sector's walk
};

// The shape of the record whose length byte (not 0) is at offset.
record_shape record_shape_at(const std::uint8_t* user_data, std::uint32_t offset);

// One record as the walk meets it, inside the buffer of its sector.
struct walked_record {
    std::uint8_t* bytes;
    std::uint64_t lba;       // sector holding it
    std::uint32_t offset;    // inside the sector's user data
    std::uint64_t position;  // record position in the image
    record_shape shape;
};
enum class record_step {
    next,
    changed,  // the record's bytes were changed: the sector is written back
    stop,     // ends the whole walk
};
struct record_visitor {
    // Before a directory sector is read; false passes over it unread.
    std::function<bool(std::uint64_t lba)> enter_sector;
    std::function<record_step(walked_record&)> visit;
};

// Every record of a directory, in stored order. Each sector is read by
// itself; its walk ends at a zero length byte, at a record cut off by the end
// of the user data, past the directory's data length when bounded_by_size,
// and at the end of the user data. Walks past damaged records by their length
// byte. A sector whose records changed is re-encoded and written back before
// the next is read. False when a visitor stopped the walk.
bool walk_directory_records(const sector_file& image, std::uint32_t dir_lba, std::uint32_t dir_size,
                            bool bounded_by_size, const record_visitor& visitor);

// System use entries (Rock Ridge) that hold block numbers: the continuation
// area (CE: block, offset and length, both-endian, at 4, 12 and 20) and the
// child and parent links of relocated directories (CL, PL: block at 4).
constexpr std::size_t ENTRY_BLOCK = 4;
constexpr std::size_t CE_OFFSET = 12;
constexpr std::size_t CE_LENGTH = 20;
// Whether area starts with an SP entry; skip gets its skip length.
bool read_sp_entry(const std::uint8_t* area, std::uint32_t length, std::uint32_t& skip);
// Calls visit for every CE, CL and PL entry of area, up to an ST entry or a
// malformed length.
void visit_block_entries(std::uint8_t* area, std::uint32_t length,
                         const std::function<void(std::uint8_t* entry, bool continuation)>& visit);

// Deepest directory nesting walked; a deeper tree is refused rather than
// allowed to exhaust the stack.
constexpr int MAX_DIRECTORY_DEPTH = 1000;

// Record position of the first file record matching file_path, or 0.
// A directory entered twice (a looping tree) ends the run.
std::uint64_t find_file_record(const sector_file& image, const char* file_path, const char* prefix,
                               std::uint32_t dir_lba, std::uint32_t dir_size);

// What a resize does: the replaced file's own record and extent, and the
// change in its sector count.
struct resize_rules {
    std::uint64_t file_record_pos = 0;
    std::uint32_t file_lba = 0;
    std::uint32_t old_size = 0;  // 0: an empty file, whose location means nothing
    std::uint32_t old_sectors = 0;
    std::int32_t delta = 0;
};

// Sectors [first, end).
struct sector_range {
    std::uint64_t first = 0;
    std::uint64_t end = 0;
};

// Where a record position of the old image lies after the resize.
std::uint64_t position_after_resize(std::uint64_t position, const resize_rules& rules, std::uint64_t sector_size);

// Walks the tree of the old image as the relocation will walk the rebuilt
// one, changing nothing, and refuses (one line) a tree the relocation could
// not correct: a loop, overlapping directories, too deep, directory data past
// the end or on the volume descriptors, records that would point at bytes not
// their own after the resize, damaged records, Rock Ridge blocks inside the
// file's old extent, and directory sectors or rewritten continuation areas
// inside the path tables (whose relocation would rewrite them too). Returns
// the positions of the file's other names: file records with its extent and
// its non-zero length.
std::vector<std::uint64_t> check_directory_tree(const sector_file& image, std::uint32_t dir_lba, std::uint32_t dir_size,
                                                const resize_rules& rules,
                                                const std::vector<sector_range>& path_tables);

// The file's other names for a run in place (positions in the image as it
// is). Directory sectors inside the file's own extent are not read: the new
// data overwrites them. Never refuses: sectors past the image's end or met
// twice and directories nested too deep are passed over.
std::vector<std::uint64_t> find_same_file_records(const sector_file& image, std::uint32_t dir_lba,
                                                  std::uint32_t dir_size, const resize_rules& rules);

// same_file: the positions of the file's other names in the rebuilt image;
// they keep their location, as its own record does.
void relocate_directory_extents(const sector_file& image, std::uint32_t dir_lba, std::uint32_t dir_size,
                                const resize_rules& rules, const std::vector<std::uint64_t>& same_file);

void relocate_path_table(const sector_file& image, std::uint32_t table_lba, std::uint32_t table_size,
                         std::uint32_t file_lba, std::int32_t delta, int big_endian);
