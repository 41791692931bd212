#pragma once
// What every module shares: how images store their sectors, the byte order
// of stored numbers, and the one way a run fails.
#include <cstddef>
#include <cstdint>

// ---- Stored sectors ------------------------------------------------------
// A raw CD-ROM Mode 1 sector (ECMA-130), 2352 bytes:
//
//  offset  size  field
//       0    12  sync: 00 FF*10 00
//      12     4  header: minute, second, frame (BCD), mode
//      16  2048  user data
//    2064     4  EDC over 0..2063, least significant byte first
//    2068     8  intermediate field, zero
//    2076   172  P parity over 12..2075
//    2248   104  Q parity over 12..2247
constexpr std::size_t SECTOR_SYNC = 0;
constexpr std::size_t SECTOR_HEADER = 12;
constexpr std::size_t SECTOR_MODE = 15;
constexpr std::size_t SECTOR_USER_DATA = 16;
constexpr std::size_t SECTOR_EDC = 2064;
constexpr std::size_t SECTOR_INTERMEDIATE = 2068;
constexpr std::size_t SECTOR_P_PARITY = 2076;
constexpr std::size_t SECTOR_Q_PARITY = 2248;
constexpr std::size_t RAW_SECTOR_SIZE = 2352;

// The mode byte of a Mode 1 sector.
constexpr std::uint8_t MODE1 = 1;

// A raw CD-ROM XA Mode 2 sector (ECMA-130 Mode 2 with the XA subheader),
// 2352 bytes; sync and header as above, mode byte 2:
//
//  offset  size  field
//      16     8  subheader: file, channel, submode, coding information,
//                then the same four bytes again
//  Form 1 (submode bit 5 clear):
//      24  2048  user data
//    2072     4  EDC over 16..2071
//    2076   172  P parity over 12..2075, the header taken as zero
//    2248   104  Q parity over 12..2247, the header taken as zero
//  Form 2 (submode bit 5 set):
//      24  2324  user data
//    2348     4  EDC over 16..2347, or 0 for none
//
// A 2336-byte Mode 2 sector is the same sector without sync and header: its
// byte n is byte n + 16 of the raw sector.
constexpr std::uint8_t MODE2 = 2;
constexpr std::size_t MODE2_SUBHEADER = 16;
constexpr std::size_t MODE2_SUBHEADER_SIZE = 8;
constexpr std::size_t MODE2_USER_DATA = 24;
constexpr std::size_t FORM1_EDC = 2072;
constexpr std::size_t FORM2_EDC = 2348;
constexpr std::size_t MODE2_2336_SIZE = 2336;
constexpr std::size_t MODE2_2336_START = 16;  // raw offset of a 2336-byte sector's first byte
// Submode bits.
constexpr std::uint8_t SUBMODE_END_OF_RECORD = 0x01;
constexpr std::uint8_t SUBMODE_DATA = 0x08;
constexpr std::uint8_t SUBMODE_FORM2 = 0x20;
constexpr std::uint8_t SUBMODE_END_OF_FILE = 0x80;

// User-data bytes per sector, in every layout.
constexpr std::uint32_t USER_SIZE = 2048;

// How an image stores its sectors.
enum class sector_layout {
    user_data_2048,  // the 2048 user-data bytes alone: the encoder has nothing to do
    raw_mode1_2352,  // whole raw Mode 1 sectors
    raw_mode2_2352,  // whole raw Mode 2 sectors, the file system in Form 1
    mode2_2336,      // Mode 2 sectors without sync and header
};

constexpr std::uint64_t sector_size_of(sector_layout layout)
{
    switch (layout) {
    case sector_layout::raw_mode1_2352:
    case sector_layout::raw_mode2_2352:
        return RAW_SECTOR_SIZE;
    case sector_layout::mode2_2336:
        return MODE2_2336_SIZE;
    case sector_layout::user_data_2048:
        break;
    }
    return USER_SIZE;
}

// Where the user data starts inside a stored sector.
constexpr std::uint64_t data_offset_of(sector_layout layout)
{
    switch (layout) {
    case sector_layout::raw_mode1_2352:
        return SECTOR_USER_DATA;
    case sector_layout::raw_mode2_2352:
        return MODE2_USER_DATA;
    case sector_layout::mode2_2336:
        return MODE2_USER_DATA - MODE2_2336_START;
    case sector_layout::user_data_2048:
        break;
    }
    return 0;
}

constexpr bool is_mode2_layout(sector_layout layout)
{
    return layout == sector_layout::raw_mode2_2352 || layout == sector_layout::mode2_2336;
}

// Sectors of user data that bytes take, rounded up (64-bit: 4 GiB - 1 does
// not wrap).
constexpr std::uint64_t user_sectors(std::uint64_t bytes)
{
    return (bytes + USER_SIZE - 1) / USER_SIZE;
}

// ---- Stored numbers -------------------------------------------------------
constexpr std::uint32_t swap_bytes32(std::uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

constexpr std::uint32_t get_le32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

constexpr std::uint32_t get_be32(const std::uint8_t* bytes)
{
    return swap_bytes32(get_le32(bytes));
}

constexpr void put_le32(std::uint8_t* bytes, std::uint32_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

constexpr void put_be32(std::uint8_t* bytes, std::uint32_t value)
{
    put_le32(bytes, swap_bytes32(value));
}

// Both halves of a both-endian 32-bit field: little-endian, then big-endian.
constexpr void put_both32(std::uint8_t* field, std::uint32_t value)
{
    put_le32(field, value);
    put_be32(field + 4, value);
}

// ---- Failing ---------------------------------------------------------------
// What went wrong, named by the layer that found it; the front end owns the
// words printed for each (message_text).
enum class message_id {
    // Files, as the file layer finds them.
    file_open,
    file_create,
    file_read,
    file_write,
    file_seek,
    file_close,
    file_type_not_supported,
    read_past_end,
    memory,
    rename_failed,
    remove_failed,
    renamed_not_on_disk,
    // The image and the run, as the front end and the file system code find them.
    image_not_supported,
    file_not_found,
    several_extents,
    data_past_end,
    over_100_minutes,
    layout_not_resizable,
    change_not_supported,
    temporary_is_image,
    resizing_needs_regular_file,
    directory_loop,
    tree_too_deep,
    image_in_use,
    temporary_in_use,
    temporary_changed,
    new_data_changed,
    new_data_not_raw_sectors,
    // The companion's patches: several entries, lists, cue sheets, checks.
    entry_twice,
    new_data_is_image,
    list_line_not_parsed,
    cue_sheet_not_parsed,
    cue_sheet_without_image,
    cue_sheet_left_old,
    map_not_written,
    verify_failed,
};

// What the tool found that made it refuse, when it can say: the front end
// prints it as a "- " line before the message, with the way forward.
enum class reason_id {
    none,
    // Images of kinds the tool does not take, told by their content.
    chd_image,
    ecm_image,
    subchannel_sectors,
    hfs_tree,
    udf_only,
    first_lba_elsewhere,  // figure: the first sector's LBA
    cd_audio_only,
    nero_footer,
    // Names the lookup found in other name sets but cannot take.
    name_of_empty_file,
    name_only_in_joliet,
    name_ambiguous,
    // Video CD tables that cannot follow the tracks.
    vcd_entry_in_extent,
    vcd_table_replaced,
};

// The one value a failing operation throws; only main (and the fuzz entry)
// catches it, so destructors clean up on the way.
struct failure {
    message_id message;
    reason_id reason = reason_id::none;
    std::int64_t figure = 0;  // a number the reason names
};

[[noreturn]] inline void fail(message_id message, reason_id reason = reason_id::none, std::int64_t figure = 0)
{
    throw failure{message, reason, figure};
}
