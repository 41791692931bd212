#include <cstring>

#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

// System use entry header: signature, length, version.
constexpr std::size_t ENTRY_LENGTH = 2;
constexpr std::size_t ENTRY_HEADER = 4;
constexpr std::size_t SP_CHECK = 4;  // 0xBE 0xEF
constexpr std::size_t SP_SKIP = 6;
constexpr std::uint32_t SP_ENTRY_LENGTH = 7;
constexpr std::uint32_t CE_ENTRY_LENGTH = 28;
constexpr std::uint32_t LINK_ENTRY_LENGTH = 12;  // CL and PL

bool signature_is(const std::uint8_t* entry, const char* signature)
{
    return entry[0] == static_cast<std::uint8_t>(signature[0]) && entry[1] == static_cast<std::uint8_t>(signature[1]);
}

}  // namespace

bool read_sp_entry(const std::uint8_t* area, std::uint32_t length, std::uint32_t& skip)
{
    if (length < SP_ENTRY_LENGTH || !signature_is(area, "SP") || area[ENTRY_LENGTH] < SP_ENTRY_LENGTH ||
        area[SP_CHECK] != 0xBE || area[SP_CHECK + 1] != 0xEF)
        return false;
    skip = area[SP_SKIP];
    return true;
}

void visit_block_entries(std::uint8_t* area, std::uint32_t length,
                         const std::function<void(std::uint8_t* entry, bool continuation)>& visit)
{
    for (std::uint32_t at = 0; length - at >= ENTRY_HEADER;) {
        std::uint8_t* entry = area + at;
        const std::uint32_t entry_length = entry[ENTRY_LENGTH];
        // Past a malformed length no later entry can be told apart.
        if (entry_length < ENTRY_HEADER || entry_length > length - at) return;
        if (signature_is(entry, "ST")) return;
        if (signature_is(entry, "CE") && entry_length >= CE_ENTRY_LENGTH) visit(entry, true);
        if ((signature_is(entry, "CL") || signature_is(entry, "PL")) && entry_length >= LINK_ENTRY_LENGTH)
            visit(entry, false);
        at += entry_length;
    }
}
