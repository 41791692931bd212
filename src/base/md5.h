#pragma once
// MD5 (RFC 1321), for the checksum tags and checksum array some mastering
// tools write: a running digest fed in pieces, and one over a whole buffer.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

using md5_digest = std::array<std::uint8_t, 16>;

struct md5_state {
    std::uint32_t words[4] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476};
    std::uint64_t length = 0;  // bytes fed so far
    std::uint8_t pending[64] = {};
};

void md5_update(md5_state& state, const std::uint8_t* data, std::size_t length);
// The digest of what was fed; state itself is left as it was, so a copy is
// not needed to go on feeding it.
md5_digest md5_final(const md5_state& state);
md5_digest md5_of(const std::uint8_t* data, std::size_t length);
// The digest as 32 lower-case hex digits, as checksum tags write it.
std::string md5_hex(const md5_digest& digest);
