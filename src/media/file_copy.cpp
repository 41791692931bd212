// The copy every platform falls back to when its kernel cannot move the
// bytes between two held files itself.
#include <algorithm>

#include "media/file.h"

void copy_through_buffer(const held_file& source, std::uint64_t offset, std::uint64_t length, const held_file& target,
                         std::uint64_t target_offset, std::span<std::uint8_t> buffer)
{
    // The two may be one file (the image as its own new data); a range that
    // moves up over itself is then copied from its end, so no byte is read
    // after it was overwritten.
    const bool backwards = target_offset > offset && target_offset - offset < length;
    for (std::uint64_t done = 0; done < length;) {
        const std::uint64_t n = std::min<std::uint64_t>(length - done, buffer.size());
        const std::uint64_t at = backwards ? length - done - n : done;
        std::span<std::uint8_t> part = buffer.first(static_cast<std::size_t>(n));
        read_at(source, offset + at, part);
        write_at(target, target_offset + at, part);
        done += n;
    }
}
