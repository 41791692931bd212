#pragma once
// Descriptor-level steps shared by the one-shot and the held-open file
// operations. Each step that can fail ends the process with its message.
#include <cstdint>

namespace file_io {

// Opens path (never through a link for the temporary image); a directory
// counts as a file that cannot be opened.
int open_path(const char* path, int flags, const char* message);
void close_fd(int fd);
void seek_to(int fd, std::uint64_t offset);
// Our equivalent of _filelength: the length of an open descriptor.
std::uint64_t descriptor_length(int fd);
void read_all(int fd, std::uint8_t* out, std::uint64_t length);
void write_all(int fd, const std::uint8_t* data, std::uint64_t length);
void read_all_at(int fd, std::uint8_t* out, std::uint64_t length, std::uint64_t offset);
void write_all_at(int fd, const std::uint8_t* data, std::uint64_t length, std::uint64_t offset);
// A hint that the temporary image's new bytes may start for the disk.
void start_writeback(const char* path, int fd, std::uint64_t offset, std::uint64_t length);
// "Read past the end" unless offset + length lies within size.
void check_range(std::uint64_t size, std::uint64_t offset, std::uint64_t length);

}  // namespace file_io
