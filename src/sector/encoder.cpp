// Rebuilds a raw sector (Mode 1, or Mode 2 in its form) for the address it
// is about to be written at.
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

// The Mode 1 sector for lba, whatever its bytes outside the user data.
static void encode_mode1_on(codec_variant variant, std::uint8_t* sector, std::int32_t lba)
{
    // The EDC covers sync and header and P the intermediate field, so these
    // come first; the EDC, P and Q follow in that order.
    write_sync(sector);
    write_header(sector + SECTOR_HEADER, lba, MODE1);
    std::memset(sector + SECTOR_INTERMEDIATE, 0, INTERMEDIATE_SIZE);
    encode_checks_on(variant, sector);
}

bool is_mode2_sector(const std::uint8_t* sector)
{
    return std::memcmp(sector + SECTOR_SYNC, SYNC_PATTERN, SYNC_SIZE) == 0 && sector[SECTOR_MODE] == MODE2;
}

bool is_form2(const std::uint8_t* subheader)
{
    return subheader_view{const_cast<std::uint8_t*>(subheader)}.is_form2();
}

void encode_form1_checks_on(codec_variant variant, std::uint8_t* sector)
{
    // Form 1 parity leaves the header out, so that a sector can move without
    // new parity: it is computed over zeros in its place.
    std::uint8_t header[SECTOR_USER_DATA - SECTOR_HEADER];
    std::memcpy(header, sector + SECTOR_HEADER, sizeof header);
    std::memset(sector + SECTOR_HEADER, 0, sizeof header);
    edc_compute_on(variant, sector + MODE2_SUBHEADER, FORM1_EDC - MODE2_SUBHEADER, sector + FORM1_EDC);
    ecc_compute_p_on(variant, sector + SECTOR_HEADER, sector + SECTOR_P_PARITY);
    ecc_compute_q_on(variant, sector + SECTOR_HEADER, sector + SECTOR_Q_PARITY);
    std::memcpy(sector + SECTOR_HEADER, header, sizeof header);
}

void encode_form2_checks_on(codec_variant variant, std::uint8_t* sector)
{
    edc_compute_on(variant, sector + MODE2_SUBHEADER, FORM2_EDC - MODE2_SUBHEADER, sector + FORM2_EDC);
}

namespace {

enum class mode2_checks { own_form, form1 };

// The checks of a raw Mode 2 sector, in its own form or as Form 1. A Form 2
// sector without EDC (0) keeps none.
void encode_mode2_checks_on(codec_variant variant, std::uint8_t* sector, mode2_checks how)
{
    if (how == mode2_checks::form1 || !is_form2(sector + MODE2_SUBHEADER)) {
        encode_form1_checks_on(variant, sector);
        return;
    }
    static constexpr std::uint8_t NO_EDC[4] = {};
    if (std::memcmp(sector + FORM2_EDC, NO_EDC, sizeof NO_EDC) == 0) return;
    encode_form2_checks_on(variant, sector);
}

// A 2336-byte sector is encoded as the raw sector it is the end of; none of
// its checks covers sync or header.
void encode_2336_on(codec_variant variant, std::uint8_t* sector, mode2_checks how)
{
    std::uint8_t raw[RAW_SECTOR_SIZE] = {};
    std::memcpy(raw + MODE2_2336_START, sector, MODE2_2336_SIZE);
    encode_mode2_checks_on(variant, raw, how);
    std::memcpy(sector, raw + MODE2_2336_START, MODE2_2336_SIZE);
}

}  // namespace

void encode_sector_on(codec_variant variant, std::uint8_t* sector, std::int32_t lba, sector_layout layout,
                      bool check_first)
{
    // Only a raw image has anything to rebuild; a 2048-byte sector must not
    // even be read past its end.
    switch (layout) {
    case sector_layout::user_data_2048:
        return;
    case sector_layout::raw_mode1_2352:
        if (check_first && !is_mode1_sector(sector)) return;
        encode_mode1_on(variant, sector, lba);
        return;
    case sector_layout::raw_mode2_2352:
        if (!check_first) {
            write_sync(sector);
            write_header(sector + SECTOR_HEADER, lba, MODE2);
            encode_mode2_checks_on(variant, sector, mode2_checks::own_form);
        } else if (is_mode1_sector(sector)) {
            encode_mode1_on(variant, sector, lba);
        } else if (is_mode2_sector(sector)) {
            write_header(sector + SECTOR_HEADER, lba, MODE2);
        }
        return;
    case sector_layout::mode2_2336:
        if (!check_first) encode_2336_on(variant, sector, mode2_checks::own_form);
        return;
    }
}

void encode_patched_sector(std::uint8_t* sector, std::int32_t lba, sector_layout layout)
{
    encode_patched_sector_on(fastest_codec_variant(), sector, lba, layout);
}

void encode_patched_sector_on(codec_variant variant, std::uint8_t* sector, std::int32_t lba, sector_layout layout)
{
    switch (layout) {
    case sector_layout::raw_mode2_2352:
        if (is_mode1_sector(sector)) {
            encode_mode1_on(variant, sector, lba);
        } else if (is_mode2_sector(sector)) {
            write_header(sector + SECTOR_HEADER, lba, MODE2);
            encode_mode2_checks_on(variant, sector, mode2_checks::form1);
        }
        return;
    case sector_layout::mode2_2336:
        encode_2336_on(variant, sector, mode2_checks::form1);
        return;
    case sector_layout::user_data_2048:
    case sector_layout::raw_mode1_2352:
        encode_sector_on(variant, sector, lba, layout, true);
        return;
    }
}
