#pragma once
// The file layer: every call into the operating system lives behind these
// functions (file_posix.cpp, file_win32.cpp), so nothing above them knows
// which system it runs on. Each file of a run is opened once, held by one
// handle for as long as the run needs it and read and written at explicit
// offsets; nothing is reopened by name. Operations that can fail throw the
// failure of what went wrong with the file (fail()); what that means for
// the run is for the caller to say.
#include <cstdint>
#include <optional>
#include <span>
#include <string>

#include "base/base.h"

// How a file is opened is said by the caller.
enum class open_as {
    read,               // an existing file, read only
    update_if_allowed,  // an existing file, for reading and, where the file allows it, writing
    create_exclusive,   // a new file for reading and writing; never through a link
};

// What sort of file a handle holds, as far as the run cares.
enum class file_type {
    regular,       // a file whose length can be trusted
    block_device,  // written in place, never replaced
    untrusted,     // a character device, FIFO or socket, or a file on a pseudo file system
};

// (Not "file_handle": glibc has a struct of that name in <fcntl.h>.)
struct held_file {
    std::intptr_t native = -1;  // descriptor, or HANDLE on Windows
    std::string path;           // as given, for messages and for the install
    bool writable = false;
    file_type type = file_type::regular;

    held_file() = default;
    held_file(const held_file&) = delete;
    held_file& operator=(const held_file&) = delete;
    held_file(held_file&& other) noexcept;
    held_file& operator=(held_file&& other) noexcept;
    ~held_file();  // closes without a check; close_file() checks
    bool is_open() const { return native != -1; }
};

// Opens path; never waits for a FIFO's writer. A name that cannot be opened
// (a directory included) fails with "File open error", or "File create
// error" for create_exclusive.
held_file open_file(const std::string& path, open_as how);
// An existing file for reading and, where the file allows it, writing, as
// a run holds its image. None when another program holds the file so that
// it cannot be opened at all (Windows' sharing rules, which a second run
// meets too); fails as open_file does otherwise.
std::optional<held_file> open_for_update(const std::string& path);
// A file held in memory, empty, readable and writable, that no name leads
// to and that goes with its handle: a sector source for the structures'
// own tests, with no folder of theirs. Where the system has no memory file,
// an unnamed file the system removes. "File create error" when none can
// be had.
held_file memory_file();
// Closes and reports a failed close as "File close error".
void close_file(held_file& file);

// The length in bytes of the open file (block devices included).
std::uint64_t length_of(const held_file& file);
// Exactly into.size() bytes from offset: "File read error" otherwise.
void read_at(const held_file& file, std::uint64_t offset, std::span<std::uint8_t> into);
// count runs of run_size bytes from offset, the k-th stored at
// first + k * stride: user data straight into the slots of stored sectors.
void read_runs_at(const held_file& file, std::uint64_t offset, std::uint64_t count, std::uint64_t run_size,
                  std::uint8_t* first, std::uint64_t stride);
// All of from at offset: "File write error" otherwise (a full disk, a file
// size limit).
void write_at(const held_file& file, std::uint64_t offset, std::span<const std::uint8_t> from);
// length bytes from source at offset to target at target_offset, inside the
// kernel where it can be, else through buffer (which must not be empty).
void copy_range(const held_file& source, std::uint64_t offset, std::uint64_t length, const held_file& target,
                std::uint64_t target_offset, std::span<std::uint8_t> buffer);
// The same through buffer alone, on any platform; copy_range's fallback.
void copy_through_buffer(const held_file& source, std::uint64_t offset, std::uint64_t length, const held_file& target,
                         std::uint64_t target_offset, std::span<std::uint8_t> buffer);
// Lets bytes just written start for the disk, so a later flush waits less.
void start_writeback(const held_file& file, std::uint64_t offset, std::uint64_t length);
// The file's data on stable storage: "File write error" otherwise.
void flush_file(const held_file& file);

// Advisory lock for the run that changes the file; readers are not blocked.
// False when another process holds it.
bool try_lock(const held_file& file);
// Whether path (following links when follow_links) names the file held.
bool name_refers_to(const std::string& path, const held_file& file, bool follow_links);

// The temporary image, created exclusively at path after a stale file or
// link of that name that no run holds is removed, and locked. None when
// another run holds it; "File create error" when it cannot be made.
std::optional<held_file> create_temporary(const std::string& path);

// Whether a rebuild could put its new image under the image's name: false
// when the image may not be replaced (immutable or append-only) or its
// folder may not be changed by this user. Asked before korvane.$ exists.
bool image_replaceable(const held_file& image);

// What a change to a file's content shows in.
struct file_stamp {
    std::uint64_t length = 0;
    std::int64_t modified = 0;  // modification time, in the system's finest unit
    bool operator==(const file_stamp&) const = default;
};
file_stamp stamp_of(const held_file& file);
// Whether the two handles hold one file.
bool same_file(const held_file& a, const held_file& b);

// The install comes in two steps, so that the run can say what it found
// before the image is replaced.
struct install_state {
    held_file copy;                // across file systems: the new image beside the old one
    std::string copy_name;         // its name there, once it has one
    bool attributes_lost = false;  // owner, group, ACL or extended attributes not kept
    bool other_names = false;      // the old image has other hard links, which keep it

    install_state() = default;
    install_state(const install_state&) = delete;
    install_state& operator=(const install_state&) = delete;
    // A copy beside the image that was not installed goes with the state.
    ~install_state();
};

// Readies the file that will take the image's name: korvane.$, or across
// file systems a copy beside the image (unnamed while it is written, where
// the system allows), with the old image's owner, group, permission bits,
// ACL and extended attributes. Fails before the image is touched.
void prepare_install(install_state& state, held_file& temporary, const held_file& image);

// Fills and flushes the prepared file and puts it in the image's place in
// one step, never leaving the image's name without a whole image, and makes
// the rename durable. Before the rename, the image untouched: a name that no
// longer holds the file this run held is told, a rename that fails is
// "Rename file error". After it: "New image in place, but not yet safe on
// disk", or across file systems "Remove file error" when korvane.$ stays.
// Both handles are given up once installed.
enum class install_result { installed, image_name_changed, temporary_name_changed };
install_result install_over(install_state& state, held_file& temporary, held_file& image);

// A small file (a cue sheet, a map) written whole in path's place: a new
// file under a hidden unique name in the same folder, flushed, with the
// permission bits of the file it replaces when keep_mode and one exists
// (on Windows its attributes), renamed over path and the rename made
// durable. False on any failure: before the rename the new file is removed
// and path still names what it named; a folder that cannot be flushed
// after the rename leaves the whole new file under path, false all the same.
bool replace_whole_file(const std::string& path, std::span<const std::uint8_t> bytes, bool keep_mode);

// Process settings for a run, before any file is opened: closed standard
// descriptors are opened on the null device, so no file of the run takes
// their numbers; output that cannot be written (a closed pipe) fails a
// write instead of ending the process; a file size limit fails a write too.
// A signal that ends the run prints interrupted_line on standard output,
// or on standard error when so asked.
void prepare_process(const char* interrupted_line = "Interrupted\n", bool on_standard_error = false);
// Whether standard output was closed when the process started: data
// written there would be lost.
bool standard_output_was_closed();

// CPUs this process may run on (at least 1).
unsigned usable_cpu_count();

#ifdef _WIN32
// An argument of wmain (UTF-16) as the UTF-8 the rest of the tool uses.
std::string utf8_from_wide(const wchar_t* text);
#endif
