// Guarded reads and writes of byte ranges and stored sectors on a held file.
#include <limits>
#include <new>
#include <stdexcept>

#include "media/media.h"

byte_buffer allocate_zeroed(std::uint64_t count, std::uint64_t size)
{
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) fail(message_id::memory);
    try {
        return byte_buffer(static_cast<std::size_t>(count * size), 0);
    } catch (const std::bad_alloc&) {
        fail(message_id::memory);
    } catch (const std::length_error&) {
        fail(message_id::memory);
    }
}

void require_range(const held_file& file, std::uint64_t offset, std::uint64_t length)
{
    const std::uint64_t size = length_of(file);
    if (length > size || offset > size - length) fail(message_id::read_past_end);
}

void read_bytes_into(const held_file& file, std::uint64_t offset, std::uint64_t length, std::uint8_t* out)
{
    require_range(file, offset, length);
    read_at(file, offset, {out, static_cast<std::size_t>(length)});
}

byte_buffer read_bytes_at(const held_file& file, std::uint64_t offset, std::uint64_t length)
{
    require_range(file, offset, length);
    byte_buffer block = allocate_zeroed(length, 1);
    read_at(file, offset, block);
    return block;
}

std::uint64_t sector_file::sectors() const
{
    const std::uint64_t all = length_of(file) / sector_size();
    return all > first ? all - first : 0;
}

byte_buffer read_sectors(const sector_file& file, std::uint64_t lba, std::uint64_t count)
{
    return read_bytes_at(file.file, (file.first + lba) * file.sector_size(), count * file.sector_size());
}

void write_sectors(const sector_file& file, std::uint64_t lba, const std::uint8_t* data, std::uint64_t count)
{
    write_at(file.file, (file.first + lba) * file.sector_size(),
             {data, static_cast<std::size_t>(count * file.sector_size())});
}
