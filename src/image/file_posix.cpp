// The file layer on POSIX systems (Linux; other systems with the Linux-only
// calls compiled out by KORVANE_GENERIC_POSIX).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__) && !defined(KORVANE_GENERIC_POSIX)
#include <sched.h>
#include <sys/statfs.h>
#define KORVANE_LINUX 1
#endif

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <limits>
#include <string>

#include "image/file.h"
#include "image/image.h"

namespace {

int fd_of(const held_file& file)
{
    return static_cast<int>(file.native);
}

// Transfers are cut into slices of this size: one huge write() into fresh
// page cache costs far more than the same bytes in slices on some virtual
// machines, and nothing anywhere gains from larger ones.
constexpr std::size_t MAX_TRANSFER = 256 * 1024;

std::size_t slice(std::uint64_t length)
{
    return length > MAX_TRANSFER ? MAX_TRANSFER : static_cast<std::size_t>(length);
}

// Every offset a transfer reaches must be a valid off_t.
off_t checked_offset(std::uint64_t offset, std::uint64_t length)
{
    constexpr std::uint64_t limit = static_cast<std::uint64_t>(std::numeric_limits<off_t>::max());
    if (offset > limit || length > limit - offset) fail("File seek error");
    return static_cast<off_t>(offset);
}

int open_retrying(const char* path, int flags, mode_t mode = 0)
{
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return fd;
}

#if KORVANE_LINUX
// Regular files there report a size that says nothing about what reading
// them gives.
bool on_pseudo_file_system(int fd)
{
    struct statfs fs;
    if (::fstatfs(fd, &fs) != 0) return false;
    switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x9fa0:      // proc
    case 0x62656572:  // sysfs
    case 0x64626720:  // debugfs
    case 0x74726163:  // tracefs
    case 0x73636673:  // securityfs
    case 0x62656570:  // configfs
    case 0x27e0eb:    // cgroup
    case 0x63677270:  // cgroup2
    case 0xde5e81e4:  // efivarfs
        return true;
    default:
        return false;
    }
}
#else
bool on_pseudo_file_system(int)
{
    return false;
}
#endif

file_type type_from(int fd, const struct stat& st)
{
    if (S_ISBLK(st.st_mode)) return file_type::block_device;
    if (!S_ISREG(st.st_mode)) return file_type::untrusted;
    return on_pseudo_file_system(fd) ? file_type::untrusted : file_type::regular;
}

// Never waits for a FIFO's writer: the type is known before any read.
held_file open_existing(const std::string& path, int access)
{
    int fd = open_retrying(path.c_str(), access | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
    if (fd < 0) {
        // A socket has a name but cannot be opened.
        struct stat st;
        if (errno == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode)) fail("File type not supported");
        return held_file{};
    }
    held_file file;
    file.native = fd;
    file.path = path;
    file.writable = (access & O_ACCMODE) == O_RDWR;
    struct stat st;
    // A directory opens on Linux but holds no bytes to read or replace.
    if (::fstat(fd, &st) != 0 || S_ISDIR(st.st_mode)) {
        ::close(fd);
        file.native = -1;
        return file;
    }
    file.type = type_from(fd, st);
    int flags = ::fcntl(fd, F_GETFL);
    if (flags != -1) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    return file;
}

// Where the image lives, so the rename into it can be made durable and a
// copy can be put beside it.
std::string directory_of(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// A rename is only durable once the directory holding the name is.
void flush_directory(const std::string& directory)
{
    int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) fail("File write error");
    int result = ::fsync(fd);
    int error = errno;
    ::close(fd);
    // Some file systems cannot flush a directory at all; nothing more can be done there.
    if (result != 0 && error != EINVAL && error != ENOTSUP) fail("File write error");
}

bool same_identity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The hidden copy of a cross-device install, removed by the handler when a
// signal ends the run while it is incomplete.
volatile sig_atomic_t copy_registered = 0;
char copy_path[4096];

extern "C" void remove_copy_and_exit(int)
{
    if (copy_registered) ::unlink(copy_path);
    static const char line[] = "Interrupted\n";
    ssize_t ignored = ::write(STDOUT_FILENO, line, sizeof line - 1);
    (void)ignored;
    ::_exit(1);
}

constexpr int INTERRUPTS[] = {SIGINT, SIGTERM, SIGHUP};

sigset_t interrupt_set()
{
    sigset_t set;
    sigemptyset(&set);
    for (int signal : INTERRUPTS)
        sigaddset(&set, signal);
    return set;
}

void block_interrupts(bool block)
{
    sigset_t set = interrupt_set();
    ::sigprocmask(block ? SIG_BLOCK : SIG_UNBLOCK, &set, nullptr);
}

void catch_interrupts(bool on)
{
    struct sigaction action;
    std::memset(&action, 0, sizeof action);
    action.sa_handler = on ? remove_copy_and_exit : SIG_DFL;
    sigemptyset(&action.sa_mask);
    for (int signal : INTERRUPTS)
        ::sigaction(signal, &action, nullptr);
}

// The working directory is on another file system than the image: the new
// image first becomes a hidden file beside the old one, then replaces it.
void install_through_copy(held_file& temporary, const held_file& image, mode_t mode)
{
    // Taken before the copy exists, so that running out of memory leaves
    // nothing behind.
    byte_buffer block = allocate_zeroed(std::uint64_t{4} << 20, 1);
    std::string copy = directory_of(image.path) + "/.korvane.XXXXXX";
    if (copy.size() >= sizeof copy_path) fail("File create error");

    block_interrupts(true);
    int fd = ::mkstemp(copy.data());
    if (fd < 0) {
        block_interrupts(false);
        fail("File create error");
    }
    std::memcpy(copy_path, copy.c_str(), copy.size() + 1);
    copy_registered = 1;
    catch_interrupts(true);
    block_interrupts(false);

    held_file target;
    target.native = fd;
    target.path = copy;
    target.writable = true;
    auto give_up = [&](const char* message) {
        block_interrupts(true);
        ::unlink(copy.c_str());
        copy_registered = 0;
        fail(message);
    };
    if (::fchmod(fd, mode) != 0) give_up("File write error");
    const std::uint64_t length = length_of(temporary);
    for (std::uint64_t at = 0; at < length;) {
        const std::uint64_t n = std::min<std::uint64_t>(length - at, block.size());
        std::span<std::uint8_t> part(block.data(), static_cast<std::size_t>(n));
        ssize_t got = ::pread(fd_of(temporary), part.data(), part.size(), checked_offset(at, n));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) give_up("File read error");
        for (ssize_t put = 0; put < got;) {
            ssize_t w = ::pwrite(fd, part.data() + put, static_cast<std::size_t>(got - put),
                                 static_cast<off_t>(at + static_cast<std::uint64_t>(put)));
            if (w < 0 && errno == EINTR) continue;
            if (w <= 0) give_up("File write error");
            put += w;
        }
        at += static_cast<std::uint64_t>(got);
    }
    if (::fsync(fd) != 0) give_up("File write error");
    if (::close(fd) != 0) {
        target.native = -1;
        give_up("File close error");
    }
    target.native = -1;

    // From here the copy is the image or nothing: no signal between.
    block_interrupts(true);
    if (!name_refers_to(image.path, image, true)) give_up("CD image in use by another run");
    if (::rename(copy.c_str(), image.path.c_str()) != 0) give_up("Rename file error");
    copy_registered = 0;
    catch_interrupts(false);
    block_interrupts(false);
    flush_directory(directory_of(image.path));
    if (::unlink(temporary.path.c_str()) != 0) fail("Remove file error");
    close_file(temporary);
}

}  // namespace

held_file::held_file(held_file&& other) noexcept
    : native(other.native), path(std::move(other.path)), writable(other.writable), type(other.type)
{
    other.native = -1;
}

held_file& held_file::operator=(held_file&& other) noexcept
{
    if (this != &other) {
        if (native != -1) ::close(static_cast<int>(native));
        native = other.native;
        path = std::move(other.path);
        writable = other.writable;
        type = other.type;
        other.native = -1;
    }
    return *this;
}

held_file::~held_file()
{
    if (native != -1) ::close(static_cast<int>(native));
}

held_file open_file(const std::string& path, open_as how)
{
    held_file file;
    switch (how) {
    case open_as::read:
        file = open_existing(path, O_RDONLY);
        break;
    case open_as::update_if_allowed:
        file = open_existing(path, O_RDWR);
        // A read-only image can still be read, or replaced by a rebuild;
        // only writing it in place is refused, when it comes to that.
        if (!file.is_open() && (errno == EACCES || errno == EROFS || errno == EPERM || errno == ETXTBSY))
            file = open_existing(path, O_RDONLY);
        break;
    case open_as::create_exclusive: {
        int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0) fail("File create error");
        file.native = fd;
        file.path = path;
        file.writable = true;
        return file;
    }
    }
    if (!file.is_open()) fail("File open error");
    return file;
}

void close_file(held_file& file)
{
    if (!file.is_open()) return;
    int fd = fd_of(file);
    file.native = -1;
    if (::close(fd) != 0) fail("File close error");
}

std::uint64_t length_of(const held_file& file)
{
    // The file is open, so a length that cannot be had is a failure to read
    // it (a disk gone away, say).
    struct stat st;
    if (::fstat(fd_of(file), &st) != 0) fail("File read error");
    if (!S_ISBLK(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    // Block devices report no size in stat; their end is where a seek lands.
    off_t end = ::lseek(fd_of(file), 0, SEEK_END);
    if (end < 0) fail("File read error");
    return static_cast<std::uint64_t>(end);
}

void read_at(const held_file& file, std::uint64_t offset, std::span<std::uint8_t> into)
{
    checked_offset(offset, into.size());
    std::uint8_t* out = into.data();
    std::uint64_t length = into.size();
    while (length > 0) {
        ssize_t got = ::pread(fd_of(file), out, slice(length), static_cast<off_t>(offset));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail("File read error");
        out += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
}

void read_runs_at(const held_file& file, std::uint64_t offset, std::uint64_t count, std::uint64_t run_size,
                  std::uint8_t* first, std::uint64_t stride)
{
    constexpr std::uint64_t MAX_RUNS = 256;  // well below IOV_MAX
    if (run_size != 0 && count > std::numeric_limits<std::uint64_t>::max() / run_size) fail("File seek error");
    checked_offset(offset, count * run_size);
    std::uint64_t run = 0;
    std::uint64_t into = 0;  // bytes of the current run already read
    while (run < count) {
        iovec parts[MAX_RUNS];
        int used = 0;
        for (std::uint64_t k = run; k < count && used < static_cast<int>(MAX_RUNS); ++k, ++used) {
            std::uint64_t skip = k == run ? into : 0;
            parts[used].iov_base = first + k * stride + skip;
            parts[used].iov_len = run_size - skip;
        }
        ssize_t got = ::preadv(fd_of(file), parts, used, static_cast<off_t>(offset + run * run_size + into));
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) fail("File read error");
        // A short read leaves us inside some run: go on from there.
        std::uint64_t total = into + static_cast<std::uint64_t>(got);
        run += total / run_size;
        into = total % run_size;
    }
}

void write_at(const held_file& file, std::uint64_t offset, std::span<const std::uint8_t> from)
{
    checked_offset(offset, from.size());
    const std::uint8_t* data = from.data();
    std::uint64_t length = from.size();
    while (length > 0) {
        ssize_t put = ::pwrite(fd_of(file), data, slice(length), static_cast<off_t>(offset));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) fail("File write error");
        data += put;
        offset += static_cast<std::uint64_t>(put);
        length -= static_cast<std::uint64_t>(put);
    }
}

void copy_range(const held_file& source, std::uint64_t offset, std::uint64_t length, const held_file& target,
                std::uint64_t target_offset, std::span<std::uint8_t> buffer)
{
    off_t in_at = checked_offset(offset, length);
    off_t out_at = checked_offset(target_offset, length);
#if KORVANE_LINUX
    while (length > 0) {
        std::size_t part = length > (1u << 30) ? (1u << 30) : static_cast<std::size_t>(length);
        ssize_t moved = ::copy_file_range(fd_of(source), &in_at, fd_of(target), &out_at, part, 0);
        if (moved < 0 && errno == EINTR) continue;
        if (moved < 0 && (errno == EXDEV || errno == ENOSYS || errno == EINVAL || errno == EOPNOTSUPP)) break;
        if (moved == 0) fail("File read error");
        if (moved < 0)
            fail(errno == EFBIG || errno == ENOSPC || errno == EDQUOT ? "File write error" : "File read error");
        length -= static_cast<std::uint64_t>(moved);
    }
#endif
    // No kernel copy between these files: move the bytes ourselves.
    copy_through_buffer(source, static_cast<std::uint64_t>(in_at), length, target, static_cast<std::uint64_t>(out_at),
                        buffer);
}

void start_writeback(const held_file& file, std::uint64_t offset, std::uint64_t length)
{
#if KORVANE_LINUX
    if (length >= (1u << 20))
        ::sync_file_range(fd_of(file), static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
#else
    (void)file, (void)offset, (void)length;
#endif
}

void flush_file(const held_file& file)
{
    int result;
    do {
        result = ::fsync(fd_of(file));
    } while (result != 0 && errno == EINTR);
    if (result != 0) fail("File write error");
}

bool try_lock(const held_file& file)
{
    int result;
    do {
        result = ::flock(fd_of(file), LOCK_EX | LOCK_NB);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

bool name_refers_to(const std::string& path, const held_file& file, bool follow_links)
{
    struct stat named, held;
    int result = follow_links ? ::stat(path.c_str(), &named) : ::lstat(path.c_str(), &named);
    return result == 0 && ::fstat(fd_of(file), &held) == 0 && same_identity(named, held);
}

held_file create_temporary(const std::string& path)
{
    // A few rounds, in case another run takes the name between our steps.
    for (int round = 0; round < 8; ++round) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            if (S_ISDIR(st.st_mode)) fail("File create error");
            if (S_ISREG(st.st_mode)) {
                // A stale temporary image is replaced, one another run is
                // writing is not; the lock says which.
                int stale = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
                if (stale >= 0) {
                    struct stat opened;
                    bool held = ::flock(stale, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
                    bool same = ::fstat(stale, &opened) == 0 && same_identity(opened, st);
                    if (held) {
                        ::close(stale);
                        fail("Temporal image in use by another run");
                    }
                    if (!same) {
                        ::close(stale);
                        continue;
                    }
                    int removed = ::unlink(path.c_str());
                    int error = errno;
                    ::close(stale);
                    if (removed != 0 && error != ENOENT) fail("File create error");
                } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                    fail("File create error");
                }
            } else if (::unlink(path.c_str()) != 0 && errno != ENOENT) {
                // A link or other node under the name: replaced, never followed.
                fail("File create error");
            }
        }
        int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) fail("File create error");
        held_file file;
        file.native = fd;
        file.path = path;
        file.writable = true;
        if (!try_lock(file)) fail("Temporal image in use by another run");
        return file;
    }
    fail("Temporal image in use by another run");
}

void install_over(held_file& temporary, held_file& image)
{
    // The name must still be the image this run read and locked, and the
    // temporary image the file this run wrote.
    if (!name_refers_to(image.path, image, true)) fail("CD image in use by another run");
    if (!name_refers_to(temporary.path, temporary, false)) fail("Temporal image changed by another program");

    // The new image keeps the old one's permissions.
    struct stat old_image;
    mode_t mode = 0666;
    if (::fstat(fd_of(image), &old_image) == 0) mode = old_image.st_mode & 07777;
    ::fchmod(fd_of(temporary), mode);
    flush_file(temporary);

    if (::rename(temporary.path.c_str(), image.path.c_str()) == 0) {
        flush_directory(directory_of(image.path));
        close_file(temporary);
        close_file(image);
        return;
    }
    if (errno != EXDEV) fail("Rename file error");
    install_through_copy(temporary, image, mode);
    close_file(image);
}

void prepare_process()
{
    // A file size limit then fails the write that meets it, with its line.
    ::signal(SIGXFSZ, SIG_IGN);
}

unsigned usable_cpu_count()
{
#if KORVANE_LINUX
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) == 0) {
        int count = CPU_COUNT(&set);
        if (count > 0) return static_cast<unsigned>(count);
    }
#endif
    long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    return online > 0 ? static_cast<unsigned>(online) : 1;
}
