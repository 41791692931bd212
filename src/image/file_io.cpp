// Descriptor-level steps of the file operations.
#include "image/file_io.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <limits>

#include "image/image.h"

namespace file_io {

namespace {

// The temporary image is only ever opened as the file this run created:
// a link planted under its name must not redirect a write.
int open_flags_for(const char* path, int flags)
{
    flags |= O_CLOEXEC;
    if (std::strcmp(path, TEMP_IMAGE_NAME) == 0) flags |= O_NOFOLLOW;
    return flags;
}

// Transfers are cut into slices of this size: one huge write() into fresh
// page cache costs far more than the same bytes in slices on some virtual
// machines, and nothing anywhere gains from larger ones.
constexpr std::size_t MAX_TRANSFER = 256 * 1024;

std::size_t slice(std::uint64_t length)
{
    return length > MAX_TRANSFER ? MAX_TRANSFER : static_cast<std::size_t>(length);
}

off_t as_offset(std::uint64_t offset)
{
    if (offset > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max())) fail("File seek error");
    return static_cast<off_t>(offset);
}

}  // namespace

int open_path(const char* path, int flags, const char* message)
{
    int fd;
    do {
        fd = ::open(path, open_flags_for(path, flags));
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) fail(message);
    // A directory opens on Linux but holds no bytes to read or replace.
    struct stat st;
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        fail(message);
    }
    return fd;
}

void close_fd(int fd)
{
    if (::close(fd) != 0) fail("File close error");
}

void seek_to(int fd, std::uint64_t offset)
{
    if (::lseek(fd, as_offset(offset), SEEK_SET) < 0) fail("File seek error");
}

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
        ssize_t got = ::read(fd, out, slice(length));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail("File read error");
        out += got;
        length -= static_cast<std::uint64_t>(got);
    }
}

void write_all(int fd, const std::uint8_t* data, std::uint64_t length)
{
    while (length > 0) {
        ssize_t put = ::write(fd, data, slice(length));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail("File write error");
        data += put;
        length -= static_cast<std::uint64_t>(put);
    }
}

void read_all_at(int fd, std::uint8_t* out, std::uint64_t length, std::uint64_t offset)
{
    as_offset(offset + length);
    while (length > 0) {
        ssize_t got = ::pread(fd, out, slice(length), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail("File read error");
        out += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
}

void write_all_at(int fd, const std::uint8_t* data, std::uint64_t length, std::uint64_t offset)
{
    as_offset(offset + length);
    while (length > 0) {
        ssize_t put = ::pwrite(fd, data, slice(length), static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail("File write error");
        data += put;
        offset += static_cast<std::uint64_t>(put);
        length -= static_cast<std::uint64_t>(put);
    }
}

// Only for the temporary image: the rename that installs it flushes it first
// (ext4 does, when a name is replaced), and bytes already on their way keep
// that wait short. An image patched in place has no such wait to shorten.
void start_writeback(const char* path, int fd, std::uint64_t offset, std::uint64_t length)
{
#if defined(__linux__)
    if (length >= (1u << 20) && std::strcmp(path, TEMP_IMAGE_NAME) == 0)
        ::sync_file_range(fd, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)path, (void)fd, (void)offset, (void)length;
#endif
}

void check_range(std::uint64_t size, std::uint64_t offset, std::uint64_t length)
{
    if (length > size || offset > size - length) fail("Read past the end");
}

}  // namespace file_io
