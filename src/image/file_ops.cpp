// Guarded file operations. Each call opens its file by name, does one
// transfer and closes it, so later calls see what earlier ones wrote.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

#include "image/file_io.h"
#include "image/image.h"

using namespace file_io;

namespace {

void check_range(const char* path, std::uint64_t offset, std::uint64_t length)
{
    file_io::check_range(file_size_of(path), offset, length);
}

std::uint64_t sector_bytes(std::uint64_t lba)
{
    return lba * static_cast<std::uint64_t>(image_geometry.sector_size);
}

}  // namespace

byte_buffer allocate_zeroed(std::uint64_t count, std::uint64_t size)
{
    if (size != 0 && count > std::numeric_limits<std::size_t>::max() / size) fail("Memory error");
    try {
        return byte_buffer(static_cast<std::size_t>(count * size), 0);
    } catch (const std::bad_alloc&) {
        fail("Memory error");
    } catch (const std::length_error&) {
        fail("Memory error");
    }
}

void create_empty_file(const char* path)
{
    // Replace whatever holds the name (a stale file, a link) without
    // following it, then create the file ourselves and only ourselves.
    struct stat st;
    if (::lstat(path, &st) == 0) {
        if (S_ISDIR(st.st_mode) || ::unlink(path) != 0) fail("File create error");
    }
    int fd;
    do {
        fd = ::open(path, O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail("File create error");
    close_fd(fd);
}

std::uint64_t file_size_of(const char* path)
{
    int fd = open_path(path, O_RDONLY, "File open error");
    std::uint64_t length = descriptor_length(fd);
    close_fd(fd);
    return length;
}

void read_bytes_into(const char* path, std::uint64_t offset, std::uint64_t length, std::uint8_t* out)
{
    check_range(path, offset, length);
    int fd = open_path(path, O_RDONLY, "File open error");
    seek_to(fd, offset);
    read_all(fd, out, length);
    close_fd(fd);
}

byte_buffer read_bytes_at(const char* path, std::uint64_t offset, std::uint64_t length)
{
    check_range(path, offset, length);
    int fd = open_path(path, O_RDONLY, "File open error");
    byte_buffer block = allocate_zeroed(length, 1);
    seek_to(fd, offset);
    read_all(fd, block.data(), length);
    close_fd(fd);
    return block;
}

void write_bytes_at(const char* path, std::uint64_t offset, std::uint64_t length, const std::uint8_t* data)
{
    int fd = open_path(path, O_RDWR, "File open error");
    seek_to(fd, offset);
    write_all(fd, data, length);
    start_writeback(path, fd, offset, length);
    close_fd(fd);
}

void copy_bytes_at(const char* source, std::uint64_t offset, std::uint64_t length, const char* target,
                   std::uint64_t target_offset)
{
    check_range(source, offset, length);
    int in = open_path(source, O_RDONLY, "File open error");
    int out = open_path(target, O_RDWR, "File open error");
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        target_offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        fail("File seek error");
    off_t in_at = static_cast<off_t>(offset);
    off_t out_at = static_cast<off_t>(target_offset);
    while (length > 0) {
        std::size_t part = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
        ssize_t moved = ::copy_file_range(in, &in_at, out, &out_at, part, 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP) &&
            in_at == static_cast<off_t>(offset)) {
            // No kernel copy between these files: move the bytes ourselves.
            byte_buffer block = allocate_zeroed(length, 1);
            seek_to(in, offset);
            read_all(in, block.data(), length);
            seek_to(out, target_offset);
            write_all(out, block.data(), length);
            break;
        }
        if (moved == 0) fail("File read error");
        if (moved < 0) fail(errno == EFBIG || errno == ENOSPC || errno == EDQUOT ? "File write error" : "File read error");
        length -= static_cast<std::uint64_t>(moved);
    }
    start_writeback(target, out, target_offset, static_cast<std::uint64_t>(out_at) - target_offset);
    close_fd(out);
    close_fd(in);
}

byte_buffer read_sectors(const char* path, std::uint64_t lba, std::uint64_t count)
{
    return read_bytes_at(path, sector_bytes(lba), sector_bytes(count));
}

void write_sectors(const char* path, std::uint64_t lba, const std::uint8_t* data, std::uint64_t count)
{
    write_bytes_at(path, sector_bytes(lba), sector_bytes(count), data);
}
