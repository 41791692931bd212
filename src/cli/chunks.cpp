// Steps shared by the phases that move many sectors.
#include <algorithm>

#include "cli/cli.h"
#include "image/image.h"
#include "sector/sector.h"

void copy_user_sectors(replace_plan& plan, const held_file& source, std::uint64_t first, std::uint64_t count)
{
    const held_file& target = plan.target();
    // Only used where the kernel cannot copy between the two files.
    byte_buffer buffer = allocate_zeroed(std::min<std::uint64_t>(count, 512) * USER_SIZE, 1);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(count - done, CHUNK_SECTORS);
        const std::uint64_t from = (first + done) * USER_SIZE;
        const std::uint64_t to = plan.output_lba * std::uint64_t{USER_SIZE};
        // A chunk that cannot be read whole is refused before any of it is written.
        require_range(source, from, n * USER_SIZE);
        copy_range(source, from, n * USER_SIZE, target, to, buffer);
        if (!plan.in_place()) start_writeback(target, to, n * USER_SIZE);
        plan.output_lba += static_cast<std::uint32_t>(n);
        done += n;
    }
}

void encode_and_write(const held_file& out, std::uint8_t* sectors, std::uint64_t count, std::uint64_t lba,
                      bool check_first)
{
    const std::uint64_t sector_size = static_cast<std::uint64_t>(image_geometry.sector_size);
    for (std::uint64_t i = 0; i < count; ++i)
        encode_sector(sectors + i * sector_size, static_cast<std::int32_t>(lba + i), image_geometry.layout, check_first);
    write_at(out, lba * sector_size, {sectors, static_cast<std::size_t>(count * sector_size)});
}
