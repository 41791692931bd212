#include "image/image.h"
#include "iso9660/iso9660.h"
#include "sector/sector.h"

namespace {

// Table bytes are the user data of consecutive stored sectors, so a record,
// and even one location, may straddle two sectors.
struct table_bytes {
    byte_buffer& sectors;
    sector_layout layout;
};

std::uint8_t& table_byte(const table_bytes& table, std::uint64_t k)
{
    return table.sectors[(k / USER_SIZE) * sector_size_of(table.layout) + data_offset_of(table.layout) + k % USER_SIZE];
}

std::uint32_t get_location(const table_bytes& sectors, std::uint64_t k, bool big_endian)
{
    std::uint32_t value = 0;
    for (int i = 0; i < 4; ++i) {
        std::uint32_t byte = table_byte(sectors, k + static_cast<std::uint64_t>(i));
        value |= big_endian ? byte << (8 * (3 - i)) : byte << (8 * i);
    }
    return value;
}

void put_location(const table_bytes& sectors, std::uint64_t k, bool big_endian, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        int shift = big_endian ? 8 * (3 - i) : 8 * i;
        table_byte(sectors, k + static_cast<std::uint64_t>(i)) = static_cast<std::uint8_t>(value >> shift);
    }
}

}  // namespace

void relocate_path_table(const sector_file& image, std::uint32_t table_lba, std::uint32_t table_size,
                         std::uint32_t file_lba, std::int32_t delta, int big_endian)
{
    const std::uint64_t count = user_sectors(table_size);
    if (count == 0) return;
    byte_buffer sectors = read_sectors(image, table_lba, count);
    const table_bytes table{sectors, image.layout};
    const std::uint64_t table_length = count * USER_SIZE;
    bool changed = false;

    for (std::uint64_t offset = 0; offset < table_size;) {
        std::uint32_t name_length = table_byte(table, offset + PATH_NAME_LEN);
        if (name_length == 0) break;
        if (offset + PATH_EXTENT + 4 > table_length) break;
        std::uint32_t extent = get_location(table, offset + PATH_EXTENT, big_endian != 0);
        if (extent > file_lba) {
            put_location(table, offset + PATH_EXTENT, big_endian != 0, extent + static_cast<std::uint32_t>(delta));
            changed = true;
        }
        offset += PATH_HEADER_SIZE + name_length + (name_length & 1);
    }

    if (!changed) return;
    const std::uint64_t sector_size = image.sector_size();
    for (std::uint64_t i = 0; i < count; ++i)
        encode_sector(sectors.data() + i * sector_size, static_cast<std::int32_t>(table_lba + i), image.layout, true);
    write_sectors(image, table_lba, sectors.data(), count);
}
