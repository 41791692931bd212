#pragma once
// CD-ROM Mode 1 sector codec (ECMA-130): EDC, RSPC P/Q parity and the
// encoder that rebuilds a raw sector for the address it is written at.
//
//  offset  size  field
//       0    12  sync: 00 FF*10 00
//      12     4  header: minute, second, frame (BCD), mode
//      16  2048  user data
//    2064     4  EDC over 0..2063, least significant byte first
//    2068     8  intermediate field, zero
//    2076   172  P parity over 12..2075
//    2248   104  Q parity over 12..2247
#include <cstddef>
#include <cstdint>

constexpr std::size_t SECTOR_SYNC = 0;
constexpr std::size_t SECTOR_HEADER = 12;
constexpr std::size_t SECTOR_MODE = 15;
constexpr std::size_t SECTOR_USER_DATA = 16;
constexpr std::size_t SECTOR_EDC = 2064;
constexpr std::size_t SECTOR_INTERMEDIATE = 2068;
constexpr std::size_t SECTOR_P_PARITY = 2076;
constexpr std::size_t SECTOR_Q_PARITY = 2248;
constexpr std::size_t RAW_SECTOR_SIZE = 2352;

// The mode byte of a Mode 1 sector.
constexpr std::uint8_t MODE1 = 1;

// How an image stores its sectors: the 2048 user-data bytes alone, which
// leave the encoder nothing to do, or whole raw sectors.
enum class sector_layout { user_data, raw };

void edc_compute(const std::uint8_t* data, std::size_t length, std::uint8_t* out);
// covered starts at the sector header (offset 12).
void ecc_compute_p(const std::uint8_t* covered, std::uint8_t* parity);
void ecc_compute_q(const std::uint8_t* covered, std::uint8_t* parity);

std::uint8_t to_bcd(std::uint32_t value);
void write_sync(std::uint8_t* sector);
void write_header(std::uint8_t* header, std::int32_t lba, std::uint8_t mode);
bool is_mode1_sector(const std::uint8_t* sector);

// Rebuilds sync, header, EDC, intermediate field and parity of a raw sector
// for lba. In the user_data layout nothing is read or written.
// check_first: only sectors that already look like Mode 1 data sectors are
// rebuilt.
void encode_sector(std::uint8_t* sector, std::int32_t lba, sector_layout layout, bool check_first);

// Ways of computing the same bytes. reference is the table routines above;
// portable runs on any CPU; accelerated needs x86-64 with AVX2 and
// PCLMULQDQ. encode_sector takes the fastest one this CPU has; tests and
// benchmarks name one explicitly.
enum class codec_variant { reference, portable, accelerated };

bool codec_variant_available(codec_variant variant);
const char* codec_variant_name(codec_variant variant);
codec_variant fastest_codec_variant();

// The computations and the encoder in a given variant; one that is not
// available runs as portable.
void edc_compute_on(codec_variant variant, const std::uint8_t* data, std::size_t length, std::uint8_t* out);
void ecc_compute_p_on(codec_variant variant, const std::uint8_t* covered, std::uint8_t* parity);
void ecc_compute_q_on(codec_variant variant, const std::uint8_t* covered, std::uint8_t* parity);
void encode_sector_on(codec_variant variant, std::uint8_t* sector, std::int32_t lba, sector_layout layout,
                      bool check_first);
