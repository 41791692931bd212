// The names readers show beside the ISO 9660 identifiers: Rock Ridge NM
// entries in the primary tree, and the Joliet tree's UCS-2 identifiers.
#include <algorithm>
#include <cstring>
#include <string>

#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

// System use entry header: signature, length, version; NM's flags follow.
constexpr std::size_t ENTRY_LENGTH = 2;
constexpr std::uint32_t ENTRY_HEADER = 4;
constexpr std::size_t NM_FLAGS = 4;
constexpr std::uint32_t NM_NAME = 5;
constexpr std::uint8_t NM_CURRENT_OR_PARENT = 0x06;
constexpr std::uint32_t CE_ENTRY_LENGTH = 28;
constexpr std::uint32_t CL_ENTRY_LENGTH = 12;
constexpr int MAX_CONTINUATIONS = 64;  // a chain of areas longer than this is a loop

// Supplementary volume descriptor: the standard identifier and the escape
// sequences that make it Joliet's.
constexpr std::size_t DESCRIPTOR_TYPE_AT = 0;
constexpr std::size_t STANDARD_ID_AT = 1;
constexpr std::size_t ESCAPE_SEQUENCES = 88;

bool signature_is(const std::uint8_t* entry, char first, char second)
{
    return entry[0] == static_cast<std::uint8_t>(first) && entry[1] == static_cast<std::uint8_t>(second);
}

struct continuation {
    bool present = false;
    std::uint32_t block = 0, offset = 0, length = 0;
};

// The entries of one system use area into found; the CE entry that
// continues the area, if any.
continuation read_area(const std::uint8_t* area, std::uint32_t length, rock_ridge_record& found)
{
    continuation next;
    for (std::uint32_t at = 0; length - at >= ENTRY_HEADER;) {
        const std::uint8_t* entry = area + at;
        const std::uint32_t entry_length = entry[ENTRY_LENGTH];
        if (entry_length < ENTRY_HEADER || entry_length > length - at) break;
        if (signature_is(entry, 'S', 'T')) break;
        // The current or parent directory flags name no file.
        if (signature_is(entry, 'N', 'M') && entry_length >= NM_NAME && (entry[NM_FLAGS] & NM_CURRENT_OR_PARENT) == 0) {
            found.name.append(reinterpret_cast<const char*>(entry + NM_NAME), entry_length - NM_NAME);
            found.named = true;
        }
        if (signature_is(entry, 'C', 'L') && entry_length >= CL_ENTRY_LENGTH && !found.child_link) {
            found.child_link = true;
            found.child_block = get_le32(entry + ENTRY_BLOCK);
        }
        if (signature_is(entry, 'R', 'E')) found.relocated = true;
        if (signature_is(entry, 'C', 'E') && entry_length >= CE_ENTRY_LENGTH && !next.present)
            next = {true, get_le32(entry + ENTRY_BLOCK), get_le32(entry + CE_OFFSET), get_le32(entry + CE_LENGTH)};
        at += entry_length;
    }
    return next;
}

void append_utf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// UCS-2 units, big-endian (surrogate pairs taken as UTF-16), in UTF-8.
std::string utf8_of_ucs2(const std::uint8_t* bytes, std::size_t units)
{
    std::string out;
    for (std::size_t i = 0; i < units; ++i) {
        std::uint32_t c = static_cast<std::uint32_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            const std::uint32_t low = static_cast<std::uint32_t>(bytes[2 * i + 2] << 8 | bytes[2 * i + 3]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        append_utf8(out, c);
    }
    return out;
}

char folded(char c)
{
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

}  // namespace

std::string iso_lookup_name(const directory_record_view& record)
{
    const std::uint8_t* name = record.name();
    std::size_t length = strnlen(reinterpret_cast<const char*>(name), record.name_length());
    if (length >= 3 && name[length - 2] == ';') length -= 2;
    return std::string(reinterpret_cast<const char*>(name), length);
}

std::optional<std::uint32_t> rock_ridge_skip(const sector_file& image, tree_root root)
{
    if (root.size == 0 || root.lba >= image.sectors()) return std::nullopt;
    const byte_buffer sector = read_sectors(image, root.lba, 1);
    const directory_record_view record{const_cast<std::uint8_t*>(sector.data() + image.data_offset())};
    const std::uint32_t start = record.system_use_offset();
    const std::uint32_t length = record.length();
    std::uint32_t skip = 0;
    if (length < MIN_RECORD_LENGTH || start >= length || !read_sp_entry(record.bytes + start, length - start, skip))
        return std::nullopt;
    return skip;
}

rock_ridge_record read_rock_ridge(const sector_file& image, const directory_record_view& record, std::uint32_t room,
                                  std::uint32_t skip)
{
    rock_ridge_record found;
    const std::uint32_t length = std::min<std::uint32_t>(record.length(), room);
    const std::uint32_t start = record.system_use_offset() + skip;
    if (start >= length) return found;
    continuation next = read_area(record.bytes + start, length - start, found);
    for (int hops = 0; next.present && hops < MAX_CONTINUATIONS; ++hops) {
        if (next.offset >= USER_SIZE || next.length > USER_SIZE - next.offset || next.block >= image.sectors()) break;
        const byte_buffer sector = read_sectors(image, next.block, 1);
        next = read_area(sector.data() + image.data_offset() + next.offset, next.length, found);
    }
    return found;
}

std::string joliet_name(const directory_record_view& record)
{
    std::string out = utf8_of_ucs2(record.name(), record.name_length() / 2);
    const std::size_t semicolon = out.rfind(';');
    if (semicolon != std::string::npos && out.find_first_not_of("0123456789", semicolon + 1) == std::string::npos)
        out.resize(semicolon);
    return out;
}

bool joliet_names_match(std::string_view a, std::string_view b)
{
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) { return folded(x) == folded(y); });
}

std::optional<tree_root> joliet_root(const sector_file& image)
{
    // Read only as far as the image goes: a short image is refused elsewhere,
    // with the words its refusal has always had.
    for (std::uint64_t lba = PVD_LBA; lba <= LAST_TERMINATOR_LBA && lba < image.sectors(); ++lba) {
        const byte_buffer sector = read_sectors(image, lba, 1);
        const std::uint8_t* d = sector.data() + image.data_offset();
        if (std::memcmp(d + STANDARD_ID_AT, "CD001", 5) != 0 || d[DESCRIPTOR_TYPE_AT] == DESCRIPTOR_TERMINATOR) break;
        if (d[DESCRIPTOR_TYPE_AT] != DESCRIPTOR_SUPPLEMENTARY) continue;
        const std::uint8_t* escape = d + ESCAPE_SEQUENCES;
        if (escape[0] == '%' && escape[1] == '/' && (escape[2] == '@' || escape[2] == 'C' || escape[2] == 'E')) {
            const volume_descriptor_view view{const_cast<std::uint8_t*>(d)};
            return tree_root{view.root_record().extent(), view.root_record().data_size()};
        }
    }
    return std::nullopt;
}

std::string udf_identifier_name(std::string_view identifier)
{
    if (identifier.empty()) return {};
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(identifier.data()) + 1;
    const std::size_t length = identifier.size() - 1;
    if (identifier[0] == UDF_UNICODE_COMPRESSION) return utf8_of_ucs2(bytes, length / 2);
    std::string out;
    for (std::size_t i = 0; i < length; ++i)
        append_utf8(out, bytes[i]);
    return out;
}
