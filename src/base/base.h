#pragma once
// What every module shares: the byte order of stored numbers and the one
// way a run fails.
#include <cstddef>
#include <cstdint>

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

constexpr std::uint16_t get_le16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] | bytes[1] << 8);
}

constexpr std::uint16_t get_be16(const std::uint8_t* bytes)
{
    return static_cast<std::uint16_t>(bytes[0] << 8 | bytes[1]);
}

constexpr void put_le16(std::uint8_t* bytes, std::uint16_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
}

constexpr std::uint64_t get_le64(const std::uint8_t* bytes)
{
    return get_le32(bytes) | std::uint64_t{get_le32(bytes + 4)} << 32;
}

constexpr std::uint64_t get_be64(const std::uint8_t* bytes)
{
    return std::uint64_t{get_be32(bytes)} << 32 | get_be32(bytes + 4);
}

constexpr void put_le64(std::uint8_t* bytes, std::uint64_t value)
{
    put_le32(bytes, static_cast<std::uint32_t>(value));
    put_le32(bytes + 4, static_cast<std::uint32_t>(value >> 32));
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
