// The names readers show beside the ISO 9660 identifiers: Rock Ridge NM
// entries in the primary tree, and the Joliet tree's UCS-2 identifiers.
#include <algorithm>
#include <cstring>
#include <string>

#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

constexpr std::uint8_t NM_CURRENT_OR_PARENT = 0x06;

// What one entry says of the record's name and place, into found.
void read_entry(const system_use_entry_view& entry, rock_ridge_record& found)
{
    using view = system_use_entry_view;
    // The current or parent directory flags name no file.
    if (entry.is("NM") && entry.length() >= view::NAME && (entry.flags() & NM_CURRENT_OR_PARENT) == 0) {
        found.name.append(reinterpret_cast<const char*>(entry.bytes + view::NAME), entry.length() - view::NAME);
        found.named = true;
    }
    if (entry.is("CL") && entry.length() >= view::LINK_SIZE && !found.child_link) {
        found.child_link = true;
        found.child_block = entry.block();
    }
    if (entry.is("RE")) found.relocated = true;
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
        std::uint32_t c = get_be16(bytes + 2 * i);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            const std::uint32_t low = get_be16(bytes + 2 * i + 2);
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

std::optional<std::uint32_t> announced_skip(const directory_record_view& first)
{
    const std::uint32_t start = first.system_use_offset();
    const std::uint32_t length = first.length();
    std::uint32_t skip = 0;
    if (length < MIN_RECORD_LENGTH || start >= length || !read_sp_entry(first.bytes + start, length - start, skip))
        return std::nullopt;
    return skip;
}

std::optional<std::uint32_t> announced_skip_at(const sector_file& image, std::uint64_t root_lba)
{
    if (root_lba >= image.sectors()) return std::nullopt;
    const byte_buffer sector = read_sectors(image, root_lba, 1);
    return announced_skip({const_cast<std::uint8_t*>(sector.data() + image.data_offset())});
}

std::optional<std::uint32_t> rock_ridge_skip(const sector_file& image, tree_root root)
{
    if (root.size == 0) return std::nullopt;
    return announced_skip_at(image, root.lba);
}

rock_ridge_record read_rock_ridge(const sector_file& image, const record_place& record, std::uint32_t skip)
{
    rock_ridge_record found;
    visit_system_use(image, record, skip, [&](const system_use_entry& entry) { read_entry(entry.view, found); });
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
        const volume_descriptor_view d{const_cast<std::uint8_t*>(sector.data() + image.data_offset())};
        if (!d.has_standard_id() || d.type() == DESCRIPTOR_TERMINATOR) break;
        if (d.type() != DESCRIPTOR_SUPPLEMENTARY) continue;
        const std::uint8_t* escape = d.escape_sequences();
        if (escape[0] == '%' && escape[1] == '/' && (escape[2] == '@' || escape[2] == 'C' || escape[2] == 'E'))
            return tree_root{d.root_record().extent(), d.root_record().data_size()};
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
