#pragma once
// The stored structures of an ISO 9660 volume, each read and written through
// one view over its bytes: the primary volume descriptor, a directory record,
// a path-table record, a system use entry and the CD-XA entry.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/base.h"
#include "media/media.h"
#include "sector/layout.h"

// ---- Directory record -----------------------------------------------------
//  offset  size  field
//       0     1  length of the record
//       2     8  extent location, both-endian
//      10     8  data length, both-endian
//      25     1  flags
//      32     1  identifier length
//      33     n  identifier, then a pad byte when n is even, then system use
constexpr std::uint32_t MIN_RECORD_LENGTH = 34;
constexpr std::uint8_t FLAG_DIRECTORY = 0x02;
constexpr std::uint8_t FLAG_MULTI_EXTENT = 0x80;

struct directory_record_view {
    static constexpr std::size_t LENGTH = 0;
    static constexpr std::size_t EXTENT = 2;
    static constexpr std::size_t DATA_SIZE = 10;
    static constexpr std::size_t FLAGS = 25;
    static constexpr std::size_t NAME_LENGTH = 32;
    static constexpr std::size_t NAME = 33;

    std::uint8_t* bytes;
    constexpr directory_record_view(std::uint8_t* at) : bytes(at) {}

    std::uint32_t length() const { return bytes[LENGTH]; }
    // Only the little-endian halves are read; both are written.
    std::uint32_t extent() const { return get_le32(bytes + EXTENT); }
    void set_extent(std::uint32_t lba) const { put_both32(bytes + EXTENT, lba); }
    std::uint32_t data_size() const { return get_le32(bytes + DATA_SIZE); }
    void set_data_size(std::uint32_t size) const { put_both32(bytes + DATA_SIZE, size); }
    std::uint8_t flags() const { return bytes[FLAGS]; }
    bool is_directory() const { return (bytes[FLAGS] & FLAG_DIRECTORY) != 0; }
    bool is_multi_extent() const { return (bytes[FLAGS] & FLAG_MULTI_EXTENT) != 0; }
    std::uint32_t name_length() const { return bytes[NAME_LENGTH]; }
    const std::uint8_t* name() const { return bytes + NAME; }
    // The one-byte identifiers 0 and 1: a directory's own and parent records.
    bool is_own_or_parent() const { return bytes[NAME_LENGTH] == 1 && (bytes[NAME] == 0 || bytes[NAME] == 1); }
    // Where the system use area begins, counted from the record's first byte:
    // a pad byte keeps it at an even offset.
    std::uint32_t system_use_offset() const
    {
        return static_cast<std::uint32_t>(NAME) + name_length() + ((name_length() & 1) == 0 ? 1 : 0);
    }
};

// ---- Primary volume descriptor ----------------------------------------------
// Offsets from the start of its user data; the descriptor is at PVD_LBA.
// The four path-table locations, in the order they are relocated; type M
// tables store theirs big-endian.
struct path_table_field {
    std::size_t offset;
    bool big_endian;
};
constexpr path_table_field PATH_TABLE_FIELDS[] = {
    {140, false},  // type L
    {144, false},  // optional type L
    {148, true},   // type M
    {152, true},   // optional type M
};

// Every descriptor opens with its type at 0, "CD001" at 1 and its version
// at 6; a supplementary one holds its escape sequences at 88.
struct volume_descriptor_view {
    static constexpr std::size_t TYPE = 0;
    static constexpr std::size_t STANDARD_ID = 1;
    static constexpr std::size_t VERSION = 6;
    static constexpr std::size_t VOLUME_SPACE_SIZE = 80;  // both-endian
    static constexpr std::size_t PATH_TABLE_SIZE = 132;   // both-endian, the LE half read
    static constexpr std::size_t ROOT_RECORD = 156;

    static constexpr std::size_t ESCAPE_SEQUENCES = 88;

    std::uint8_t* bytes;  // the descriptor's user data
    constexpr volume_descriptor_view(std::uint8_t* at) : bytes(at) {}

    std::uint8_t type() const { return bytes[TYPE]; }
    std::uint8_t version() const { return bytes[VERSION]; }
    bool has_standard_id() const { return std::memcmp(bytes + STANDARD_ID, "CD001", 5) == 0; }
    const std::uint8_t* escape_sequences() const { return bytes + ESCAPE_SEQUENCES; }

    std::uint32_t volume_space_size() const { return get_le32(bytes + VOLUME_SPACE_SIZE); }
    void set_volume_space_size(std::uint32_t sectors) const { put_both32(bytes + VOLUME_SPACE_SIZE, sectors); }
    std::uint32_t path_table_size() const { return get_le32(bytes + PATH_TABLE_SIZE); }
    // The LBA a path-table field names, or 0 for an absent table (tested on
    // the stored bytes, before a type M location is byte-swapped).
    std::uint32_t path_table_lba(std::size_t field_index) const
    {
        const path_table_field& field = PATH_TABLE_FIELDS[field_index];
        const std::uint32_t location = get_le32(bytes + field.offset);
        return field.big_endian ? swap_bytes32(location) : location;
    }
    // Whether the field names the same table as an earlier field (same
    // location, same byte order): such a table is corrected once.
    bool repeats_earlier_table(std::size_t field_index) const
    {
        for (std::size_t i = 0; i < field_index; ++i)
            if (PATH_TABLE_FIELDS[i].big_endian == PATH_TABLE_FIELDS[field_index].big_endian &&
                path_table_lba(i) == path_table_lba(field_index))
                return true;
        return false;
    }
    directory_record_view root_record() const { return {bytes + ROOT_RECORD}; }
};

// ---- Path-table record ------------------------------------------------------
//  offset  size  field
//       0     1  identifier length
//       2     4  extent location, in the table's byte order
//       8     n  identifier, then a pad byte when n is odd
//
// A table is the user data of consecutive stored sectors, so a record, and
// even one location, may straddle two of them: the view reads its bytes
// through the sectors' user data taken as one run (stored_sectors).
struct path_table_record_view {
    static constexpr std::uint64_t NAME_LENGTH = 0;
    static constexpr std::uint64_t EXTENT = 2;
    static constexpr std::uint64_t HEADER_SIZE = 8;

    const stored_sectors& table;
    std::uint64_t offset;  // of the record's first byte in the table
    bool big_endian;

    std::uint32_t name_length() const { return table.user_byte(offset + NAME_LENGTH); }
    // Whether the table holds the whole extent field.
    bool extent_inside_table() const { return offset + EXTENT + 4 <= table.user_length(); }
    std::uint32_t extent() const
    {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) {
            const std::uint32_t byte = table.user_byte(offset + EXTENT + static_cast<std::uint64_t>(i));
            value |= big_endian ? byte << (8 * (3 - i)) : byte << (8 * i);
        }
        return value;
    }
    void set_extent(std::uint32_t lba) const
    {
        for (int i = 0; i < 4; ++i) {
            const int shift = big_endian ? 8 * (3 - i) : 8 * i;
            table.user_byte(offset + EXTENT + static_cast<std::uint64_t>(i)) = static_cast<std::uint8_t>(lba >> shift);
        }
    }
    // Offset of the next record.
    std::uint64_t next() const { return offset + HEADER_SIZE + name_length() + (name_length() & 1); }
};

// ---- System use entry -------------------------------------------------------
//  offset  size  field
//       0     2  signature ("CE", "SP", "NM", "AL", ...)
//       2     1  length of the entry
//       3     1  version
//       4     n  data; the block numbers of CE, CL and PL at 4 and the
//                offset and length of CE's area at 12 and 20, both-endian
// SP: check bytes BE EF at 4, the skip length at 6. NM and AL: flags at 4,
// then the name or the attribute components.
struct system_use_entry_view {
    static constexpr std::size_t SIGNATURE = 0;
    static constexpr std::size_t LENGTH = 2;
    static constexpr std::uint32_t HEADER_SIZE = 4;
    static constexpr std::size_t BLOCK = 4;
    static constexpr std::size_t CE_OFFSET = 12;
    static constexpr std::size_t CE_LENGTH = 20;
    static constexpr std::uint32_t CE_SIZE = 28;
    static constexpr std::uint32_t LINK_SIZE = 12;  // CL and PL
    static constexpr std::size_t SP_CHECK = 4;
    static constexpr std::size_t SP_SKIP = 6;
    static constexpr std::uint32_t SP_SIZE = 7;
    static constexpr std::size_t FLAGS = 4;   // NM and AL
    static constexpr std::uint32_t NAME = 5;  // NM's name, AL's components

    std::uint8_t* bytes;
    constexpr system_use_entry_view(std::uint8_t* at) : bytes(at) {}

    bool is(const char* signature) const { return std::memcmp(bytes + SIGNATURE, signature, 2) == 0; }
    std::uint32_t length() const { return bytes[LENGTH]; }
    // CE, CL and PL: only the little-endian halves are read; both are written.
    std::uint32_t block() const { return get_le32(bytes + BLOCK); }
    void set_block(std::uint32_t block) const { put_both32(bytes + BLOCK, block); }
    std::uint32_t area_offset() const { return get_le32(bytes + CE_OFFSET); }
    std::uint32_t area_length() const { return get_le32(bytes + CE_LENGTH); }
    bool is_continuation() const { return is("CE") && length() >= CE_SIZE; }
    bool is_link() const { return (is("CL") || is("PL")) && length() >= LINK_SIZE; }
    bool is_sp() const
    {
        return is("SP") && length() >= SP_SIZE && bytes[SP_CHECK] == 0xBE && bytes[SP_CHECK + 1] == 0xEF;
    }
    std::uint32_t sp_skip() const { return bytes[SP_SKIP]; }
    std::uint8_t flags() const { return bytes[FLAGS]; }
};

// ---- CD-XA entry ---------------------------------------------------------------
// At the start of a record's system use on a CD-XA disc.
//  offset  size  field
//       0     4  owner ids
//       4     2  attributes, big-endian (0x1000 Form 2, 0x2000 interleaved)
//       6     2  "XA"
//       8     1  file number
//       9     5  reserved
struct xa_entry_view {
    static constexpr std::size_t ATTRIBUTES = 4;
    static constexpr std::size_t SIGNATURE = 6;
    static constexpr std::uint32_t SIZE = 14;
    static constexpr std::uint16_t FORM2 = 0x1000;
    static constexpr std::uint16_t INTERLEAVED = 0x2000;

    const std::uint8_t* bytes;

    std::uint16_t attributes() const { return get_be16(bytes + ATTRIBUTES); }
    bool is_xa() const { return bytes[SIGNATURE] == 'X' && bytes[SIGNATURE + 1] == 'A'; }
    // Form 2 sectors, or Form 2 ones interleaved with others.
    bool marks_form2() const { return is_xa() && (attributes() & (FORM2 | INTERLEAVED)) != 0; }
};
