// A test shim (LD_PRELOAD, Linux): the Nth write into a file of a given
// name comes out with one byte flipped, as a failing disk or a bad cable
// would leave it, while the call itself reports success.
//
//   KORVANE_TEST_CORRUPT_WRITE=N      the write to corrupt, counted from 1
//   KORVANE_TEST_CORRUPT_NAME=NAME    the file's last name (default korvane.$)
//
// Writes are pwrite64/pwrite, write and copy_file_range; after the real call
// the byte in the middle of what it wrote is read back, flipped and written
// again through the real pwrite64.
#include <dlfcn.h>
#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

std::atomic<long> writes_seen{0};

using pwrite_call = ssize_t (*)(int, const void*, size_t, off_t);
using write_call = ssize_t (*)(int, const void*, size_t);
using copy_call = ssize_t (*)(int, off_t*, int, off_t*, size_t, unsigned);

template <typename F>
F real(const char* name)
{
    return reinterpret_cast<F>(dlsym(RTLD_NEXT, name));
}

bool is_target(int fd)
{
    const char* wanted = std::getenv("KORVANE_TEST_CORRUPT_NAME");
    if (wanted == nullptr || *wanted == '\0') wanted = "korvane.$";
    char link[64];
    char path[4096];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, path, sizeof path - 1);
    if (n <= 0) return false;
    path[n] = '\0';
    const char* slash = std::strrchr(path, '/');
    return std::strcmp(slash ? slash + 1 : path, wanted) == 0;
}

// Called after a write of length bytes at offset into fd succeeded.
void after_write(int fd, off_t offset, ssize_t length)
{
    const char* nth = std::getenv("KORVANE_TEST_CORRUPT_WRITE");
    if (nth == nullptr || length <= 0 || !is_target(fd)) return;
    if (++writes_seen != std::atol(nth)) return;
    const off_t at = offset + length / 2;
    unsigned char byte = 0;
    if (pread(fd, &byte, 1, at) != 1) return;
    byte ^= 0xFF;
    static const pwrite_call real_pwrite = real<pwrite_call>("pwrite64");
    if (real_pwrite(fd, &byte, 1, at) != 1) std::abort();
}

}  // namespace

extern "C" {

// The C library declares these with its own reserved parameter names.
// NOLINTBEGIN(readability-inconsistent-declaration-parameter-name)

ssize_t pwrite64(int fd, const void* data, size_t length, off_t offset)
{
    static const pwrite_call call = real<pwrite_call>("pwrite64");
    const ssize_t written = call(fd, data, length, offset);
    after_write(fd, offset, written);
    return written;
}

ssize_t pwrite(int fd, const void* data, size_t length, off_t offset)
{
    static const pwrite_call call = real<pwrite_call>("pwrite");
    const ssize_t written = call(fd, data, length, offset);
    after_write(fd, offset, written);
    return written;
}

ssize_t write(int fd, const void* data, size_t length)
{
    static const write_call call = real<write_call>("write");
    const ssize_t written = call(fd, data, length);
    if (written > 0) after_write(fd, lseek(fd, 0, SEEK_CUR) - written, written);
    return written;
}

ssize_t copy_file_range(int in, off_t* in_offset, int out, off_t* out_offset, size_t length, unsigned flags)
{
    static const copy_call call = real<copy_call>("copy_file_range");
    const off_t start = out_offset ? *out_offset : lseek(out, 0, SEEK_CUR);
    const ssize_t copied = call(in, in_offset, out, out_offset, length, flags);
    after_write(out, start, copied);
    return copied;
}
// NOLINTEND(readability-inconsistent-declaration-parameter-name)
}
