// Turns a 2048-byte image into its raw 2352-byte Mode 1 form, every sector
// encoded for its own LBA. The benchmark images are too large for the test
// oracle in Python, so this uses the tool's own encoder; it only prepares
// input and checks nothing.
//
// usage: mode1_image IN.iso OUT.bin
#include <cstdio>
#include <cstring>
#include <vector>

#include "sector/sector.h"

namespace {

constexpr std::size_t USER_BYTES = 2048;
constexpr std::size_t CHUNK = 4096;  // sectors per read

}  // namespace

int main(int argc, char** argv)
{
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s IN.iso OUT.bin\n", argv[0]);
        return 2;
    }
    std::FILE* in = std::fopen(argv[1], "rb");
    if (in == nullptr) {
        std::perror(argv[1]);
        return 1;
    }
    std::FILE* out = std::fopen(argv[2], "wb");
    if (out == nullptr) {
        std::perror(argv[2]);
        return 1;
    }
    std::vector<std::uint8_t> user(CHUNK * USER_BYTES);
    std::vector<std::uint8_t> raw(CHUNK * RAW_SECTOR_SIZE);
    std::int32_t lba = 0;
    for (;;) {
        const std::size_t got = std::fread(user.data(), 1, user.size(), in);
        if (got == 0) break;
        // A trailing partial sector is zero padded, as the tests' converter does.
        const std::size_t sectors = (got + USER_BYTES - 1) / USER_BYTES;
        std::memset(user.data() + got, 0, sectors * USER_BYTES - got);
        for (std::size_t i = 0; i < sectors; ++i) {
            std::uint8_t* sector = raw.data() + i * RAW_SECTOR_SIZE;
            std::memcpy(sector + SECTOR_USER_DATA, user.data() + i * USER_BYTES, USER_BYTES);
            encode_sector(sector, lba++, sector_layout::raw_mode1_2352, false);
        }
        if (std::fwrite(raw.data(), RAW_SECTOR_SIZE, sectors, out) != sectors) {
            std::perror(argv[2]);
            return 1;
        }
    }
    if (std::ferror(in) || std::fclose(in) != 0) {
        std::perror(argv[1]);
        return 1;
    }
    if (std::fclose(out) != 0) {
        std::perror(argv[2]);
        return 1;
    }
    return 0;
}
