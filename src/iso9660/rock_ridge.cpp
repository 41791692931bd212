// The system use entries of a record and of the continuation areas chained
// to it: the one loop over an area's entries, and the one chain that the
// readers outside the walk follow.
#include <algorithm>

#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

using entry_view = system_use_entry_view;

// A chain longer than this after the record's own area is a loop.
constexpr int MOST_CONTINUATIONS = 64;

}  // namespace

bool read_sp_entry(const std::uint8_t* area, std::uint32_t length, std::uint32_t& skip)
{
    const entry_view entry{const_cast<std::uint8_t*>(area)};
    if (length < entry_view::SP_SIZE || !entry.is_sp()) return false;
    skip = entry.sp_skip();
    return true;
}

void visit_area_entries(std::uint8_t* area, std::uint32_t length,
                        const std::function<void(const system_use_entry_view& entry, std::uint32_t at)>& visit)
{
    for (std::uint32_t at = 0; length - at >= entry_view::HEADER_SIZE;) {
        const entry_view entry{area + at};
        // Past a malformed length no later entry can be told apart.
        if (entry.length() < entry_view::HEADER_SIZE || entry.length() > length - at || entry.is("ST")) return;
        visit(entry, at);
        at += entry.length();
    }
}

void visit_block_entries(std::uint8_t* area, std::uint32_t length,
                         const std::function<void(std::uint8_t* entry, bool continuation)>& visit)
{
    visit_area_entries(area, length, [&](const entry_view& entry, std::uint32_t) {
        if (entry.is_continuation()) visit(entry.bytes, true);
        if (entry.is_link()) visit(entry.bytes, false);
    });
}

void visit_system_use(const sector_file& image, const record_place& record, std::uint32_t skip,
                      const std::function<void(const system_use_entry& entry)>& visit)
{
    const directory_record_view view{const_cast<std::uint8_t*>(record.bytes)};
    const std::uint32_t length = std::min<std::uint32_t>(view.length(), USER_SIZE - record.offset);
    const std::uint32_t start = view.system_use_offset() + skip;
    if (start >= length) return;
    byte_buffer sector;
    std::uint8_t* area = view.bytes + start;
    std::uint64_t area_lba = record.lba;
    std::uint32_t area_offset = record.offset + start;
    std::uint32_t area_length = length - start;
    for (int hops = 0;; ++hops) {
        std::optional<entry_view> next;
        visit_area_entries(area, area_length, [&](const entry_view& entry, std::uint32_t at) {
            visit({entry, area_lba, area_offset + at});
            if (entry.is_continuation() && !next) next = entry;
        });
        if (!next || hops == MOST_CONTINUATIONS) return;
        const std::uint32_t block = next->block(), offset = next->area_offset(), next_length = next->area_length();
        if (offset >= USER_SIZE || next_length > USER_SIZE - offset || block >= image.sectors()) return;
        sector = read_sectors(image, block, 1);
        area = sector.data() + image.data_offset() + offset;
        area_lba = block;
        area_offset = offset;
        area_length = next_length;
    }
}
