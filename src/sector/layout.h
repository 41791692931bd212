#pragma once
// How images store their sectors: the layouts and where their fields sit.
#include <cstddef>
#include <cstdint>

// ---- Stored sectors ------------------------------------------------------
// A raw CD-ROM Mode 1 sector (ECMA-130), 2352 bytes:
//
//  offset  size  field
//       0    12  sync: 00 FF*10 00
//      12     4  header: minute, second, frame (BCD), mode
//      16  2048  user data
//    2064     4  EDC over 0..2063, least significant byte first
//    2068     8  intermediate field, zero
//    2076   172  P parity over 12..2075
//    2248   104  Q parity over 12..2247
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

// A raw CD-ROM XA Mode 2 sector (ECMA-130 Mode 2 with the XA subheader),
// 2352 bytes; sync and header as above, mode byte 2:
//
//  offset  size  field
//      16     8  subheader: file, channel, submode, coding information,
//                then the same four bytes again
//  Form 1 (submode bit 5 clear):
//      24  2048  user data
//    2072     4  EDC over 16..2071
//    2076   172  P parity over 12..2075, the header taken as zero
//    2248   104  Q parity over 12..2247, the header taken as zero
//  Form 2 (submode bit 5 set):
//      24  2324  user data
//    2348     4  EDC over 16..2347, or 0 for none
//
// A 2336-byte Mode 2 sector is the same sector without sync and header: its
// byte n is byte n + 16 of the raw sector.
constexpr std::uint8_t MODE2 = 2;
constexpr std::size_t MODE2_SUBHEADER = 16;
constexpr std::size_t MODE2_SUBHEADER_SIZE = 8;
constexpr std::size_t MODE2_USER_DATA = 24;
constexpr std::size_t FORM1_EDC = 2072;
constexpr std::size_t FORM2_EDC = 2348;
constexpr std::size_t MODE2_2336_SIZE = 2336;
constexpr std::size_t MODE2_2336_START = 16;  // raw offset of a 2336-byte sector's first byte
// Submode bits.
constexpr std::uint8_t SUBMODE_END_OF_RECORD = 0x01;
constexpr std::uint8_t SUBMODE_DATA = 0x08;
constexpr std::uint8_t SUBMODE_FORM2 = 0x20;
constexpr std::uint8_t SUBMODE_END_OF_FILE = 0x80;

// The subheader's bytes, each copy: file number, channel, submode, coding
// information.
struct subheader_view {
    static constexpr std::size_t FILE_NUMBER = 0;
    static constexpr std::size_t CHANNEL = 1;
    static constexpr std::size_t SUBMODE = 2;
    static constexpr std::size_t CODING = 3;
    static constexpr std::size_t COPY = 4;  // the second copy's first byte

    std::uint8_t* bytes;
    constexpr subheader_view(std::uint8_t* at) : bytes(at) {}

    std::uint8_t submode() const { return bytes[SUBMODE]; }
    bool is_form2() const { return (bytes[SUBMODE] & SUBMODE_FORM2) != 0; }
    bool copies_agree() const
    {
        for (std::size_t k = 0; k < COPY; ++k)
            if (bytes[k] != bytes[COPY + k]) return false;
        return true;
    }
    // Clears submode bits in both copies.
    void clear_submode(std::uint8_t bits) const
    {
        bytes[SUBMODE] &= static_cast<std::uint8_t>(~bits);
        bytes[COPY + SUBMODE] &= static_cast<std::uint8_t>(~bits);
    }
};

// User-data bytes per sector, in every layout.
constexpr std::uint32_t USER_SIZE = 2048;

// How an image stores its sectors.
enum class sector_layout {
    user_data_2048,  // the 2048 user-data bytes alone: the encoder has nothing to do
    raw_mode1_2352,  // whole raw Mode 1 sectors
    raw_mode2_2352,  // whole raw Mode 2 sectors, the file system in Form 1
    mode2_2336,      // Mode 2 sectors without sync and header
};

constexpr std::uint64_t sector_size_of(sector_layout layout)
{
    switch (layout) {
    case sector_layout::raw_mode1_2352:
    case sector_layout::raw_mode2_2352:
        return RAW_SECTOR_SIZE;
    case sector_layout::mode2_2336:
        return MODE2_2336_SIZE;
    case sector_layout::user_data_2048:
        break;
    }
    return USER_SIZE;
}

// Where the user data starts inside a stored sector.
constexpr std::uint64_t data_offset_of(sector_layout layout)
{
    switch (layout) {
    case sector_layout::raw_mode1_2352:
        return SECTOR_USER_DATA;
    case sector_layout::raw_mode2_2352:
        return MODE2_USER_DATA;
    case sector_layout::mode2_2336:
        return MODE2_USER_DATA - MODE2_2336_START;
    case sector_layout::user_data_2048:
        break;
    }
    return 0;
}

constexpr bool is_mode2_layout(sector_layout layout)
{
    return layout == sector_layout::raw_mode2_2352 || layout == sector_layout::mode2_2336;
}

// Sectors of user data that bytes take, rounded up (64-bit: 4 GiB - 1 does
// not wrap).
constexpr std::uint64_t user_sectors(std::uint64_t bytes)
{
    return (bytes + USER_SIZE - 1) / USER_SIZE;
}
