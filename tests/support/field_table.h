#pragma once
// Checks a view against a table of where its fields lie, written by hand
// from the layout rather than from the view's own constants: each field read
// from a buffer of distinct bytes, then written and found at its place with
// every other byte kept.
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

struct field_case {
    const char* name;
    std::size_t at;
    int width;  // bytes
    bool big_endian = false;
    bool both_endian = false;  // a big-endian twin follows the little-endian half
    std::function<std::uint64_t(std::uint8_t*)> get;
    std::function<void(std::uint8_t*, std::uint64_t)> set;  // empty: read only
};

inline std::uint64_t stored_at(const std::uint8_t* bytes, std::size_t at, int width, bool big_endian)
{
    std::uint64_t value = 0;
    for (int i = 0; i < width; ++i) {
        const int shift = 8 * (big_endian ? width - 1 - i : i);
        value |= std::uint64_t{bytes[at + static_cast<std::size_t>(i)]} << shift;
    }
    return value;
}

// size bytes: byte k holds k * 7 + 3, so that no two neighbours agree.
inline std::vector<std::uint8_t> distinct_bytes(std::size_t size)
{
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t k = 0; k < size; ++k)
        bytes[k] = static_cast<std::uint8_t>(k * 7 + 3);
    return bytes;
}

inline void check_fields(std::size_t size, const std::vector<field_case>& fields)
{
    for (const field_case& f : fields) {
        SCOPED_TRACE(f.name);
        std::vector<std::uint8_t> bytes = distinct_bytes(size);
        EXPECT_EQ(f.get(bytes.data()), stored_at(bytes.data(), f.at, f.width, f.big_endian));
        if (!f.set) continue;
        const std::vector<std::uint8_t> before = bytes;
        // A value whose every byte differs from the buffer's.
        const std::uint64_t value = 0xF1E2D3C4B5A69788ull >> (64 - 8 * f.width);
        f.set(bytes.data(), value);
        EXPECT_EQ(stored_at(bytes.data(), f.at, f.width, f.big_endian), value);
        EXPECT_EQ(f.get(bytes.data()), value);
        const std::size_t end = f.at + static_cast<std::size_t>(f.width) * (f.both_endian ? 2 : 1);
        if (f.both_endian) {
            EXPECT_EQ(stored_at(bytes.data(), f.at + static_cast<std::size_t>(f.width), f.width, true), value);
        }
        for (std::size_t k = 0; k < size; ++k) {
            if (k < f.at || k >= end) {
                EXPECT_EQ(bytes[k], before[k]) << "byte " << k;
            }
        }
    }
}
