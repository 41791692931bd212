#pragma once
// The tables of a Video CD or Super Video CD that give sector addresses of
// their own (entry points, the segment area, scan points), found in the
// primary tree and taken to the sectors' new addresses after a resize.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <vector>

#include "iso9660/iso9660.h"
#include "media/media.h"

enum class vcd_table_kind {
    info,         // INFO.VCD / INFO.SVD: the segment area's first sector
    entries,      // ENTRIES.VCD / ENTRIES.SVD: the entry points
    search,       // SVCD/SEARCH.DAT: a scan point every half second
    scandata_v2,  // a Video CD 2.0's EXT/SCANDATA.DAT: scan points
    scandata_v1,  // a Super Video CD's EXT/SCANDATA.DAT: playing times, then scan points
};

struct vcd_table {
    vcd_table_kind kind = vcd_table_kind::info;
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
    const char* path = "";  // as the tree names it
};

// Every table of the disc whose bytes carry its signature; none unless
// sector 150 (00:04:00, where players read it) and the INFO file of one
// kind of disc carry a Video CD's. Tables of the primary tree only.
std::vector<vcd_table> find_video_cd_tables(const sector_file& image, tree_root root);

// A BCD minute:second:frame address as the sector it names (LSN 0 at
// 00:02:00); none when a digit is not BCD or it lies before 00:02:00.
std::optional<std::uint32_t> lsn_of_msf(const std::uint8_t* msf);
// False when lsn lies past 99:59:74.
bool write_msf(std::uint32_t lsn, std::uint8_t* msf);

// The offsets in the table's bytes of every address it gives, in its order;
// fields the bytes are too short for are left out.
std::vector<std::size_t> vcd_address_fields(vcd_table_kind kind, std::span<const std::uint8_t> bytes);

// Where an address goes: the sectors it moves by, or refused.
using address_move = std::function<moved(std::uint32_t lsn)>;

enum class vcd_rewrite {
    done,          // every address that moves has its new value
    refused,       // an address lies where the move refuses
    past_100_min,  // a new address would not fit its field
};
// Writes the new value of every address of bytes that moves; nothing else
// changes. On a refusal bytes may be partly rewritten.
vcd_rewrite rewrite_vcd_addresses(vcd_table_kind kind, std::span<std::uint8_t> bytes, const address_move& move);

// A table's bytes as the image holds them (its data length, at most
// MAX_VCD_TABLE_BYTES of them).
constexpr std::uint32_t MAX_VCD_TABLE_BYTES = 256 * 1024;
byte_buffer read_vcd_table(const sector_file& image, const vcd_table& table);
// Writes bytes (a table's, as read_vcd_table gave them) into its sectors at
// lba, each sector encoded again for its address.
void write_vcd_table(const sector_file& image, std::uint32_t lba, const byte_buffer& bytes);
