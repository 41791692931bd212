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
constexpr std::size_t SECTOR_RAW_SIZE = 2352;

extern std::uint32_t edc_table[256];
extern std::uint8_t gf_mul2_table[256];
extern std::uint8_t gf_div3_table[256];
extern bool codec_tables_ready;

void init_codec_tables();
void edc_compute(const std::uint8_t* data, std::size_t length, std::uint8_t* out);
// covered starts at the sector header (offset 12).
void ecc_compute_p(const std::uint8_t* covered, std::uint8_t* parity);
void ecc_compute_q(const std::uint8_t* covered, std::uint8_t* parity);

std::uint8_t to_bcd(std::uint32_t value);
void write_sync(std::uint8_t* sector);
void write_header(std::uint8_t* header, std::int32_t lba, std::uint8_t mode);
bool is_mode1_sector(const std::uint8_t* sector);

// Rebuilds sync, header, EDC, intermediate field and parity of a raw sector
// for lba. For any kind but KIND_MODE1 (so for KIND_MODE0) nothing is read
// or written. check_first: only sectors that already look like Mode 1 data
// sectors are rebuilt. The first call builds the tables, whatever the kind.
void encode_sector(std::uint8_t* sector, std::int32_t lba, std::int32_t kind, bool check_first);

// Ways of computing the same bytes. reference is the table routines above;
// portable runs on any CPU; accelerated needs x86-64 with AVX2 and
// PCLMULQDQ. encode_sector takes the fastest one this CPU has; tests and
// benchmarks name one explicitly.
enum class codec_path { reference, portable, accelerated };

bool codec_path_available(codec_path path);
const char* codec_path_name(codec_path path);
codec_path fastest_codec_path();

// The computations and the encoder on a given path; a path that is not
// available runs as portable. The reference path reads the tables, so
// init_codec_tables must have run (encode_sector_on sees to that).
void edc_compute_on(codec_path path, const std::uint8_t* data, std::size_t length, std::uint8_t* out);
void ecc_compute_p_on(codec_path path, const std::uint8_t* covered, std::uint8_t* parity);
void ecc_compute_q_on(codec_path path, const std::uint8_t* covered, std::uint8_t* parity);
void encode_sector_on(codec_path path, std::uint8_t* sector, std::int32_t lba, std::int32_t kind,
                      bool check_first);
