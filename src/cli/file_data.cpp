#include <algorithm>
#include <cstdio>

#include "cli/cli.h"
#include "image/image.h"
#include "iso9660/iso9660.h"
#include "sector/sector.h"

namespace {

// Writing in place goes into the file this run read and locked, and only
// while the image's name still refers to it.
void check_image_for_writing(const replace_plan& plan)
{
    if (!plan.in_place()) return;
    if (!plan.image.writable) fail(message_id::file_open);
    if (!name_refers_to(plan.image_path, plan.image, true)) fail(message_id::image_in_use);
}

// Data rewritten while it was read (a download or an editor still at work)
// would leave the file a mix of its old and new blocks. In place the image
// may be its own new data, which this run itself writes.
void check_new_data_unchanged(const replace_plan& plan)
{
    if (plan.in_place() && same_file(plan.new_data, plan.image)) return;
    if (!(stamp_of(plan.new_data) == plan.new_data_stamp)) fail(message_id::new_data_changed);
}

// The new data as sectors from LBA at on.
void write_new_sectors(const replace_plan& plan, std::uint64_t at)
{
    const held_file& source = plan.new_data;
    const sector_file target = plan.target();
    const std::uint64_t sector_size = target.sector_size();
    const std::uint64_t data_offset = target.data_offset();
    const bool raw = plan.layout != sector_layout::user_data_2048;
    const std::uint64_t whole = plan.new_sectors - 1;
    std::uint64_t done = 0;

    if (whole > 0 && !raw) {
        // 2048-byte sectors are the data itself.
        copy_user_sectors(plan, source, 0, whole, at);
        done = whole;
    } else if (whole > 0) {
        // The data goes straight into the user-data slots.
        encode_chunks(plan, source, sector_source::user_data, 0, whole, false, encode_workers(), at);
        done = whole;
    }

    // The last sector on its own, zero-padded after the data's end.
    const std::uint64_t left = plan.new_size - done * USER_SIZE;
    byte_buffer sector = allocate_zeroed(sector_size, 1);
    read_bytes_into(source, done * USER_SIZE, left, sector.data() + data_offset);
    encode_sector(sector.data(), static_cast<std::int32_t>(at + whole), plan.layout, false);
    write_sectors(target, at + whole, sector.data(), 1);
}

}  // namespace

std::uint64_t write_file_data(replace_plan& plan, std::uint64_t at)
{
    std::puts("- updating file data");
    check_image_for_writing(plan);
    if (plan.new_sectors != 0) write_new_sectors(plan, at);
    check_new_data_unchanged(plan);
    return at + plan.new_sectors;
}

void update_file_size(replace_plan& plan)
{
    std::puts("- updating file size");
    // The file's own record and its other names, where they lie in the
    // target; records sharing a sector are patched in one write.
    std::vector<std::uint64_t> positions{plan.record_pos};
    const extent_moves moves = moves_of(plan);
    for (std::uint64_t position : plan.same_file_records)
        positions.push_back(plan.delta != 0 ? moves.position_after(position, sector_size_of(plan.layout)) : position);
    std::sort(positions.begin(), positions.end());

    const sector_file target = plan.target();
    const std::uint64_t sector_size = target.sector_size();
    for (std::size_t i = 0; i < positions.size();) {
        const std::uint64_t lba = positions[i] / sector_size;
        patch_sectors(target, lba, 1, [&](const stored_sectors& sector) {
            for (; i < positions.size() && positions[i] / sector_size == lba; ++i)
                directory_record_view{sector.bytes + positions[i] % sector_size}.set_data_size(
                    static_cast<std::uint32_t>(plan.new_size));
            return true;
        });
    }
}
