#pragma once
// The fuzz target's input: a small header, then the image body.
//
// Layout (integers little-endian):
//   [0]     flags, INPUT_* below
//   [1]     number of zero sectors before the body
//   [2]     number of zero sectors after the body
//   [3..5]  length of the new data file, 24 bits, reduced modulo MAX_NEW_SIZE + 1
//   [6]     n, length of the path argument
//   [7..]   n bytes of path argument, cut at the first NUL as argv would be
//   rest    the body: the image's sectors after the leading zero ones
//
// The zero sectors keep seeds small: the system area and zero-filled file data
// cost one byte each instead of tens of kilobytes. In a raw image they are
// Mode 1 sectors of zero user data addressed for their LBA. Trailing sectors
// start at the next whole sector after the body.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>

constexpr std::uint8_t INPUT_RAW = 0x01;                 // 2352-byte sectors
constexpr std::uint8_t INPUT_ENCODE = 0x02;              // raw: body is user data, wrapped per sector
constexpr std::uint8_t INPUT_NEW_IS_IMAGE = 0x04;        // new data path names the image
constexpr std::uint8_t INPUT_NEW_IS_DIRECTORY = 0x08;    // new data path names a directory
constexpr std::uint8_t INPUT_STALE_TEMPORARY = 0x10;     // a regular korvane.$ is already there
constexpr std::uint8_t INPUT_TEMPORARY_IS_IMAGE = 0x20;  // korvane.$ is a link to the image

constexpr std::size_t HEADER_SIZE = 7;
constexpr std::size_t HEADER_NEW_SIZE = 3;
constexpr std::size_t HEADER_PATH_LENGTH = 6;
constexpr std::uint32_t MAX_NEW_SIZE = 1u << 16;  // 32 sectors: room to grow, cheap to write

struct fuzz_input {
    std::uint8_t flags = 0;
    std::uint32_t lead = 0;
    std::uint32_t tail = 0;
    std::uint32_t new_size = 0;
    std::string path;
    std::size_t body_offset = 0;
    std::size_t body_size = 0;
};

inline bool decode_input(const std::uint8_t* data, std::size_t size, fuzz_input& in)
{
    if (size < HEADER_SIZE) return false;
    in.flags = data[0];
    in.lead = data[1];
    in.tail = data[2];
    const std::uint32_t length =
        data[3] | static_cast<std::uint32_t>(data[4]) << 8 | static_cast<std::uint32_t>(data[5]) << 16;
    in.new_size = length % (MAX_NEW_SIZE + 1);
    const std::size_t path_length = data[HEADER_PATH_LENGTH];
    if (size - HEADER_SIZE < path_length) return false;
    const char* path = reinterpret_cast<const char*>(data + HEADER_SIZE);
    in.path.assign(path, strnlen(path, path_length));
    in.body_offset = HEADER_SIZE + path_length;
    in.body_size = size - in.body_offset;
    return true;
}

// How the body's bytes lie: raw bodies given byte for byte carry 2352-byte
// sectors with the user data 16 bytes in; the others are user data only.
inline std::size_t body_sector_size(std::uint8_t flags)
{
    return (flags & INPUT_RAW) && !(flags & INPUT_ENCODE) ? 2352 : 2048;
}

inline std::size_t body_data_offset(std::uint8_t flags)
{
    return body_sector_size(flags) == 2352 ? 16 : 0;
}
