#include <algorithm>
#include <cstdio>

#include "cli/cli.h"
#include "image/image.h"
#include "iso9660/iso9660.h"
#include "sector/sector.h"

void write_file_data(replace_plan& plan)
{
    std::puts("- updating file data");
    if (plan.new_sectors == 0) return;

    const char* source = plan.new_data_path.c_str();
    const char* target = plan.target_path.c_str();
    const std::uint64_t sector_size = static_cast<std::uint64_t>(image_geometry.sector_size);
    const std::uint64_t data_offset = static_cast<std::uint64_t>(image_geometry.data_offset);
    const bool raw = image_geometry.kind == KIND_MODE1;
    const std::uint64_t whole = plan.new_sectors - 1;
    std::uint64_t done = 0;

    if (whole > 0 && !raw) {
        // 2048-byte sectors are the data itself.
        copy_user_sectors(plan, source, 0, whole);
        done = whole;
    } else if (whole > 0) {
        // Each chunk goes through in slices small enough to stay in cache,
        // the data read straight into the user-data slots. The slice buffer
        // is reused: the slots are overwritten whole and the encoder rewrites
        // every other byte, so it yields what fresh zero-filled sectors would.
        held_file in = hold_for_reading(source);
        held_file out = hold_for_update(target);
        byte_buffer slice = allocate_zeroed(SLICE_SECTORS * sector_size, 1);
        while (done < whole) {
            const std::uint64_t count = std::min<std::uint64_t>(whole - done, CHUNK_SECTORS);
            // A chunk that cannot be read whole is refused before any of it is written.
            require_held_range(in, done * USER_SIZE, count * USER_SIZE);
            for (std::uint64_t at = 0; at < count; at += SLICE_SECTORS) {
                const std::uint64_t n = std::min<std::uint64_t>(count - at, SLICE_SECTORS);
                read_held_spread(in, (done + at) * USER_SIZE, n, USER_SIZE, slice.data() + data_offset, sector_size);
                encode_and_write(out, slice.data(), n, plan.output_lba + at, false);
            }
            start_held_writeback(out, plan.output_lba * sector_size, count * sector_size);
            plan.output_lba += static_cast<std::uint32_t>(count);
            done += count;
        }
        release_held(out);
        release_held(in);
    }

    // The last sector on its own, zero-padded after the data's end.
    const std::uint64_t left = plan.new_size - done * USER_SIZE;
    byte_buffer sector = allocate_zeroed(sector_size, 1);
    read_bytes_into(source, done * USER_SIZE, left, sector.data() + data_offset);
    encode_sector(sector.data(), static_cast<std::int32_t>(plan.output_lba), image_geometry.kind, false);
    write_sectors(target, plan.output_lba, sector.data(), 1);
    plan.output_lba += 1;
}

void update_file_size(replace_plan& plan)
{
    std::puts("- updating file size");
    const char* target = plan.target_path.c_str();
    byte_buffer sector = read_sectors(target, plan.record_lba, 1);
    put_both32(sector.data() + plan.record_offset + RECORD_DATA_SIZE, static_cast<std::uint32_t>(plan.new_size));
    encode_sector(sector.data(), static_cast<std::int32_t>(plan.record_lba), image_geometry.kind, true);
    write_sectors(target, plan.record_lba, sector.data(), 1);
}
