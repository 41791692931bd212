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

#include "image/image.h"

namespace {

// The temporary image is only ever opened as the file this run created:
// a link planted under its name must not redirect a write.
int open_flags_for(const char* path, int flags)
{
    flags |= O_CLOEXEC;
    if (std::strcmp(path, TEMP_IMAGE_NAME) == 0) flags |= O_NOFOLLOW;
    return flags;
}

int open_file(const char* path, int flags, const char* message)
{
    int fd;
    do {
        fd = ::open(path, open_flags_for(path, flags));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(message);
    // A directory opens on Linux but holds no bytes to read or replace.
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) fail(message);
    return fd;
}

void close_file(int fd)
{
    if (::close(fd) != 0) fail("File close error");
}

void seek_to(int fd, std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()) ||
        ::lseek(fd, static_cast<off_t>(offset), SEEK_SET) < 0)
        fail("File seek error");
}

// Our equivalent of _filelength: the length of an open descriptor.
std::uint64_t descriptor_length(int fd)
{
    struct stat st;
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    // Block devices report no size in stat; their end is where a seek lands.
    off_t end = ::lseek(fd, 0, SEEK_END);
    if (end < 0) fail("File open error");
    return static_cast<std::uint64_t>(end);
}

void read_all(int fd, std::uint8_t* out, std::uint64_t length)
{
    while (length > 0) {
        std::size_t part = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
        ssize_t got = ::read(fd, out, part);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail("File read error");
        out += got;
        length -= static_cast<std::uint64_t>(got);
    }
}

void write_all(int fd, const std::uint8_t* data, std::uint64_t length)
{
    while (length > 0) {
        std::size_t part = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
        ssize_t put = ::write(fd, data, part);
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail("File write error");
        data += put;
        length -= static_cast<std::uint64_t>(put);
    }
}

// Large writes start their way to the disk at once, so that the rename that
// installs a rebuilt image (which flushes the new file first, on ext4) does
// not have to wait for all of it at the end. Only a hint: errors are moot.
void start_writeback(int fd, std::uint64_t offset, std::uint64_t length)
{
#if defined(__linux__)
    if (length >= (1u << 20))
        ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)fd, (void)offset, (void)length;
#endif
}

void check_range(const char* path, std::uint64_t offset, std::uint64_t length)
{
    std::uint64_t size = file_size_of(path);
    if (length > size || offset > size - length) fail("Read past the end");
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
    close_file(fd);
}

std::uint64_t file_size_of(const char* path)
{
    int fd = open_file(path, O_RDONLY, "File open error");
    std::uint64_t length = descriptor_length(fd);
    close_file(fd);
    return length;
}

void read_bytes_into(const char* path, std::uint64_t offset, std::uint64_t length, std::uint8_t* out)
{
    check_range(path, offset, length);
    int fd = open_file(path, O_RDONLY, "File open error");
    seek_to(fd, offset);
    read_all(fd, out, length);
    close_file(fd);
}

byte_buffer read_bytes_at(const char* path, std::uint64_t offset, std::uint64_t length)
{
    check_range(path, offset, length);
    int fd = open_file(path, O_RDONLY, "File open error");
    byte_buffer block = allocate_zeroed(length, 1);
    seek_to(fd, offset);
    read_all(fd, block.data(), length);
    close_file(fd);
    return block;
}

void write_bytes_at(const char* path, std::uint64_t offset, std::uint64_t length, const std::uint8_t* data)
{
    int fd = open_file(path, O_RDWR, "File open error");
    seek_to(fd, offset);
    write_all(fd, data, length);
    start_writeback(fd, offset, length);
    close_file(fd);
}

void copy_bytes_at(const char* source, std::uint64_t offset, std::uint64_t length, const char* target,
                   std::uint64_t target_offset)
{
    check_range(source, offset, length);
    int in = open_file(source, O_RDONLY, "File open error");
    int out = open_file(target, O_RDWR, "File open error");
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
    start_writeback(out, target_offset, static_cast<std::uint64_t>(out_at) - target_offset);
    close_file(out);
    close_file(in);
}

byte_buffer read_sectors(const char* path, std::uint64_t lba, std::uint64_t count)
{
    return read_bytes_at(path, sector_bytes(lba), sector_bytes(count));
}

void read_sectors_into(const char* path, std::uint64_t lba, std::uint64_t count, std::uint8_t* out)
{
    read_bytes_into(path, sector_bytes(lba), sector_bytes(count), out);
}

void write_sectors(const char* path, std::uint64_t lba, const std::uint8_t* data, std::uint64_t count)
{
    write_bytes_at(path, sector_bytes(lba), sector_bytes(count), data);
}
