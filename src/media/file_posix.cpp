// The file layer on POSIX systems (Linux; other systems with the Linux-only
// calls compiled out by KORVANE_GENERIC_POSIX).
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>
#if defined(__linux__) && !defined(KORVANE_GENERIC_POSIX)
#include <linux/fs.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/statfs.h>
#include <sys/xattr.h>
#define KORVANE_LINUX 1
#endif

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "media/file.h"
#include "media/media.h"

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
    if (offset > limit || length > limit - offset) fail(message_id::file_seek);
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
        if (errno == ENXIO && ::stat(path.c_str(), &st) == 0 && S_ISSOCK(st.st_mode))
            fail(message_id::file_type_not_supported);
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
bool flush_directory(const std::string& directory)
{
    int fd = open_retrying(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) return false;
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    int error = errno;
    ::close(fd);
    // Some file systems cannot flush a directory at all; nothing more can be done there.
    return result == 0 || error == EINVAL || error == ENOTSUP;
}

// close() that returns EINTR has closed the descriptor all the same, and is
// never retried: the number may already be another file's.
int close_once(int fd)
{
    int result = ::close(fd);
    return result != 0 && errno == EINTR ? 0 : result;
}

bool same_identity(const struct stat& a, const struct stat& b)
{
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The hidden copy of a cross-device install, removed by the handler when a
// signal ends the run while it is incomplete.
volatile sig_atomic_t copy_registered = 0;
char copy_path[4096];

// What the handler says, and where: set before any signal is caught.
char interrupt_line[128] = "Interrupted\n";
std::size_t interrupt_length = 12;
int interrupt_fd = STDOUT_FILENO;
bool output_closed = false;

extern "C" void remove_copy_and_exit(int)
{
    if (copy_registered) ::unlink(copy_path);
    ssize_t ignored = ::write(interrupt_fd, interrupt_line, interrupt_length);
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

// A refusal by the system to give a file an owner, a group, an ACL or an
// attribute, as opposed to a failure of the disk.
bool refused(int error)
{
    return error == EPERM || error == ENOTSUP || error == EOPNOTSUPP;
}

#if KORVANE_LINUX
constexpr const char* ACCESS_ACL = "system.posix_acl_access";

// The extended attribute name of the file, value by value; ENOTSUP when the
// file system keeps none.
bool attribute_of(int fd, const char* name, std::vector<char>& value)
{
    for (;;) {
        ssize_t size = ::fgetxattr(fd, name, nullptr, 0);
        if (size < 0) return false;
        value.assign(static_cast<std::size_t>(size), 0);
        ssize_t got = ::fgetxattr(fd, name, value.data(), value.size());
        // It grew between the two calls: ask again.
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) return false;
        value.resize(static_cast<std::size_t>(got));
        return true;
    }
}

std::vector<char> attribute_names(int fd)
{
    for (;;) {
        ssize_t size = ::flistxattr(fd, nullptr, 0);
        if (size < 0) {
            if (refused(errno)) return {};
            fail(message_id::file_write);
        }
        std::vector<char> names(static_cast<std::size_t>(size), 0);
        ssize_t got = ::flistxattr(fd, names.data(), names.size());
        if (got < 0 && errno == ERANGE) continue;
        if (got < 0) fail(message_id::file_write);
        names.resize(static_cast<std::size_t>(got));
        return names;
    }
}

// With an access ACL the mode's group bits are the ACL's mask, not what the
// owning group may do. The mode a file gets before its ACL is set is the
// narrower of the two, so that no one gains access when the ACL is refused.
mode_t narrowed_by_acl(mode_t mode, const std::vector<char>& acl)
{
    constexpr std::size_t HEADER = 4, ENTRY = 8;
    constexpr unsigned GROUP_OBJ = 0x04, MASK = 0x10;
    unsigned group = 7, mask = 7;
    for (std::size_t at = HEADER; at + ENTRY <= acl.size(); at += ENTRY) {
        const auto* entry = reinterpret_cast<const unsigned char*>(acl.data() + at);
        const unsigned tag = get_le16(entry);
        const unsigned perm = get_le16(entry + 2) & 7u;
        if (tag == GROUP_OBJ) group = perm;
        if (tag == MASK) mask = perm;
    }
    return (mode & ~mode_t{070}) | static_cast<mode_t>((group & mask) << 3);
}
#endif

// Gives the new file what the old one had, as a careful editor's save does.
// True when the system refused some of it.
bool keep_attributes(int old_fd, const struct stat& old, int new_fd)
{
    bool lost = false;
    mode_t mode = old.st_mode & 07777;
    // Owner and group first: fchown clears set-id bits, which the mode then sets again.
    if (::fchown(new_fd, old.st_uid, old.st_gid) != 0) {
        if (!refused(errno)) fail(message_id::file_write);
        lost = true;
        // The group alone may still be ours to give; set-id bits never go
        // to a file of another owner than the old one's.
        if (::fchown(new_fd, static_cast<uid_t>(-1), old.st_gid) != 0 && !refused(errno)) fail(message_id::file_write);
        mode &= ~mode_t{06000};
    }
#if KORVANE_LINUX
    std::vector<char> acl;
    const bool has_acl = attribute_of(old_fd, ACCESS_ACL, acl);
    if (!has_acl && errno != ENODATA && !refused(errno)) fail(message_id::file_write);
    if (has_acl) mode = narrowed_by_acl(mode, acl);
    // An ACL the new file inherited from its folder is not the old file's.
    if (!has_acl && ::fremovexattr(new_fd, ACCESS_ACL) != 0 && errno != ENODATA && !refused(errno))
        fail(message_id::file_write);
#else
    (void)old_fd;
#endif
    if (::fchmod(new_fd, mode) != 0) fail(message_id::file_write);
#if KORVANE_LINUX
    const std::vector<char> names = attribute_names(old_fd);
    std::vector<char> value;
    for (std::size_t at = 0; at < names.size(); at += std::strlen(names.data() + at) + 1) {
        const char* name = names.data() + at;
        if (!attribute_of(old_fd, name, value)) {
            // Gone since the list was made, or not ours to read.
            if (errno == ENODATA || refused(errno) || errno == EACCES) {
                lost = lost || errno != ENODATA;
                continue;
            }
            fail(message_id::file_write);
        }
        if (::fsetxattr(new_fd, name, value.data(), value.size(), 0) != 0) {
            if (!refused(errno)) fail(message_id::file_write);
            lost = true;
        }
    }
#endif
    return lost;
}

// The named copy is removed when an interrupt ends the run (a failure
// removes it through the state's destructor).
void register_copy(const std::string& name)
{
    std::memcpy(copy_path, name.c_str(), name.size() + 1);
    copy_registered = 1;
}

// A hidden name beside the image, new with each round.
std::string hidden_name(const std::string& directory, unsigned round)
{
    static const char letters[] = "abcdefghijklmnopqrstuvwxyz0123456789";
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::uint64_t seed = static_cast<std::uint64_t>(now.tv_nsec) ^ (static_cast<std::uint64_t>(::getpid()) << 32) ^
                         (std::uint64_t{round} * 0x9E3779B97F4A7C15u);
    std::string name = directory + "/.korvane.";
    for (int i = 0; i < 6; ++i, seed /= 36)
        name += letters[seed % 36];
    return name;
}

// An unnamed file in directory, where the file system allows one, so that
// no interruption of the copy can leave a file behind; -1 where it cannot.
int open_unnamed(const std::string& directory)
{
#if KORVANE_LINUX && defined(O_TMPFILE)
    int fd = open_retrying(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd >= 0) return fd;
    // Refused by the file system (or a kernel that knows no O_TMPFILE).
    if (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL) return -1;
    fail(message_id::file_create);
#else
    (void)directory;
    return -1;
#endif
}

// Gives the unnamed copy its hidden name, once it is complete.
void name_unnamed(install_state& state, const std::string& directory)
{
    const std::string handle_path = "/proc/self/fd/" + std::to_string(fd_of(state.copy));
    for (unsigned round = 0; round < 100; ++round) {
        std::string name = hidden_name(directory, round);
        int linked = ::linkat(AT_FDCWD, handle_path.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW);
#if KORVANE_LINUX && defined(AT_EMPTY_PATH)
        // Without /proc the handle itself can be linked, given the privilege.
        if (linked != 0 && errno == ENOENT)
            linked = ::linkat(fd_of(state.copy), "", AT_FDCWD, name.c_str(), AT_EMPTY_PATH);
#endif
        if (linked == 0) {
            if (name.size() >= sizeof copy_path) fail(message_id::file_create);
            register_copy(name);
            state.copy_name = name;
            return;
        }
        if (errno != EEXIST) break;
    }
    fail(message_id::file_create);
}

// The working directory is on another file system than the image: the new
// image first becomes a copy beside the old one, with no name while it is
// written where the system allows it, else with a hidden name that the
// signal handler removes when the run is interrupted. Made here with the
// old image's attributes; its bytes come at the install.
void create_copy_beside(install_state& state, const held_file& image, const struct stat& old)
{
    const std::string directory = directory_of(image.path);
    // An interrupt during the copy still ends the run with its line.
    catch_interrupts(true);
    int fd = open_unnamed(directory);
    if (fd < 0) {
        std::string copy = directory + "/.korvane.XXXXXX";
        if (copy.size() >= sizeof copy_path) fail(message_id::file_create);
        block_interrupts(true);
        fd = ::mkstemp(copy.data());
        if (fd < 0) {
            block_interrupts(false);
            fail(message_id::file_create);
        }
        register_copy(copy);
        state.copy_name = copy;
        block_interrupts(false);
    }
    state.copy.native = fd;
    state.copy.path = state.copy_name;
    state.copy.writable = true;
    state.attributes_lost = keep_attributes(fd_of(image), old, fd);
}

// The whole new image into the copy, flushed.
void fill_copy(install_state& state, const held_file& temporary)
{
    byte_buffer block = allocate_zeroed(std::uint64_t{4} << 20, 1);
    const std::uint64_t length = length_of(temporary);
    for (std::uint64_t at = 0; at < length;) {
        const std::uint64_t n = std::min<std::uint64_t>(length - at, block.size());
        std::span<std::uint8_t> part(block.data(), static_cast<std::size_t>(n));
        read_at(temporary, at, part);
        write_at(state.copy, at, part);
        at += n;
    }
    flush_file(state.copy);
}

// The copy beside the image goes again when the install cannot happen.
// Interrupts stay blocked: the run is ending, with its own line.
void drop_copy(install_state& state)
{
    block_interrupts(true);
    if (!state.copy_name.empty()) ::unlink(state.copy_name.c_str());
    copy_registered = 0;
    state.copy_name.clear();
    if (state.copy.is_open()) {
        close_once(fd_of(state.copy));
        state.copy.native = -1;
    }
}

// What stood under the temporary image's name before this run.
enum class leftover { removed, held, changed };

void remove_name(const std::string& path)
{
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) fail(message_id::file_create);
}

// A stale temporary image is removed, one another run is writing is not
// (the lock says which); a link or other node under the name is removed
// itself, never followed; a directory is no temporary image.
leftover clear_leftover(const std::string& path, const struct stat& st)
{
    if (S_ISDIR(st.st_mode)) fail(message_id::file_create);
    if (!S_ISREG(st.st_mode)) {
        remove_name(path);
        return leftover::removed;
    }
    int stale = open_retrying(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (stale < 0) {
        remove_name(path);
        return leftover::removed;
    }
    struct stat opened;
    const bool held = ::flock(stale, LOCK_EX | LOCK_NB) != 0 && errno == EWOULDBLOCK;
    const bool same = ::fstat(stale, &opened) == 0 && same_identity(opened, st);
    leftover found = held ? leftover::held : same ? leftover::removed : leftover::changed;
    int removed = 0, error = 0;
    if (found == leftover::removed) {
        removed = ::unlink(path.c_str());
        error = errno;
    }
    ::close(stale);
    if (removed != 0 && error != ENOENT) fail(message_id::file_create);
    return found;
}

}  // namespace

install_state::~install_state()
{
    if (copy.is_open() || !copy_name.empty()) drop_copy(*this);
}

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
        if (fd < 0) fail(message_id::file_create);
        file.native = fd;
        file.path = path;
        file.writable = true;
        return file;
    }
    }
    if (!file.is_open()) fail(message_id::file_open);
    return file;
}

held_file memory_file()
{
    held_file file;
#if KORVANE_LINUX
    const int fd = ::memfd_create("korvane-memory", MFD_CLOEXEC);
#else
    char name[] = "/tmp/korvane-memory-XXXXXX";
    const int fd = ::mkstemp(name);
    if (fd >= 0) ::unlink(name);
#endif
    if (fd < 0) fail(message_id::file_create);
    file.native = fd;
    file.path = "memory";
    file.writable = true;
    return file;
}

std::optional<held_file> open_for_update(const std::string& path)
{
    // Opening never waits for or yields to another holder here: the lock says.
    return open_file(path, open_as::update_if_allowed);
}

void close_file(held_file& file)
{
    if (!file.is_open()) return;
    int fd = fd_of(file);
    file.native = -1;
    if (::close(fd) != 0) fail(message_id::file_close);
}

std::uint64_t length_of(const held_file& file)
{
    // The file is open, so a length that cannot be had is a failure to read
    // it (a disk gone away, say).
    struct stat st;
    if (::fstat(fd_of(file), &st) != 0) fail(message_id::file_read);
    if (!S_ISBLK(st.st_mode)) return static_cast<std::uint64_t>(st.st_size);
    // Block devices report no size in stat; their end is where a seek lands.
    off_t end = ::lseek(fd_of(file), 0, SEEK_END);
    if (end < 0) fail(message_id::file_read);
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
        if (got <= 0) fail(message_id::file_read);
        out += got;
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
    }
}

void read_runs_at(const held_file& file, std::uint64_t offset, std::uint64_t count, std::uint64_t run_size,
                  std::uint8_t* first, std::uint64_t stride)
{
    constexpr std::uint64_t MAX_RUNS = 256;  // well below IOV_MAX
    if (run_size != 0 && count > std::numeric_limits<std::uint64_t>::max() / run_size) fail(message_id::file_seek);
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
        if (got <= 0) fail(message_id::file_read);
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
        if (put <= 0) fail(message_id::file_write);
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
        if (moved == 0) fail(message_id::file_read);
        if (moved < 0)
            fail(errno == EFBIG || errno == ENOSPC || errno == EDQUOT ? message_id::file_write : message_id::file_read);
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
    if (result != 0) fail(message_id::file_write);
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

std::optional<held_file> create_temporary(const std::string& path)
{
    // A few rounds, in case another run takes the name between our steps.
    for (int round = 0; round < 8; ++round) {
        struct stat st;
        if (::lstat(path.c_str(), &st) == 0) {
            const leftover found = clear_leftover(path, st);
            if (found == leftover::held) return std::nullopt;
            if (found == leftover::changed) continue;
        }
        int fd = open_retrying(path.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) fail(message_id::file_create);
        held_file file;
        file.native = fd;
        file.path = path;
        file.writable = true;
        if (!try_lock(file)) return std::nullopt;
        return file;
    }
    return std::nullopt;
}

void prepare_install(install_state& state, held_file& temporary, const held_file& image)
{
    // Without the old image's owner and mode the new one would get
    // defaults, which may let others in: no guess, a failure.
    struct stat old, made, folder;
    if (::fstat(fd_of(image), &old) != 0 || ::fstat(fd_of(temporary), &made) != 0) fail(message_id::file_read);
    if (::stat(directory_of(image.path).c_str(), &folder) != 0) fail(message_id::file_read);

    state.other_names = old.st_nlink > 1;
    if (made.st_dev != folder.st_dev)
        create_copy_beside(state, image, old);
    else
        state.attributes_lost = keep_attributes(fd_of(image), old, fd_of(temporary));
}

install_result install_over(install_state& state, held_file& temporary, held_file& image)
{
    // The name must still be the image this run read and locked, and the
    // temporary image the file this run wrote.
    if (!name_refers_to(image.path, image, true)) return install_result::image_name_changed;
    if (!name_refers_to(temporary.path, temporary, false)) return install_result::temporary_name_changed;
    const bool through_copy = state.copy.is_open();
    if (through_copy)
        fill_copy(state, temporary);
    else
        flush_file(temporary);

    // From the last check to the rename no interrupt comes between.
    block_interrupts(true);
    if (!name_refers_to(image.path, image, true)) return install_result::image_name_changed;
    if (through_copy && state.copy_name.empty()) name_unnamed(state, directory_of(image.path));
    const std::string& from = through_copy ? state.copy_name : temporary.path;
    if (::rename(from.c_str(), image.path.c_str()) != 0) {
        const int error = errno;
        if (error == EXDEV && !through_copy) {
            // Two mounts of one file system: the same device, yet no rename between them.
            drop_copy(state);
            block_interrupts(false);
            struct stat old;
            if (::fstat(fd_of(image), &old) != 0) fail(message_id::file_read);
            create_copy_beside(state, image, old);
            return install_over(state, temporary, image);
        }
        fail(message_id::rename_failed);
    }
    // The image is the new one from here: nothing below may call it untouched.
    copy_registered = 0;
    state.copy_name.clear();
    catch_interrupts(false);
    block_interrupts(false);
    // Each was flushed before the rename; a close now loses nothing.
    if (state.copy.is_open()) close_once(fd_of(state.copy));
    state.copy.native = -1;
    close_once(fd_of(image));
    image.native = -1;
    if (!flush_directory(directory_of(image.path))) fail(message_id::renamed_not_on_disk);
    if (through_copy && ::unlink(temporary.path.c_str()) != 0 && errno != ENOENT) fail(message_id::remove_failed);
    close_once(fd_of(temporary));
    temporary.native = -1;
    return install_result::installed;
}

bool image_replaceable(const held_file& image)
{
#if KORVANE_LINUX
    // Neither an immutable nor an append-only file can be replaced.
    int flags = 0;
    if (::ioctl(fd_of(image), FS_IOC_GETFLAGS, &flags) == 0 && (flags & (FS_IMMUTABLE_FL | FS_APPEND_FL)) != 0)
        return false;
#endif
    const std::string directory = directory_of(image.path);
    if (::faccessat(AT_FDCWD, directory.c_str(), W_OK | X_OK, AT_EACCESS) != 0) return false;
    // In a sticky folder only the owner of the name or of the folder may replace it.
    struct stat folder, name;
    if (::stat(directory.c_str(), &folder) != 0 || ::lstat(image.path.c_str(), &name) != 0) return false;
    const uid_t user = ::geteuid();
    return (folder.st_mode & S_ISVTX) == 0 || user == 0 || name.st_uid == user || folder.st_uid == user;
}

file_stamp stamp_of(const held_file& file)
{
    struct stat st;
    if (::fstat(fd_of(file), &st) != 0) fail(message_id::file_read);
    file_stamp stamp;
    stamp.length = static_cast<std::uint64_t>(st.st_size);
    stamp.modified = static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
    return stamp;
}

bool same_file(const held_file& a, const held_file& b)
{
    struct stat x, y;
    return ::fstat(fd_of(a), &x) == 0 && ::fstat(fd_of(b), &y) == 0 && same_identity(x, y);
}

void prepare_process(const char* interrupted_line, bool on_standard_error)
{
    interrupt_length = std::min(std::strlen(interrupted_line), sizeof interrupt_line - 1);
    std::memcpy(interrupt_line, interrupted_line, interrupt_length);
    interrupt_fd = on_standard_error ? STDERR_FILENO : STDOUT_FILENO;
    // A closed standard descriptor would go to the first file opened, and
    // every line printed would then be written into it.
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        if (fd == STDOUT_FILENO) output_closed = true;
        int opened = open_retrying("/dev/null", O_RDWR);
        if (opened != fd) ::_exit(1);
    }
    // Output that cannot be written fails the write; the run goes on.
    ::signal(SIGPIPE, SIG_IGN);
    // A file size limit then fails the write that meets it, with its line.
    ::signal(SIGXFSZ, SIG_IGN);
}

bool standard_output_was_closed()
{
    return output_closed;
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

namespace {

// All of bytes from the file's start, or false.
bool write_all(int fd, std::span<const std::uint8_t> bytes)
{
    const std::uint8_t* data = bytes.data();
    std::size_t length = bytes.size();
    while (length > 0) {
        ssize_t put = ::write(fd, data, slice(length));
        if (put < 0 && errno == EINTR) continue;
        if (put <= 0) return false;
        data += put;
        length -= static_cast<std::size_t>(put);
    }
    int result;
    do {
        result = ::fsync(fd);
    } while (result != 0 && errno == EINTR);
    return result == 0;
}

// The new file under a hidden name beside path, filled, flushed and closed;
// its name, or empty when any step failed (the file then gone again).
std::string written_beside(const std::string& directory, std::span<const std::uint8_t> bytes,
                           const std::optional<mode_t>& mode)
{
    for (unsigned round = 0; round < 100; ++round) {
        std::string name = hidden_name(directory, round);
        // Without a mode to keep, the new file gets what the umask gives any new file.
        int fd = open_retrying(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode ? 0600 : 0666);
        if (fd < 0 && errno == EEXIST) continue;
        if (fd < 0) return std::string();
        bool written = (!mode || ::fchmod(fd, *mode) == 0) && write_all(fd, bytes);
        written = close_once(fd) == 0 && written;
        if (written) return name;
        ::unlink(name.c_str());
        return std::string();
    }
    return std::string();
}

}  // namespace

bool replace_whole_file(const std::string& path, std::span<const std::uint8_t> bytes, bool keep_mode)
{
    std::optional<mode_t> mode;
    if (keep_mode) {
        struct stat old;
        if (::stat(path.c_str(), &old) == 0)
            mode = old.st_mode & 0777;
        else if (errno != ENOENT)
            return false;
    }
    // Interrupts this thread would take wait until the new file is in place
    // or gone, so none leaves it under its hidden name.
    const sigset_t interrupts = interrupt_set();
    sigset_t previous;
    ::sigprocmask(SIG_BLOCK, &interrupts, &previous);
    const std::string directory = directory_of(path);
    const std::string name = written_beside(directory, bytes, mode);
    bool renamed = !name.empty() && ::rename(name.c_str(), path.c_str()) == 0;
    if (!name.empty() && !renamed) ::unlink(name.c_str());
    ::sigprocmask(SIG_SETMASK, &previous, nullptr);
    return renamed && flush_directory(directory);
}
