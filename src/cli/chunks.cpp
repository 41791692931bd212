// Steps shared by the phases that move many sectors.
#include <algorithm>

#include "cli/cli.h"
#include "image/image.h"
#include "sector/sector.h"

void copy_user_sectors(replace_plan& plan, const char* source, std::uint64_t first, std::uint64_t count)
{
    const char* target = plan.target_path.c_str();
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(count - done, CHUNK_SECTORS);
        copy_bytes_at(source, (first + done) * USER_SIZE, n * USER_SIZE, target, plan.output_lba * std::uint64_t{USER_SIZE});
        plan.output_lba += static_cast<std::uint32_t>(n);
        done += n;
    }
}

void encode_and_write(const held_file& out, std::uint8_t* sectors, std::uint64_t count, std::uint64_t lba,
                      bool check_first)
{
    const std::uint64_t sector_size = static_cast<std::uint64_t>(image_geometry.sector_size);
    for (std::uint64_t i = 0; i < count; ++i)
        encode_sector(sectors + i * sector_size, static_cast<std::int32_t>(lba + i), image_geometry.kind, check_first);
    write_held(out, lba * sector_size, sectors, count * sector_size);
}
