// MD5: RFC 1321's test suite, and the same digests whatever pieces the data
// is fed in.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "base/md5.h"

namespace {

md5_digest of_text(const std::string& text)
{
    return md5_of(reinterpret_cast<const std::uint8_t*>(text.data()), text.size());
}

}  // namespace

TEST(Md5, GivesTheDigestsOfTheRfcTestSuite)
{
    const std::pair<std::string, std::string> cases[] = {
        {"", "d41d8cd98f00b204e9800998ecf8427e"},
        {"a", "0cc175b9c0f1b6a831c399e269772661"},
        {"abc", "900150983cd24fb0d6963f7d28e17f72"},
        {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
        {"abcdefghijklmnopqrstuvwxyz", "c3fcd3d76192e4007dfb496cca67e13b"},
        {"ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789", "d174ab98d277d9f5a5611c2c9f419d9f"},
        {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
         "57edf4a22be3c955ac49da2e2107b67a"},
    };
    for (const auto& [text, digest] : cases)
        EXPECT_EQ(md5_hex(of_text(text)), digest) << '"' << text << '"';
}

TEST(Md5, GivesOneDigestWhateverPiecesTheDataComesIn)
{
    // Lengths around the 56-byte padding limit and the 64-byte block, and a
    // few sectors' worth.
    std::mt19937 gen(7);
    for (std::size_t length : {55u, 56u, 57u, 63u, 64u, 65u, 119u, 120u, 128u, 6144u + 13u}) {
        std::vector<std::uint8_t> data(length);
        for (auto& b : data)
            b = static_cast<std::uint8_t>(gen());
        const md5_digest whole = md5_of(data.data(), data.size());
        for (std::size_t piece : {1u, 3u, 63u, 64u, 100u}) {
            md5_state state;
            for (std::size_t at = 0; at < length; at += piece)
                md5_update(state, data.data() + at, std::min(piece, length - at));
            EXPECT_EQ(md5_final(state), whole) << length << " in pieces of " << piece;
        }
    }
}

TEST(Md5, LeavesTheStateToGoOnFeeding)
{
    md5_state state;
    md5_update(state, reinterpret_cast<const std::uint8_t*>("message "), 8);
    md5_final(state);
    md5_update(state, reinterpret_cast<const std::uint8_t*>("digest"), 6);
    EXPECT_EQ(md5_hex(md5_final(state)), "f96b697d7cb7938d525a2f31aaf161d0");
}
