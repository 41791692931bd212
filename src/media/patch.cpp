#include "media/media.h"
#include "sector/sector.h"

bool patch_sectors(const sector_file& image, std::uint64_t lba, std::uint64_t count,
                   const std::function<bool(const stored_sectors&)>& change)
{
    byte_buffer bytes = read_sectors(image, lba, count);
    const stored_sectors sectors{bytes.data(), count, image.layout};
    if (!change(sectors)) return false;
    // Every sector written passes the encoder after its last change, for the
    // LBA it is written at; one that does not look like a data sector keeps
    // its bytes.
    const std::uint64_t sector_size = image.sector_size();
    for (std::uint64_t k = 0; k < count; ++k)
        encode_patched_sector(bytes.data() + k * sector_size, static_cast<std::int32_t>(image.first + lba + k),
                              image.layout);
    write_sectors(image, lba, bytes.data(), count);
    return true;
}
