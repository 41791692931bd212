// Files held open for the length of one phase's chunked copy.
#include <fcntl.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <limits>

#include "image/file_io.h"
#include "image/image.h"

held_file hold_for_reading(const char* path)
{
    return held_file{path, file_io::open_path(path, O_RDONLY, "File open error")};
}

// Neither O_CREAT nor O_TRUNC is passed, so the file must already exist and keeps its contents
// when opened.
held_file hold_for_update(const char* path)
{
    return held_file{path, file_io::open_path(path, O_RDWR, "File open error")};
}

void release_held(held_file& file)
{
    file_io::close_fd(file.fd);
    // The system may hand the closed number to a later open; -1 keeps this object from reaching
    // that other file.
    file.fd = -1;
}

void require_held_range(const held_file& file, std::uint64_t offset, std::uint64_t length)
{
    file_io::check_range(file_io::descriptor_length(file.fd), offset, length);
}

void read_held(const held_file& file, std::uint64_t offset, std::uint64_t length, std::uint8_t* out)
{
    file_io::read_all_at(file.fd, out, length, offset);
}

// Reads one contiguous range of the file and scatters it in memory: run k lands at first + k *
// stride, and the bytes between runs stay untouched. With runs of 2048 and a stride of 2352, run 1
// starts at first + 2352. run_size must not be zero, since progress is divided by it.
void read_held_spread(const held_file& file, std::uint64_t offset, std::uint64_t count, std::uint64_t run_size,
                      std::uint8_t* first, std::uint64_t stride)
{
    constexpr std::uint64_t MAX_RUNS = 256;  // well below IOV_MAX
    if (offset + count * run_size > static_cast<std::uint64_t>(std::numeric_limits<off_t>::max()))
        fail("File seek error");
    std::uint64_t run = 0;
    std::uint64_t into = 0;  // bytes of the current run already read
    while (run < count) {
        iovec parts[MAX_RUNS];
        int used = 0;
        for (std::uint64_t k = run; k < count && used < static_cast<int>(MAX_RUNS); ++k, ++used) {
            // Only the first run of a batch can be partly filled already, so only it is shortened.
            std::uint64_t skip = k == run ? into : 0;
            parts[used].iov_base = first + k * stride + skip;
            parts[used].iov_len = run_size - skip;
        }
        ssize_t got = ::preadv(file.fd, parts, used, static_cast<off_t>(offset + run * run_size + into));
        // Nothing was consumed, so run and into still describe the same request.
        if (got < 0 && errno == EINTR) continue;
        // Zero means the file ended before the runs were full; looping on it would never finish.
        if (got <= 0) fail("File read error");
        // A short read leaves us inside some run: go on from there.
        std::uint64_t total = into + static_cast<std::uint64_t>(got);
        // With 2048-byte runs, into 0 and 5000 bytes read, run advances by 2 and into becomes 904,
        // so the next batch asks for that run's remaining 1144 bytes.
        run += total / run_size;
        into = total % run_size;
    }
}

void write_held(const held_file& file, std::uint64_t offset, const std::uint8_t* data, std::uint64_t length)
{
    file_io::write_all_at(file.fd, data, length, offset);
}

void start_held_writeback(const held_file& file, std::uint64_t offset, std::uint64_t length)
{
    file_io::start_writeback(file.path, file.fd, offset, length);
}
