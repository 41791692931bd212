#include "iso9660/iso9660.h"
#include "media/media.h"

void relocate_path_table(const sector_file& image, std::uint32_t table_lba, std::uint32_t table_size,
                         const extent_moves& moves, bool big_endian)
{
    const std::uint64_t count = user_sectors(table_size);
    if (count == 0) return;
    patch_sectors(image, table_lba, count, [&](const stored_sectors& table) {
        bool changed = false;
        for (std::uint64_t offset = 0; offset < table_size;) {
            const path_table_record_view record{table, offset, big_endian};
            // An empty name or an extent field running out of the table ends the walk.
            if (record.name_length() == 0 || !record.extent_inside_table()) break;
            const std::uint32_t extent = record.extent();
            const std::int64_t shift = moves.table_location_shift(extent);
            if (shift != 0) {
                record.set_extent(extent + static_cast<std::uint32_t>(shift));
                changed = true;
            }
            offset = record.next();
        }
        return changed;
    });
}
