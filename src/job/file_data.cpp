#include <algorithm>
#include <array>
#include <cstdio>
#include <cstring>
#include <optional>

#include "iso9660/iso9660.h"
#include "job/job.h"
#include "media/media.h"
#include "sector/sector.h"

bool xa_marks_form2(const directory_record_view& record, std::uint32_t length)
{
    const std::uint32_t system_use = record.system_use_offset();
    if (system_use + xa_entry_view::SIZE > length) return false;
    return xa_entry_view{record.bytes + system_use}.marks_form2();
}

namespace {

// Writing in place goes into the file this run read and locked, and only
// while the image's name still refers to it.
void check_image_for_writing(const replace_plan& plan)
{
    if (!plan.in_place()) return;
    if (!plan.image().writable) fail(message_id::file_open);
    if (!name_refers_to(plan.image_path, plan.image(), true)) fail(message_id::image_in_use);
}

// Data rewritten while it was read (a download or an editor still at work)
// would leave the file a mix of its old and new blocks. In place the image
// may be its own new data, which this run itself writes.
void check_new_data_unchanged(const replace_plan& plan)
{
    if (plan.in_place() && same_file(plan.new_data, plan.image())) return;
    if (!(stamp_of(plan.new_data) == plan.new_data_stamp)) fail(message_id::new_data_changed);
}

// ---- Mode 2 ----------------------------------------------------------------
// Sectors read and checked at a time.
constexpr std::uint64_t RAW_CHUNK_SECTORS = 512;

using subheader = std::array<std::uint8_t, MODE2_SUBHEADER_SIZE>;

// The subheader of a stored sector, when it has one.
std::optional<subheader> subheader_of(const replace_plan& plan, std::uint64_t lba)
{
    const byte_buffer sector = read_sectors(plan.source(), lba, 1);
    if (plan.layout == sector_layout::raw_mode2_2352 && !is_mode2_sector(sector.data())) return std::nullopt;
    subheader found;
    std::memcpy(found.data(), sector.data() + data_offset_of(plan.layout) - MODE2_SUBHEADER_SIZE, found.size());
    return found;
}

// What the old file's sectors carry: every new sector but the last takes
// the first one's subheader without the end bits, the last one the old last
// one's. Mastering tools set those bits differently, so they come from the
// disc; an empty file gives what a data file's sectors carry.
struct new_subheaders {
    subheader body = {0x00, 0x00, SUBMODE_DATA, 0x00, 0x00, 0x00, SUBMODE_DATA, 0x00};
    subheader last = {0x00, 0x00, 0x89, 0x00, 0x00, 0x00, 0x89, 0x00};
};

new_subheaders subheaders_for_new_data(const replace_plan& plan)
{
    new_subheaders made;
    if (plan.old_sectors == 0) return made;
    const std::optional<subheader> first = subheader_of(plan, plan.file_lba);
    const std::optional<subheader> last = subheader_of(plan, plan.file_lba + plan.old_sectors - 1);
    if (first) {
        made.body = *first;
        subheader_view{made.body.data()}.clear_submode(SUBMODE_END_OF_RECORD | SUBMODE_END_OF_FILE);
    }
    if (last) made.last = *last;
    return made;
}

// Whether the file's record or its first sector says Form 2 (streamed
// video or audio, which is not written as Form 1 data).
bool is_form2_file(const replace_plan& plan, const found_record& record)
{
    const std::uint64_t at = plan.source().byte_of(record.position);
    const std::uint8_t length = read_bytes_at(plan.image(), at, 1)[0];
    byte_buffer bytes = read_bytes_at(plan.image(), at, length);
    if (xa_marks_form2({bytes.data()}, length)) return true;
    if (plan.old_sectors == 0) return false;
    const std::optional<subheader> first = subheader_of(plan, plan.file_lba);
    return first && is_form2(first->data());
}

// Whether the run would write a header past the last address one can hold:
// on the new data itself (which on a Video CD may lie past the volume), or
// on a data sector it moves there.
bool writes_a_header_past_100_minutes(const replace_plan& plan)
{
    if (plan.layout != sector_layout::raw_mode2_2352) return false;
    if (std::uint64_t{plan.file_lba} + plan.new_sectors > std::uint64_t{MAX_VOLUME_SECTORS} + 1) return true;
    if (plan.delta <= 0) return false;
    const std::uint64_t after_file = std::uint64_t{plan.file_lba} + plan.old_sectors;
    const std::uint64_t limit = MAX_VOLUME_SECTORS + 1 - static_cast<std::uint64_t>(plan.delta);
    for (std::uint64_t lba = std::max(after_file, limit); lba < plan.image_sectors;) {
        const std::uint64_t n = std::min<std::uint64_t>(plan.image_sectors - lba, RAW_CHUNK_SECTORS);
        const byte_buffer sectors = read_sectors(plan.source(), lba, n);
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint8_t* sector = sectors.data() + k * RAW_SECTOR_SIZE;
            if (is_mode1_sector(sector) || is_mode2_sector(sector)) return true;
        }
        lba += n;
    }
    return false;
}

// Whether bytes of new data are whole sectors of unit bytes: 2352-byte ones
// with sync and mode byte 2, and for both sizes the subheader's two copies
// equal.
bool whole_raw_sectors(const held_file& data, std::uint64_t bytes, std::uint64_t unit)
{
    if (bytes % unit != 0) return false;
    const std::uint64_t count = bytes / unit;
    const std::uint64_t at_subheader = unit == RAW_SECTOR_SIZE ? MODE2_SUBHEADER : 0;
    byte_buffer chunk = allocate_zeroed(std::min<std::uint64_t>(count, RAW_CHUNK_SECTORS), unit);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(count - done, RAW_CHUNK_SECTORS);
        read_bytes_into(data, done * unit, n * unit, chunk.data());
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint8_t* sector = chunk.data() + k * unit;
            if (unit == RAW_SECTOR_SIZE && !is_mode2_sector(sector)) return false;
            if (!subheader_view{chunk.data() + k * unit + at_subheader}.copies_agree()) return false;
        }
        done += n;
    }
    return true;
}

// Sectors [first, end) of the new data of a Form 2 file, whole raw
// sectors, from LBA at on: each with a fresh header (in a raw image), its
// own subheader and payload, and the checks of its own form.
void write_raw_new_sectors(const replace_plan& plan, std::uint64_t at, std::uint64_t first, std::uint64_t end)
{
    const sector_file target = plan.target();
    const std::uint64_t unit = plan.new_data_unit;
    const std::uint64_t stored = target.sector_size();
    // Where a sector of new data starts inside a raw sector.
    const std::uint64_t from = unit == RAW_SECTOR_SIZE ? 0 : MODE2_2336_START;
    const std::uint64_t to = plan.layout == sector_layout::raw_mode2_2352 ? 0 : MODE2_2336_START;
    const std::uint64_t slots = std::min<std::uint64_t>(end - first, RAW_CHUNK_SECTORS);
    byte_buffer in = allocate_zeroed(slots, unit);
    byte_buffer out = allocate_zeroed(slots, stored);
    std::uint8_t raw[RAW_SECTOR_SIZE] = {};
    for (std::uint64_t done = first; done < end;) {
        const std::uint64_t n = std::min<std::uint64_t>(end - done, RAW_CHUNK_SECTORS);
        const std::uint64_t lba = at + (done - first);
        read_bytes_into(plan.new_data, done * unit, n * unit, in.data());
        for (std::uint64_t k = 0; k < n; ++k) {
            std::memcpy(raw + from, in.data() + k * unit, unit);
            std::uint8_t* sector = out.data() + k * stored;
            std::memcpy(sector, raw + to, stored);
            encode_sector(sector, static_cast<std::int32_t>(lba + k), plan.layout, false);
        }
        write_sectors(target, lba, out.data(), n);
        done += n;
    }
}

// Sectors [first, end) of the new data from LBA at on.
void write_new_sectors(replace_plan& plan, std::uint64_t at, std::uint64_t first, std::uint64_t end)
{
    const held_file& source = plan.new_data;
    const sector_file target = plan.target();
    const std::uint64_t sector_size = target.sector_size();
    const std::uint64_t data_offset = target.data_offset();
    const bool raw = plan.layout != sector_layout::user_data_2048;
    const std::uint64_t whole = plan.new_sectors - 1;
    const std::uint64_t whole_end = std::min(end, whole);
    const bool mode2 = is_mode2_layout(plan.layout);
    const new_subheaders subheaders = mode2 ? subheaders_for_new_data(plan) : new_subheaders{};
    plan.new_subheader = subheaders.body;

    if (first < whole_end && !raw) {
        // 2048-byte sectors are the data itself.
        copy_user_sectors(plan, source, first, whole_end - first, at);
    } else if (first < whole_end) {
        // The data goes straight into the user-data slots.
        encode_chunks(plan, source, sector_source::user_data, first, whole_end - first, false, encode_workers(), at);
    }
    if (end < plan.new_sectors) return;

    // The last sector on its own, zero-padded after the data's end.
    const std::uint64_t left = plan.new_size - whole * USER_SIZE;
    const std::uint64_t lba = at + (whole - first);
    byte_buffer sector = allocate_zeroed(sector_size, 1);
    read_bytes_into(source, whole * USER_SIZE, left, sector.data() + data_offset);
    if (mode2)
        std::memcpy(sector.data() + data_offset - MODE2_SUBHEADER_SIZE, subheaders.last.data(), MODE2_SUBHEADER_SIZE);
    encode_sector(sector.data(), static_cast<std::int32_t>(lba), plan.layout, false);
    write_sectors(target, lba, sector.data(), 1);
}

}  // namespace

void plan_form2_file(replace_plan& plan, const found_record& record)
{
    if (!is_mode2_layout(plan.layout) || !is_form2_file(plan, record)) return;
    // Mastering records a Form 2 file's length as its sectors x 2048.
    if (plan.old_size % USER_SIZE != 0) fail(message_id::change_not_supported);
    const std::uint64_t bytes = length_of(plan.new_data);
    for (std::uint64_t unit : {std::uint64_t{RAW_SECTOR_SIZE}, std::uint64_t{MODE2_2336_SIZE}}) {
        if (!whole_raw_sectors(plan.new_data, bytes, unit)) continue;
        plan.new_data_unit = unit;
        plan.new_sectors = bytes / unit;
        plan.new_size = plan.new_sectors * USER_SIZE;
        return;
    }
    fail(message_id::new_data_not_raw_sectors);
}

void refuse_what_mode2_forbids(const replace_plan& plan)
{
    if (writes_a_header_past_100_minutes(plan)) fail(message_id::over_100_minutes);
}

std::uint64_t write_file_data(replace_plan& plan, std::uint64_t at)
{
    return write_file_data(plan, at, 0, plan.new_sectors);
}

std::uint64_t write_file_data(replace_plan& plan, std::uint64_t at, std::uint64_t first, std::uint64_t end)
{
    if (first == 0) plan.events->step(progress_step::file_data);
    check_image_for_writing(plan);
    if (first < end && plan.new_data_unit != 0)
        write_raw_new_sectors(plan, at, first, end);
    else if (first < end)
        write_new_sectors(plan, at, first, end);
    check_new_data_unchanged(plan);
    return at + (end - first);
}

void update_file_size(replace_plan& plan)
{
    plan.events->step(progress_step::file_size);
    // The file's own record and its other names, where they lie in the
    // target; records sharing a sector are patched in one write.
    std::vector<user_position> positions{plan.record_pos};
    const extent_moves moves = moves_of(plan);
    for (user_position position : plan.same_file_records)
        positions.push_back(plan.delta != 0 ? moves.position_after(position) : position);
    write_record_lengths(plan.target(), std::move(positions), plan.new_size);
}

void write_record_lengths(const sector_file& target, std::vector<user_position> positions, std::uint64_t new_size)
{
    std::sort(positions.begin(), positions.end());
    for (std::size_t i = 0; i < positions.size();) {
        const std::uint32_t lba = positions[i].lba;
        patch_sectors(target, lba, 1, [&](const stored_sectors& sector) {
            for (; i < positions.size() && positions[i].lba == lba; ++i)
                directory_record_view{sector.user_data(0) + positions[i].offset}.set_data_size(
                    static_cast<std::uint32_t>(new_size));
            return true;
        });
    }
}
