#include "image/image.h"
#include "iso9660/iso9660.h"

bool walk_directory_records(const sector_file& image, std::uint32_t dir_lba, std::uint32_t dir_size,
                            bool bounded_by_size, const record_visitor& visitor)
{
    const std::uint64_t sectors = user_sectors(dir_size);
    const std::uint64_t sector_size = image.sector_size();
    const std::uint32_t data_offset = static_cast<std::uint32_t>(image.data_offset());
    for (std::uint64_t s = 0; s < sectors; ++s) {
        const std::uint64_t lba = std::uint64_t{dir_lba} + s;
        if (!visitor.enter_sector(lba)) continue;
        bool stopped = false;
        patch_sectors(image, lba, 1, [&](const stored_sectors& sector) {
            std::uint8_t* user = sector.user_data(0);
            bool changed = false;
            for (std::uint32_t offset = 0; offset < USER_SIZE && (!bounded_by_size || offset < dir_size);) {
                const std::uint32_t length = user[offset + directory_record_view::LENGTH];
                if (length == 0) break;
                walked_record record{user + offset, lba, offset, lba * sector_size + data_offset + offset,
                                     record_shape_at(user, offset)};
                const record_step step = visitor.visit(record);
                if (step == record_step::changed) changed = true;
                if (step == record_step::stop) {
                    stopped = true;
                    break;
                }
                if (record.shape == record_shape::cut_off) break;
                offset += length;
            }
            return changed;
        });
        if (stopped) return false;
    }
    return true;
}
