#pragma once
// What the sector bytes mean: ISO 9660 volume descriptor, directory records
// and path tables; lookup of a file and relocation of extents after a resize.
#include <cstddef>
#include <cstdint>

#include "image/image.h"

// Primary volume descriptor fields (offsets from the start of its user data;
// the descriptor is at PVD_LBA).
constexpr std::size_t PVD_VOLUME_SPACE_SIZE = 80;   // both-endian 32-bit
constexpr std::size_t PVD_PATH_TABLE_SIZE = 132;    // both-endian, LE half read
constexpr std::size_t PVD_TYPE_L_TABLE = 140;       // LE
constexpr std::size_t PVD_OPT_TYPE_L_TABLE = 144;   // LE
constexpr std::size_t PVD_TYPE_M_TABLE = 148;       // BE
constexpr std::size_t PVD_OPT_TYPE_M_TABLE = 152;   // BE
constexpr std::size_t PVD_ROOT_RECORD = 156;

// The four path-table location fields, in the order they are relocated.
struct path_table_field {
    std::size_t offset;
    bool big_endian;  // type M tables
};
constexpr path_table_field PATH_TABLE_FIELDS[] = {
    {PVD_TYPE_L_TABLE, false},
    {PVD_OPT_TYPE_L_TABLE, false},
    {PVD_TYPE_M_TABLE, true},
    {PVD_OPT_TYPE_M_TABLE, true},
};

// Directory record fields (offsets from the record's first byte).
constexpr std::size_t RECORD_LENGTH = 0;
constexpr std::size_t RECORD_EXTENT = 2;      // both-endian 32-bit
constexpr std::size_t RECORD_DATA_SIZE = 10;  // both-endian 32-bit
constexpr std::size_t RECORD_FLAGS = 25;
constexpr std::size_t RECORD_NAME_LEN = 32;
constexpr std::size_t RECORD_NAME = 33;

constexpr std::uint8_t FLAG_DIRECTORY = 0x02;
constexpr std::uint8_t FLAG_MULTI_EXTENT = 0x80;

// Path table record fields.
constexpr std::size_t PATH_NAME_LEN = 0;
constexpr std::size_t PATH_EXTENT = 2;
constexpr std::size_t PATH_HEADER_SIZE = 8;

constexpr std::size_t MAX_CANDIDATE_PATH = 255;

std::uint32_t swap_bytes32(std::uint32_t value);
std::uint32_t get_le32(const std::uint8_t* bytes);
void put_le32(std::uint8_t* bytes, std::uint32_t value);
void put_be32(std::uint8_t* bytes, std::uint32_t value);
// The LBA a descriptor's path-table field names, or 0 for an absent table
// (tested on the stored bytes, before a type M location is byte-swapped).
std::uint32_t path_table_lba(const std::uint8_t* pvd, const path_table_field& field);
// Writes both halves of a both-endian 32-bit field.
void put_both32(std::uint8_t* field, std::uint32_t value);

// Whether the directory record at offset of a sector's 2048 user-data bytes
// can be read without leaving them: its fixed fields and identifier lie
// inside the record, and the record inside the sector. A damaged record ends
// the walk of its sector, as a zero length byte does.
bool record_fits(const std::uint8_t* user_data, std::uint32_t offset);

// Deepest directory nesting walked; a deeper tree is refused rather than
// allowed to exhaust the stack.
constexpr int MAX_DIRECTORY_DEPTH = 1000;

// Record position of the first file record matching file_path, or 0.
// A directory entered twice (a looping tree) ends the run.
std::uint64_t find_file_record(const held_file& image, const char* file_path, const char* prefix,
                               std::uint32_t dir_lba, std::uint32_t dir_size);

void relocate_directory_extents(const held_file& image, std::uint32_t dir_lba, std::uint32_t dir_size,
                                std::uint64_t file_record_pos, std::uint32_t file_lba, std::int32_t delta);

// Walks the tree as the relocation will, changing nothing, so that a tree
// the relocation would refuse (a loop, overlapping directories, too deep,
// directory data past the end or on the volume descriptors) is refused
// before a rebuild writes anything.
void check_directory_tree(const held_file& image, std::uint32_t dir_lba, std::uint32_t dir_size);

void relocate_path_table(const held_file& image, std::uint32_t table_lba, std::uint32_t table_size,
                         std::uint32_t file_lba, std::int32_t delta, int big_endian);
