#pragma once
// What the fuzz targets share: the image an input describes, the private
// work directory every run happens in, whole-file reads and writes, the
// check for leaked descriptors and the tally of outcomes.
//
// Everything here is the harness's own code, compiled without the fuzzer's
// coverage (see CMakeLists.txt).
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdarg>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "input_format.h"
#include "media/media.h"
#include "sector/sector.h"

namespace harness {

// The byte of an image stored in layout, from its first byte, that holds a
// position: what the harness's own readers take.
inline std::uint64_t stored_byte(sector_layout layout, user_position at)
{
    return at.lba * sector_size_of(layout) + data_offset_of(layout) + at.offset;
}

inline int original_directory = -1;
inline int work_directory = -1;
inline std::string work_path;
inline std::string outcome_path;          // empty: no tally
inline bool keep_work_directory = false;  // left in place at exit, for a look by hand

[[noreturn]] inline void breach(const char* format, ...)
{
    va_list args;
    va_start(args, format);
    std::fputs("korvane_fuzz: ", stderr);
    std::vfprintf(stderr, format, args);
    std::fputc('\n', stderr);
    va_end(args);
    std::abort();
}

// Compared byte by byte here rather than with memcmp, whose calls libFuzzer
// traces: the outcome names would end up in its dictionary.
inline bool same_text(const std::string& a, const std::string& b)
{
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i)
        if (a[i] != b[i]) return false;
    return true;
}

// ---- The tally of outcomes (KORVANE_FUZZ_OUTCOMES=FILE) ---------------------

struct outcome_count {
    const char* what;
    std::string detail;
    std::uint64_t count;
};
inline std::vector<outcome_count> outcomes;

inline void record(const char* what, const std::string& detail = std::string())
{
    if (outcome_path.empty()) return;
    for (outcome_count& o : outcomes)
        if (o.what == what && same_text(o.detail, detail)) {
            ++o.count;
            return;
        }
    outcomes.push_back({what, detail, 1});
}

inline void write_outcomes()
{
    if (outcome_path.empty()) return;
    FILE* out = std::fopen(outcome_path.c_str(), "a");
    if (out == nullptr) return;
    std::uint64_t total = 0;
    for (const outcome_count& o : outcomes)
        total += o.count;
    std::fprintf(out, "%10llu  runs\n", static_cast<unsigned long long>(total));
    for (const outcome_count& o : outcomes)
        std::fprintf(out, "%10llu  %s%s\n", static_cast<unsigned long long>(o.count), o.what, o.detail.c_str());
    std::fclose(out);
    outcome_path.clear();
}

// An absolute path: a run changes the current directory.
inline std::string absolute(const char* path)
{
    if (path[0] == '/') return path;
    char* cwd = ::getcwd(nullptr, 0);
    if (cwd == nullptr) breach("cannot read the current directory");
    std::string whole = std::string(cwd) + "/" + path;
    std::free(cwd);
    return whole;
}

// ---- The work directory ------------------------------------------------------

// A crash ends the process without its exit handlers, so its work directory
// stays; the next process removes those whose owner is gone.
constexpr const char* WORK_PREFIX = "korvane-fuzz.";

// The files of a work directory and the (empty) directories in it.
inline void empty_directory(const std::string& directory)
{
    DIR* listing = ::opendir(directory.c_str());
    if (listing == nullptr) return;
    std::vector<std::string> names;
    while (const dirent* entry = ::readdir(listing))
        if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0)
            names.push_back(entry->d_name);
    ::closedir(listing);
    for (const std::string& name : names) {
        const std::string path = directory + "/" + name;
        if (::unlink(path.c_str()) != 0) ::rmdir(path.c_str());
    }
}

inline void remove_abandoned_work_directories(const char* base)
{
    DIR* listing = ::opendir(base);
    if (listing == nullptr) return;
    const std::size_t prefix = std::strlen(WORK_PREFIX);
    std::vector<std::string> abandoned;
    while (const dirent* entry = ::readdir(listing)) {
        const std::string name = entry->d_name;
        if (name.compare(0, prefix, WORK_PREFIX) != 0) continue;
        const long owner = std::strtol(name.c_str() + prefix, nullptr, 10);
        if (owner <= 0 || ::kill(static_cast<pid_t>(owner), 0) == 0 || errno != ESRCH) continue;
        abandoned.push_back(std::string(base) + "/" + name);
    }
    ::closedir(listing);
    for (const std::string& directory : abandoned) {
        empty_directory(directory);
        ::rmdir(directory.c_str());
    }
}

inline void remove_work_directory()
{
    if (work_path.empty() || keep_work_directory) return;
    empty_directory(work_path);
    ::rmdir(work_path.c_str());
}

inline void at_exit()
{
    write_outcomes();
    remove_work_directory();
}

// The tool writes korvane.$ into the current directory, so every run
// happens in a private one (with the subdirectory named, when not null).
// libFuzzer keeps its own directory for the corpus and crash files; the
// target only visits the private one. The tool's progress on standard
// output goes nowhere; libFuzzer reports on standard error.
inline void prepare_work_directory(const char* subdirectory)
{
    if (const char* path = std::getenv("KORVANE_FUZZ_OUTCOMES")) outcome_path = absolute(path);
    original_directory = ::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const char* base = ::access("/dev/shm", W_OK) == 0 ? "/dev/shm" : std::getenv("TMPDIR");
    if (base == nullptr) base = "/tmp";
    remove_abandoned_work_directories(base);
    std::string pattern = std::string(base) + "/" + WORK_PREFIX + std::to_string(::getpid()) + ".XXXXXX";
    if (original_directory < 0 || ::mkdtemp(pattern.data()) == nullptr) breach("cannot make a work directory");
    work_path = pattern;
    work_directory = ::open(work_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (work_directory < 0) breach("cannot open %s", work_path.c_str());
    if (subdirectory != nullptr && ::mkdir((work_path + "/" + subdirectory).c_str(), 0755) != 0)
        breach("cannot prepare %s", work_path.c_str());
    std::atexit(at_exit);

    std::fflush(stdout);
    int null = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (null < 0 || ::dup2(null, STDOUT_FILENO) < 0) breach("cannot silence standard output");
    ::close(null);
}

inline void enter_work_directory()
{
    if (::fchdir(work_directory) != 0) breach("cannot enter %s", work_path.c_str());
}

inline void leave_work_directory()
{
    if (::fchdir(original_directory) != 0) breach("cannot leave %s", work_path.c_str());
}

// Crash, leak and timeout files are written while a run is inside the work
// directory, so libFuzzer is given absolute artifact paths.
inline void make_artifact_paths_absolute(int* argc, char*** argv)
{
    static std::vector<std::string> arguments;
    static std::vector<char*> pointers;
    const std::string here = absolute(".") + "/";

    bool has_prefix = false;
    for (int i = 0; i < *argc; ++i) {
        std::string argument = (*argv)[i];
        for (const char* flag : {"-artifact_prefix=", "-exact_artifact_path="}) {
            const std::size_t length = std::strlen(flag);
            if (argument.compare(0, length, flag) != 0) continue;
            has_prefix = true;
            if (argument.size() > length && argument[length] != '/') argument.insert(length, here);
        }
        arguments.push_back(argument);
    }
    if (!has_prefix) arguments.insert(arguments.begin() + 1, "-artifact_prefix=" + here);
    pointers.reserve(arguments.size() + 1);
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    *argc = static_cast<int>(arguments.size());
    *argv = pointers.data();
}

// ---- Whole files ---------------------------------------------------------------

inline void write_whole(const char* name, const std::uint8_t* data, std::size_t size)
{
    int fd = ::open(name, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) breach("cannot create %s in %s", name, work_path.c_str());
    for (std::size_t done = 0; done < size;) {
        ssize_t n = ::write(fd, data + done, size - done);
        if (n <= 0) breach("cannot write %s", name);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
}

inline byte_buffer read_whole(const char* name)
{
    byte_buffer bytes;
    int fd = ::open(name, O_RDONLY | O_CLOEXEC);
    if (fd < 0) breach("%s is missing after the run", name);
    struct stat st;
    if (::fstat(fd, &st) != 0) breach("cannot stat %s", name);
    bytes.resize(static_cast<std::size_t>(st.st_size));
    for (std::size_t done = 0; done < bytes.size();) {
        ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
        if (n <= 0) breach("cannot read %s", name);
        done += static_cast<std::size_t>(n);
    }
    ::close(fd);
    return bytes;
}

inline bool exists(const char* name)
{
    struct stat st;
    return ::lstat(name, &st) == 0;
}

// ---- Leaked descriptors --------------------------------------------------------

// Descriptors the tool opened and left open: a failure unwinds through the
// destructors that close them, and a leak here would be one the user meets.
struct descriptor_snapshot {
    int lowest_free = 0;
    std::vector<bool> open;
};

constexpr int DESCRIPTOR_WINDOW = 64;

inline bool is_open(int fd)
{
    return ::fcntl(fd, F_GETFD) != -1;
}

inline descriptor_snapshot snapshot_descriptors()
{
    descriptor_snapshot s;
    s.lowest_free = ::dup(0);
    ::close(s.lowest_free);
    for (int i = 0; i < DESCRIPTOR_WINDOW; ++i)
        s.open.push_back(is_open(s.lowest_free + i));
    return s;
}

inline int close_leaked_descriptors(const descriptor_snapshot& s)
{
    int leaked = 0;
    for (int i = 0; i < DESCRIPTOR_WINDOW; ++i)
        if (!s.open[static_cast<std::size_t>(i)] && is_open(s.lowest_free + i)) {
            ::close(s.lowest_free + i);
            ++leaked;
        }
    return leaked;
}

// ---- The image of an input ---------------------------------------------------

// A raw Mode 1 sector of zero user data addressed for lba.
inline const byte_buffer& zero_mode1_sector(std::uint32_t lba)
{
    static std::vector<byte_buffer> sectors;
    while (sectors.size() <= lba) {
        byte_buffer sector(RAW_SECTOR_SIZE, 0);
        encode_sector(sector.data(), static_cast<std::int32_t>(sectors.size()), sector_layout::raw_mode1_2352, false);
        sectors.push_back(std::move(sector));
    }
    return sectors[lba];
}

inline void append_zero_sectors(byte_buffer& image, bool raw, std::uint32_t count)
{
    const std::size_t sector_size = raw ? RAW_SECTOR_SIZE : USER_SIZE;
    for (std::uint32_t i = 0; i < count; ++i) {
        if (raw) {
            const byte_buffer& sector = zero_mode1_sector(static_cast<std::uint32_t>(image.size() / sector_size));
            image.insert(image.end(), sector.begin(), sector.end());
        } else {
            image.resize(image.size() + USER_SIZE, 0);
        }
    }
}

// The image an input describes (input_format.h): the leading zero sectors,
// the body (wrapped into raw Mode 1 sectors where the input asks), then the
// trailing zero sectors from the next whole sector on.
inline byte_buffer build_image(const fuzz_input& in, const std::uint8_t* body)
{
    const bool raw = (in.flags & INPUT_RAW) != 0;
    const std::size_t sector_size = raw ? RAW_SECTOR_SIZE : USER_SIZE;
    byte_buffer image;
    append_zero_sectors(image, raw, in.lead);
    if (raw && (in.flags & INPUT_ENCODE)) {
        for (std::size_t at = 0; at < in.body_size; at += USER_SIZE) {
            byte_buffer sector(RAW_SECTOR_SIZE, 0);
            std::memcpy(sector.data() + SECTOR_USER_DATA, body + at,
                        std::min<std::size_t>(USER_SIZE, in.body_size - at));
            encode_sector(sector.data(), static_cast<std::int32_t>(image.size() / sector_size),
                          sector_layout::raw_mode1_2352, false);
            image.insert(image.end(), sector.begin(), sector.end());
        }
    } else {
        image.insert(image.end(), body, body + in.body_size);
    }
    if (in.tail > 0) {
        image.resize((image.size() + sector_size - 1) / sector_size * sector_size, 0);
        append_zero_sectors(image, raw, in.tail);
    }
    return image;
}

}  // namespace harness
