#include "media/media.h"
#include "sector/sector.h"

#include <cstring>

byte_buffer stored_sectors::gather_user_bytes() const
{
    byte_buffer run = allocate_zeroed(user_length(), 1);
    for (std::uint64_t k = 0; k < count; ++k)
        std::memcpy(run.data() + k * USER_SIZE, user_data(k), USER_SIZE);
    return run;
}

void stored_sectors::scatter_user_bytes(const std::uint8_t* run) const
{
    for (std::uint64_t k = 0; k < count; ++k)
        std::memcpy(user_data(k), run + k * USER_SIZE, USER_SIZE);
}

byte_buffer read_user_bytes(const sector_file& file, std::uint64_t lba, std::uint64_t count)
{
    byte_buffer bytes = read_sectors(file, lba, count);
    return stored_sectors{bytes.data(), count, file.layout}.gather_user_bytes();
}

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
