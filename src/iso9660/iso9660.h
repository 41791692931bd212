#pragma once
// What the sector bytes mean: ISO 9660 volume descriptor, directory records
// and path tables; lookup of a file and relocation of extents after a resize.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "iso9660/views.h"
#include "media/media.h"
#include "moves/moves.h"

constexpr std::size_t MAX_CANDIDATE_PATH = 255;

// How a directory record lies in its sector's 2048 user-data bytes.
enum class record_shape {
    whole,      // fixed fields and identifier inside the user data (the
                // identifier may still run on past the record's own length)
    too_short,  // length byte below 34: its fixed fields are the next bytes'
    cut_off,    // would be read past the user data; ends the sector's walk
};

// The shape of the record whose length byte (not 0) is at offset.
record_shape record_shape_at(const std::uint8_t* user_data, std::uint32_t offset);

// A directory record where it lies: inside the user data of sector lba, at
// offset.
struct record_place {
    const std::uint8_t* bytes;
    std::uint64_t lba;
    std::uint32_t offset;
};

// ---- Walking a directory tree ------------------------------------------------
// A tree's root directory, as its volume descriptor names it.
struct tree_root {
    std::uint32_t lba = 0;
    std::uint32_t size = 0;
};

// One record as the walk meets it, inside the buffer of its sector.
struct walked_record {
    std::uint8_t* bytes;
    std::uint64_t lba;       // sector holding it
    std::uint32_t offset;    // inside the sector's user data
    user_position position;  // {lba, offset}
    record_shape shape;
    int depth;  // of the directory holding it; the root's records are at 0

    directory_record_view view() const { return {bytes}; }
    record_place place() const { return {bytes, lba, offset}; }
};
enum class record_step {
    next,
    changed,  // the record's bytes were changed: the sector is written back
    stop,     // ends the whole walk
};
// What a visitor makes of a record: the step, and whether the walk enters
// the directory it names (at extent, size bytes) right after the record's
// system use area, before the next record.
struct record_answer {
    record_step step = record_step::next;
    bool descend = false;
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
};
// A system use entry that holds a block number (CE, CL, PL).
struct block_entry {
    std::uint8_t* bytes;
    bool continuation;  // CE: the walk follows the area named once the visitor returns
    bool in_area;       // inside a continuation area, at area_lba, rather than in a record
    std::uint64_t area_lba;
};

// What one use of the walk does; each use is a visitor of its own.
struct tree_visitor {
    // Records past a directory's data length are walked too when false.
    bool bounded_by_size = true;
    // A looping or too deep part of the tree is passed over instead of
    // failing the run: for a walk that only looks for something.
    bool pass_over = false;
    // Rock Ridge entries are read, on a volume whose root's first record
    // announces them with an SP entry.
    bool system_use = false;
    // Before a directory sector is read, ahead of the loop guard; false
    // passes over it unread. May be empty.
    std::function<bool(std::uint64_t lba)> enter_sector;
    std::function<record_answer(walked_record&)> visit;
    // With system_use: every block entry; true when its bytes were changed.
    std::function<bool(const block_entry&)> visit_block;
    // With system_use: a continuation area about to be read; its block, and
    // whether it is sound (inside its sector's user data and met once).
    std::function<void(std::uint64_t lba, bool sound)> enter_area;
};

struct tree_walk {
    bool stopped = false;
    // Directory sectors walked. A sector met twice, by a loop or by two
    // extents that overlap, fails the walk (or is passed over).
    std::set<std::uint64_t> walked;
};

// Deepest directory nesting walked; a deeper tree is refused rather than
// allowed to exhaust the stack.
constexpr int MAX_DIRECTORY_DEPTH = 1000;

// Walks the tree from root depth first, every record in stored order. Each
// directory sector is read (and, when a record in it changed, encoded and
// written back) by itself; its walk ends at a zero length byte, at a record
// cut off by the end of the user data, past the directory's data length
// when bounded_by_size, and at the end of the user data. Walks past damaged
// records by their length byte. A directory of length 0 is not read. Fails
// with "directory loop" or "tree too deep" unless the visitor passes over.
tree_walk walk_tree(const sector_file& image, tree_root root, const tree_visitor& visitor);

// ---- System use (Rock Ridge) ------------------------------------------------
// Whether area starts with an SP entry; skip gets its skip length.
bool read_sp_entry(const std::uint8_t* area, std::uint32_t length, std::uint32_t& skip);
// Calls visit for every entry of area (at: its offset there), up to an ST
// entry or a malformed length.
void visit_area_entries(std::uint8_t* area, std::uint32_t length,
                        const std::function<void(const system_use_entry_view& entry, std::uint32_t at)>& visit);
// Calls visit for every CE, CL and PL entry of area, up to an ST entry or a
// malformed length.
void visit_block_entries(std::uint8_t* area, std::uint32_t length,
                         const std::function<void(std::uint8_t* entry, bool continuation)>& visit);

// A system use entry as visit_system_use meets it, with where its first byte
// lies: in the user data of sector lba, at offset.
struct system_use_entry {
    system_use_entry_view view;
    std::uint64_t lba;
    std::uint32_t offset;
};
// Calls visit for every entry of a record's system use area (past skip
// bytes, the area ending with the record or its sector) and of the chain of
// continuation areas that each area's first CE entry starts, in stored order.
// The chain ends at an area outside its sector or the image, and after 64
// continuations, which only a loop makes. Reads; the walk's visitor is the
// one that changes entries.
void visit_system_use(const sector_file& image, const record_place& record, std::uint32_t skip,
                      const std::function<void(const system_use_entry& entry)>& visit);

// The first file record matching file_path, as the lookup read it.
struct found_record {
    user_position position;
    std::uint32_t lba = 0;     // sector holding it
    std::uint32_t offset = 0;  // inside that sector's user data
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
    std::uint8_t flags = 0;
};
// None when no file record matches. A directory entered twice (a looping
// tree) ends the run.
std::optional<found_record> find_file_record(const sector_file& image, const char* file_path, tree_root root);
found_record record_found(const walked_record& r);

// ---- The names readers show ------------------------------------------------
// The identifier as the ISO 9660 lookup compares it: taken as a C string, a
// one-character version suffix dropped. Readers show it where a record has
// no Rock Ridge name.
std::string iso_lookup_name(const directory_record_view& record);
// The skip length a root's first record announces, with an SP entry at the
// start of its system use; none without, or for a record shorter than its
// fixed fields.
std::optional<std::uint32_t> announced_skip(const directory_record_view& first);
// The same of the first record of the sector at root_lba; none past the
// image.
std::optional<std::uint32_t> announced_skip_at(const sector_file& image, std::uint64_t root_lba);
// The skip length of a tree whose root's first record announces Rock Ridge
// with an SP entry; none without, and none for an empty root.
std::optional<std::uint32_t> rock_ridge_skip(const sector_file& image, tree_root root);
// What a record's Rock Ridge entries, continuation areas included, say of
// its name and its place.
struct rock_ridge_record {
    std::string name;  // its NM entries one after the other
    bool named = false;
    bool relocated = false;   // RE: a directory moved into rr_moved, shown where its CL record is
    bool child_link = false;  // CL: stands for the directory at child_block
    std::uint32_t child_block = 0;
};
rock_ridge_record read_rock_ridge(const sector_file& image, const record_place& record, std::uint32_t skip);
// A Joliet identifier (UCS-2, big-endian; surrogate pairs taken as UTF-16)
// in UTF-8, its version suffix dropped.
std::string joliet_name(const directory_record_view& record);
// A UDF file identifier in UTF-8: its compression byte first, then one byte
// a character (the first 256 code points) or, after a 16, UCS-2 units as
// Joliet's.
constexpr char UDF_UNICODE_COMPRESSION = 16;
std::string udf_identifier_name(std::string_view identifier);
// Joliet names compare with ASCII letters case folded, and nothing else.
bool joliet_names_match(std::string_view a, std::string_view b);
// The Joliet tree's root, from the first supplementary descriptor with one
// of Joliet's three escape sequences.
std::optional<tree_root> joliet_root(const sector_file& image);

// The first file the path names by its Rock Ridge names, which compare
// exactly (a relocated directory found where its CL record stands), or by
// its Joliet names; the Joliet one is the Joliet tree's record. None when
// the image has no such names or none matches.
std::optional<found_record> find_rock_ridge_record(const sector_file& image, const std::string& file_path,
                                                   tree_root root);
std::optional<found_record> find_joliet_record(const sector_file& image, const std::string& file_path);

// The primary record of the file a path names. Its ISO 9660 identifiers
// first; where none matches, its Rock Ridge names, then its Joliet names
// (mapped to the primary record with the same extent and length). A path
// that names different files in different name sets is refused, as is a
// Joliet name of an empty file or of data no primary record holds: no
// record then, and the reason.
struct named_file {
    std::optional<found_record> record;
    reason_id refusal = reason_id::none;
};
named_file find_named_file(const sector_file& image, const std::string& file_path, tree_root root);

// Walks the tree of the old image as the relocation will walk the rebuilt
// one, changing nothing, and refuses (one line) a tree the relocation could
// not correct: a loop, overlapping directories, too deep, directory data past
// the end or on the volume descriptors, records that would point at bytes not
// their own after the resize, damaged records, Rock Ridge blocks inside the
// file's old extent, and directory sectors or rewritten continuation areas
// inside the path tables (whose relocation would rewrite them too). Returns
// the positions of the file's other names: file records with its extent and
// its non-zero length.
// descriptors_end: the last sector of the volume descriptor set.
std::vector<user_position> check_directory_tree(const sector_file& image, tree_root root, const extent_moves& moves,
                                                const std::vector<sector_range>& path_tables,
                                                std::uint32_t descriptors_end = TERMINATOR_LBA);

// The file's other names for a run in place (positions in the image as it
// is). Directory sectors inside the file's own extent are not read: the new
// data overwrites them. Never refuses: sectors past the image's end or met
// twice and directories nested too deep are passed over.
std::vector<user_position> find_same_file_records(const sector_file& image, tree_root root, const extent_moves& moves,
                                                  std::uint32_t descriptors_end = TERMINATOR_LBA);

// How the relocation asks the rule about a record of the rebuilt image: at
// its position there, the lone file's own record and other names kept apart;
// or, for a patch, at the old image's position, where the runs' answer
// covers the resized files' own records and names too.
enum class records_asked { where_rebuilt, where_old };

// same_file: the positions of the file's other names in the rebuilt image;
// they keep their location, as its own record does.
void relocate_directory_extents(const sector_file& image, tree_root root, const extent_moves& moves,
                                const std::vector<user_position>& same_file,
                                std::uint32_t descriptors_end = TERMINATOR_LBA,
                                records_asked asked = records_asked::where_rebuilt);

void relocate_path_table(const sector_file& image, std::uint32_t table_lba, std::uint32_t table_size,
                         const extent_moves& moves, bool big_endian);

// ---- The volume descriptor set and what surrounds the volume ---------------
constexpr std::uint8_t DESCRIPTOR_BOOT_RECORD = 0;
constexpr std::uint8_t DESCRIPTOR_PRIMARY = 1;
constexpr std::uint8_t DESCRIPTOR_SUPPLEMENTARY = 2;  // Joliet, and ISO 9660:1999's enhanced one
constexpr std::uint8_t DESCRIPTOR_PARTITION = 3;
constexpr std::uint8_t DESCRIPTOR_TERMINATOR = 255;

struct volume_descriptor {
    std::uint32_t lba = 0;
    std::uint8_t type = 0;
    std::uint8_t version = 0;
};

// From LBA 16 up to the first terminator, which recognition found.
struct descriptor_set {
    std::vector<volume_descriptor> descriptors;
    std::uint32_t terminator_lba = TERMINATOR_LBA;
};
descriptor_set read_descriptor_set(const sector_file& image);

// What a primary or supplementary descriptor names: a tree and its path
// tables, at the offsets the two kinds share.
struct tree_descriptor {
    std::uint32_t lba = 0;
    std::uint32_t volume_sectors = 0;
    std::uint32_t root_lba = 0;
    std::uint32_t root_size = 0;
    std::uint32_t path_table_size = 0;
    std::uint32_t path_tables[std::size(PATH_TABLE_FIELDS)] = {};  // 0: none
    tree_root root() const { return {root_lba, root_size}; }
};
// The primary descriptor's first, then each other one in the set.
std::vector<tree_descriptor> tree_descriptors(const sector_file& image, const descriptor_set& set);

// A path table as the rebuild corrects it: each location and byte order once.
struct path_table {
    std::uint32_t lba = 0;
    std::uint32_t size = 0;
    bool big_endian = false;
};
std::vector<path_table> distinct_path_tables(const std::vector<tree_descriptor>& trees);

// The trees after the primary one, each once: a descriptor that shares the
// primary's root (ISO 9660:1999's enhanced one may) adds none.
std::vector<tree_descriptor> other_trees(const std::vector<tree_descriptor>& trees);
