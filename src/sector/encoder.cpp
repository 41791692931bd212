// Rebuilds a raw Mode 1 sector for the address it is about to be written at.
#include <cstring>

#include "sector/codec_internal.h"
#include "sector/sector.h"

// Header bytes (offsets from the header's first byte, sector offset 12).
constexpr std::size_t HEADER_MINUTE = 0;
constexpr std::size_t HEADER_SECOND = 1;
constexpr std::size_t HEADER_FRAME = 2;
constexpr std::size_t HEADER_MODE = 3;

constexpr std::size_t SYNC_SIZE = SECTOR_HEADER - SECTOR_SYNC;
constexpr std::size_t INTERMEDIATE_SIZE = SECTOR_P_PARITY - SECTOR_INTERMEDIATE;
constexpr std::uint8_t SYNC_PATTERN[SYNC_SIZE] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                  0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// LBA 0 lies two seconds into the disc.
constexpr std::uint32_t PREGAP_SECTORS = 150;
constexpr std::uint32_t SECTORS_PER_SECOND = 75;
constexpr std::uint32_t SECONDS_PER_MINUTE = 60;
constexpr std::uint32_t SECTORS_PER_MINUTE = SECTORS_PER_SECOND * SECONDS_PER_MINUTE;

std::uint8_t to_bcd(std::uint32_t value)
{
    // Past 99 the tens no longer fit a nibble; the byte keeps the low 8 bits.
    return static_cast<std::uint8_t>(value / 10 * 16 + value % 10);
}

void write_sync(std::uint8_t* sector)
{
    std::memcpy(sector + SECTOR_SYNC, SYNC_PATTERN, SYNC_SIZE);
}

void write_header(std::uint8_t* header, std::int32_t lba, std::uint8_t mode)
{
    // Unsigned, so that no lba can overflow the sum.
    const std::uint32_t s = static_cast<std::uint32_t>(lba) + PREGAP_SECTORS;
    header[HEADER_MINUTE] = to_bcd(s / SECTORS_PER_MINUTE);
    header[HEADER_SECOND] = to_bcd(s / SECTORS_PER_SECOND % SECONDS_PER_MINUTE);
    header[HEADER_FRAME] = to_bcd(s % SECTORS_PER_SECOND);
    header[HEADER_MODE] = mode;
}

bool is_mode1_sector(const std::uint8_t* sector)
{
    if (std::memcmp(sector + SECTOR_SYNC, SYNC_PATTERN, SYNC_SIZE) != 0) return false;
    if (sector[SECTOR_MODE] != MODE1) return false;
    for (std::size_t n = 0; n < INTERMEDIATE_SIZE; ++n)
        if (sector[SECTOR_INTERMEDIATE + n] != 0) return false;
    return true;
}

void encode_sector(std::uint8_t* sector, std::int32_t lba, sector_layout layout, bool check_first)
{
    encode_sector_on(fastest_codec_variant(), sector, lba, layout, check_first);
}

void encode_sector_on(codec_variant variant, std::uint8_t* sector, std::int32_t lba, sector_layout layout,
                      bool check_first)
{
    // Only a raw image has anything to rebuild; a 2048-byte sector must not
    // even be read past its end.
    if (layout != sector_layout::raw_mode1_2352) return;
    if (check_first && !is_mode1_sector(sector)) return;
    // The EDC covers sync and header and P the intermediate field, so these
    // come first; the EDC, P and Q follow in that order.
    write_sync(sector);
    write_header(sector + SECTOR_HEADER, lba, MODE1);
    std::memset(sector + SECTOR_INTERMEDIATE, 0, INTERMEDIATE_SIZE);
    encode_checks_on(variant, sector);
}
