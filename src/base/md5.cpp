// MD5 as RFC 1321 gives it: 64 steps over each 64-byte block, their
// constants, rotations and message words in one table built at compile time.
#include "base/md5.h"

#include <cstring>

namespace {

// floor(abs(sin(i + 1)) * 2^32), as the RFC lists them.
constexpr std::uint32_t SINE[64] = {
    0xd76aa478, 0xe8c7b756, 0x242070db, 0xc1bdceee, 0xf57c0faf, 0x4787c62a, 0xa8304613, 0xfd469501,
    0x698098d8, 0x8b44f7af, 0xffff5bb1, 0x895cd7be, 0x6b901122, 0xfd987193, 0xa679438e, 0x49b40821,
    0xf61e2562, 0xc040b340, 0x265e5a51, 0xe9b6c7aa, 0xd62f105d, 0x02441453, 0xd8a1e681, 0xe7d3fbc8,
    0x21e1cde6, 0xc33707d6, 0xf4d50d87, 0x455a14ed, 0xa9e3e905, 0xfcefa3f8, 0x676f02d9, 0x8d2a4c8a,
    0xfffa3942, 0x8771f681, 0x6d9d6122, 0xfde5380c, 0xa4beea44, 0x4bdecfa9, 0xf6bb4b60, 0xbebfbc70,
    0x289b7ec6, 0xeaa127fa, 0xd4ef3085, 0x04881d05, 0xd9d4d039, 0xe6db99e5, 0x1fa27cf8, 0xc4ac5665,
    0xf4292244, 0x432aff97, 0xab9423a7, 0xfc93a039, 0x655b59c3, 0x8f0ccc92, 0xffeff47d, 0x85845dd1,
    0x6fa87e4f, 0xfe2ce6e0, 0xa3014314, 0x4e0811a1, 0xf7537e82, 0xbd3af235, 0x2ad7d2bb, 0xeb86d391,
};

// Each round's four rotations, and its message word for step i of 16:
// i, 5i + 1, 3i + 5 and 7i, modulo 16.
constexpr int ROTATIONS[4][4] = {{7, 12, 17, 22}, {5, 9, 14, 20}, {4, 11, 16, 23}, {6, 10, 15, 21}};
constexpr int WORD_STEP[4][2] = {{1, 0}, {5, 1}, {3, 5}, {7, 0}};

struct md5_step {
    std::uint32_t constant;
    int rotation;
    int word;
};
struct md5_table {
    md5_step steps[64];
};
constexpr md5_table make_md5_table()
{
    md5_table t{};
    for (int i = 0; i < 64; ++i) {
        const int round = i / 16;
        t.steps[i] = {SINE[i], ROTATIONS[round][i % 4], (WORD_STEP[round][0] * (i % 16) + WORD_STEP[round][1]) % 16};
    }
    return t;
}
constexpr md5_table MD5_TABLE = make_md5_table();

constexpr std::uint32_t rotate_left(std::uint32_t x, int n)
{
    return (x << n) | (x >> (32 - n));
}

std::uint32_t load_le32(const std::uint8_t* bytes)
{
    return static_cast<std::uint32_t>(bytes[0]) | static_cast<std::uint32_t>(bytes[1]) << 8 |
           static_cast<std::uint32_t>(bytes[2]) << 16 | static_cast<std::uint32_t>(bytes[3]) << 24;
}

void md5_block(std::uint32_t* words, const std::uint8_t* block)
{
    std::uint32_t x[16];
    for (int i = 0; i < 16; ++i)
        x[i] = load_le32(block + 4 * i);
    std::uint32_t a = words[0], b = words[1], c = words[2], d = words[3];
    for (int i = 0; i < 64; ++i) {
        std::uint32_t f = 0;
        switch (i / 16) {
        case 0:
            f = (b & c) | (~b & d);
            break;
        case 1:
            f = (b & d) | (c & ~d);
            break;
        case 2:
            f = b ^ c ^ d;
            break;
        default:
            f = c ^ (b | ~d);
            break;
        }
        const md5_step& step = MD5_TABLE.steps[i];
        const std::uint32_t next = b + rotate_left(a + f + step.constant + x[step.word], step.rotation);
        a = d;
        d = c;
        c = b;
        b = next;
    }
    words[0] += a;
    words[1] += b;
    words[2] += c;
    words[3] += d;
}

}  // namespace

void md5_update(md5_state& state, const std::uint8_t* data, std::size_t length)
{
    std::size_t held = static_cast<std::size_t>(state.length % 64);
    state.length += length;
    if (held > 0) {
        const std::size_t take = length < 64 - held ? length : 64 - held;
        std::memcpy(state.pending + held, data, take);
        data += take;
        length -= take;
        held += take;
        if (held < 64) return;
        md5_block(state.words, state.pending);
    }
    for (; length >= 64; data += 64, length -= 64)
        md5_block(state.words, data);
    if (length > 0) std::memcpy(state.pending, data, length);
}

md5_digest md5_final(const md5_state& state)
{
    // A 1 bit, zeros up to 56 bytes modulo 64, then the length in bits.
    md5_state end = state;
    std::uint8_t padding[72] = {0x80};
    const std::size_t held = static_cast<std::size_t>(state.length % 64);
    const std::size_t pad = held < 56 ? 56 - held : 120 - held;
    const std::uint64_t bits = state.length * 8;
    for (int i = 0; i < 8; ++i)
        padding[pad + static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(bits >> (8 * i));
    md5_update(end, padding, pad + 8);
    md5_digest digest{};
    for (std::size_t i = 0; i < 16; ++i)
        digest[i] = static_cast<std::uint8_t>(end.words[i / 4] >> (8 * (i % 4)));
    return digest;
}

md5_digest md5_of(const std::uint8_t* data, std::size_t length)
{
    md5_state state;
    md5_update(state, data, length);
    return md5_final(state);
}

std::string md5_hex(const md5_digest& digest)
{
    static const char DIGITS[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : digest) {
        text += DIGITS[byte >> 4];
        text += DIGITS[byte & 15];
    }
    return text;
}
