#include "image/image.h"
#include "iso9660/iso9660.h"
#include "sector/sector.h"

namespace {

// Table bytes are the user data of consecutive stored sectors, so a record,
// and even one location, may straddle two sectors.
std::uint8_t& table_byte(byte_buffer& sectors, std::uint64_t k)
{
    return sectors[(k / USER_SIZE) * static_cast<std::uint64_t>(image_geometry.sector_size) +
                   static_cast<std::uint64_t>(image_geometry.data_offset) + k % USER_SIZE];
}

std::uint32_t get_location(byte_buffer& sectors, std::uint64_t k, bool big_endian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t byte = table_byte(sectors, k + static_cast<std::uint64_t>(i));
        value |= big_endian ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return value;
}

void put_location(byte_buffer& sectors, std::uint64_t k, bool big_endian, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        int shift = big_endian ? 8 * (3 - i) : 8 * i;
        table_byte(sectors, k + static_cast<std::uint64_t>(i)) = static_cast<std::uint8_t>(value >> shift);
    }
}

}  // namespace

void relocate_path_table(const held_file& image, std::uint32_t table_lba, std::uint32_t table_size,
                         std::uint32_t file_lba, std::int32_t delta, int big_endian)
{
    const std::uint64_t count = user_sectors(table_size);
    if (count == 0) return;
    byte_buffer sectors = read_sectors(image, table_lba, count);
    const std::uint64_t table_bytes = count * USER_SIZE;
    bool changed = false;

    for (std::uint64_t offset = 0; offset < table_size;) {
        std::uint32_t name_length = table_byte(sectors, offset + PATH_NAME_LEN);
        if (name_length == 0) break;
        if (offset + PATH_EXTENT + 4 > table_bytes) break;
        std::uint32_t extent = get_location(sectors, offset + PATH_EXTENT, big_endian != 0);
        if (extent > file_lba) {
            put_location(sectors, offset + PATH_EXTENT, big_endian != 0, extent + static_cast<std::uint32_t>(delta));
            changed = true;
        }
        offset += PATH_HEADER_SIZE + name_length + (name_length & 1);
    }

    if (!changed) return;
    const std::uint64_t sector_size = static_cast<std::uint64_t>(image_geometry.sector_size);
    for (std::uint64_t i = 0; i < count; ++i)
        encode_sector(sectors.data() + i * sector_size, static_cast<std::int32_t>(table_lba + i), image_geometry.layout,
                      true);
    write_sectors(image, table_lba, sectors.data(), count);
}
