#include "image/image.h"
#include "iso9660/iso9660.h"

std::uint32_t swap_bytes32(std::uint32_t value)
{
    return (value >> 24) | ((value >> 8) & 0x0000FF00u) | ((value << 8) & 0x00FF0000u) | (value << 24);
}

std::uint32_t get_le32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

std::uint32_t path_table_lba(const std::uint8_t* pvd, const path_table_field& field)
{
    std::uint32_t location = get_le32(pvd + field.offset);
    return field.big_endian ? swap_bytes32(location) : location;
}

void put_le32(std::uint8_t* bytes, std::uint32_t value)
{
    bytes[0] = static_cast<std::uint8_t>(value);
    bytes[1] = static_cast<std::uint8_t>(value >> 8);
    bytes[2] = static_cast<std::uint8_t>(value >> 16);
    bytes[3] = static_cast<std::uint8_t>(value >> 24);
}

void put_be32(std::uint8_t* bytes, std::uint32_t value)
{
    put_le32(bytes, swap_bytes32(value));
}

void put_both32(std::uint8_t* field, std::uint32_t value)
{
    put_le32(field, value);
    put_be32(field + 4, value);
}

bool record_fits(const std::uint8_t* user_data, std::uint32_t offset)
{
    if (offset >= USER_SIZE || USER_SIZE - offset < RECORD_NAME) return false;
    std::uint32_t length = user_data[offset + RECORD_LENGTH];
    std::uint32_t name_length = user_data[offset + RECORD_NAME_LEN];
    return length >= RECORD_NAME + name_length && length <= USER_SIZE - offset;
}
