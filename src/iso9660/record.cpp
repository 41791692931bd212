#include "image/image.h"
#include "iso9660/iso9660.h"

std::uint32_t path_table_lba(const std::uint8_t* pvd, const path_table_field& field)
{
    std::uint32_t location = get_le32(pvd + field.offset);
    return field.big_endian ? swap_bytes32(location) : location;
}

bool repeats_earlier_table(const std::uint8_t* pvd, std::size_t field_index)
{
    const path_table_field& field = PATH_TABLE_FIELDS[field_index];
    for (std::size_t i = 0; i < field_index; ++i)
        if (PATH_TABLE_FIELDS[i].big_endian == field.big_endian &&
            path_table_lba(pvd, PATH_TABLE_FIELDS[i]) == path_table_lba(pvd, field))
            return true;
    return false;
}

record_shape record_shape_at(const std::uint8_t* user_data, std::uint32_t offset)
{
    if (offset >= USER_SIZE) return record_shape::cut_off;
    const std::uint32_t length = user_data[offset + RECORD_LENGTH];
    if (length > USER_SIZE - offset) return record_shape::cut_off;
    // Only the length byte is its own; walking past it by that byte still
    // finds the records after it.
    if (length < MIN_RECORD_LENGTH) return record_shape::too_short;
    // An identifier that runs on past the record is read as it stands, but
    // never beyond the user data.
    const std::uint32_t name_length = user_data[offset + RECORD_NAME_LEN];
    if (RECORD_NAME + name_length > USER_SIZE - offset) return record_shape::cut_off;
    return record_shape::whole;
}

bool is_own_or_parent(const std::uint8_t* record)
{
    return record[RECORD_NAME_LEN] == 1 && (record[RECORD_NAME] == 0 || record[RECORD_NAME] == 1);
}

std::uint64_t position_after_resize(std::uint64_t position, const resize_rules& rules, std::uint64_t sector_size)
{
    const std::uint64_t lba = position / sector_size;
    if (lba < std::uint64_t{rules.file_lba} + rules.old_sectors) return position;
    return position +
           static_cast<std::uint64_t>(static_cast<std::int64_t>(rules.delta) * static_cast<std::int64_t>(sector_size));
}
