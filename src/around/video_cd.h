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
#include "moves/moves.h"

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

// A Video CD's tables after a resize . An address at a
// replaced file's first sector takes the sector its new data starts at
// (a track that is the file still starts there); one elsewhere in a
// replaced extent cannot follow; any other goes where the moves put it.
struct replaced_extent {
    std::uint32_t lba = 0;
    std::uint32_t sectors = 0;
    std::uint32_t new_lba = 0;
    std::size_t entry = 0;  // of a patch: whose file it is
};
moved vcd_address_move(const extent_moves& moves, const std::vector<replaced_extent>& replaced, std::uint32_t lsn);
// What a resize cannot keep true: a table it replaces, an address in a
// replaced extent (extent: the replaced extent's index), a new address
// past 100 minutes. reason none and message none: nothing.
struct vcd_refusal {
    std::optional<message_id> message;
    reason_id reason = reason_id::none;
    std::size_t extent = 0;
};
vcd_refusal video_cd_refusal(const sector_file& image, const std::vector<vcd_table>& tables, const extent_moves& moves,
                             const std::vector<replaced_extent>& replaced);
// Each table as the resize leaves it: at its new extent, with its new bytes.
struct vcd_new_table {
    vcd_table table;
    byte_buffer bytes;
    bool changed = false;
};
std::vector<vcd_new_table> video_cd_tables_after(const sector_file& image, const std::vector<vcd_table>& tables,
                                                 const extent_moves& moves,
                                                 const std::vector<replaced_extent>& replaced);
// Writes the tables that change into target, read from source (the old image).
void update_video_cd_tables(const sector_file& source, const sector_file& target, const std::vector<vcd_table>& tables,
                            const extent_moves& moves, const std::vector<replaced_extent>& replaced);

// The tables as a follower of a resize that replaces the extents of
// replaced: in place nothing of theirs moves.
follower video_cd_follower(const sector_file& image, const std::vector<vcd_table>& tables,
                           const std::vector<replaced_extent>& replaced);
