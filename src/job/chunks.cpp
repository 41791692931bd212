// Steps shared by the phases that move many sectors.
#include <algorithm>
#include <cstring>

#include "job/job.h"
#include "media/media.h"
#include "sector/sector.h"

std::uint64_t copy_user_sectors(const replace_plan& plan, const held_file& source, std::uint64_t first,
                                std::uint64_t count, std::uint64_t at)
{
    const held_file& target = plan.target_file();
    const std::uint64_t unit = sector_size_of(plan.layout);
    // Only used where the kernel cannot copy between the two files.
    byte_buffer buffer = allocate_zeroed(std::min<std::uint64_t>(count, 512) * unit, 1);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(count - done, CHUNK_SECTORS);
        const std::uint64_t from = (first + done) * unit;
        const std::uint64_t to = (at + done) * unit;
        // A chunk that cannot be read whole is refused before any of it is written.
        require_range(source, from, n * unit);
        copy_range(source, from, n * unit, target, to, buffer);
        if (!plan.in_place()) start_writeback(target, to, n * unit);
        done += n;
    }
    return at + count;
}

unsigned encode_workers()
{
    const unsigned cpus = usable_cpu_count();
    return cpus <= 1 ? 0 : std::min(cpus - 1, MAX_ENCODE_WORKERS);
}

namespace {

// One phase's copy through the encoder, as encode_chunks describes it.
struct encoded_copy {
    const held_file& source;
    const held_file& target;
    sector_source layout;
    std::uint64_t first;
    bool check_first;
    std::uint64_t sector_size;
    bool in_place;
    sector_layout layout_of_image;
    const std::uint8_t* subheader;  // Mode 2 layouts: of sectors made of user data
};

// Bytes of the source behind one sector.
std::uint64_t source_unit(const encoded_copy& copy)
{
    return copy.layout == sector_source::stored_sectors ? copy.sector_size : std::uint64_t{USER_SIZE};
}

// Sectors [at, at + n) of the copy into slice.
void read_slice(const encoded_copy& copy, std::uint64_t at, std::uint64_t n, std::uint8_t* slice)
{
    const std::uint64_t offset = (copy.first + at) * source_unit(copy);
    if (copy.layout == sector_source::stored_sectors)
        read_at(copy.source, offset, {slice, static_cast<std::size_t>(n * copy.sector_size)});
    else
        read_runs_at(copy.source, offset, n, USER_SIZE, slice + data_offset_of(copy.layout_of_image), copy.sector_size);
    if (copy.layout == sector_source::user_data && is_mode2_layout(copy.layout_of_image)) {
        // The encoder takes the form from the subheader it finds.
        const std::uint64_t at_subheader = data_offset_of(copy.layout_of_image) - MODE2_SUBHEADER_SIZE;
        for (std::uint64_t i = 0; i < n; ++i)
            std::memcpy(slice + i * copy.sector_size + at_subheader, copy.subheader, MODE2_SUBHEADER_SIZE);
    }
}

void write_slice(const encoded_copy& copy, std::uint64_t lba, std::uint64_t n, const std::uint8_t* slice)
{
    write_at(copy.target, lba * copy.sector_size, {slice, static_cast<std::size_t>(n * copy.sector_size)});
}

// One chunk of count sectors from sector at of the copy, to the LBAs from
// lba on, a slice at a time on this thread.
void encode_chunk_here(const encoded_copy& copy, std::uint64_t at, std::uint64_t count, std::uint64_t lba,
                       std::uint8_t* slice)
{
    for (std::uint64_t done = 0; done < count; done += SLICE_SECTORS) {
        const std::uint64_t n = std::min<std::uint64_t>(count - done, SLICE_SECTORS);
        read_slice(copy, at + done, n, slice);
        for (std::uint64_t i = 0; i < n; ++i)
            encode_sector(slice + i * copy.sector_size, static_cast<std::int32_t>(lba + done + i), copy.layout_of_image,
                          copy.check_first);
        write_slice(copy, lba + done, n, slice);
    }
}

// The same chunk with the pool encoding: this thread reads batches ahead
// into the ring while the pool encodes them, and writes each finished batch
// in order. Every batch is written before this returns.
void encode_chunk_pooled(const encoded_copy& copy, std::uint64_t at, std::uint64_t count, std::uint64_t lba,
                         encode_pool& pool, std::uint8_t* ring, encode_job* jobs)
{
    const std::uint64_t batches = (count + BATCH_SECTORS - 1) / BATCH_SECTORS;
    const std::uint64_t batch_bytes = BATCH_SECTORS * copy.sector_size;
    std::uint64_t read = 0;
    std::uint64_t written = 0;
    auto write_oldest = [&] {
        encode_job& job = jobs[written % BATCHES_IN_FLIGHT];
        write_slice(copy, job.first_lba, job.count, job.sectors);
        ++written;
    };
    while (written < batches) {
        while (written < read && encode_finished(pool, jobs[written % BATCHES_IN_FLIGHT]))
            write_oldest();
        if (read < batches && read - written < BATCHES_IN_FLIGHT) {
            encode_job& job = jobs[read % BATCHES_IN_FLIGHT];
            job.sectors = ring + (read % BATCHES_IN_FLIGHT) * batch_bytes;
            job.count = std::min<std::uint64_t>(count - read * BATCH_SECTORS, BATCH_SECTORS);
            job.first_lba = lba + read * BATCH_SECTORS;
            read_slice(copy, at + read * BATCH_SECTORS, job.count, job.sectors);
            submit_encode(pool, job);
            ++read;
        } else if (written < read) {
            wait_encode(pool, jobs[written % BATCHES_IN_FLIGHT]);
            write_oldest();
        }
    }
}

}  // namespace

std::uint64_t encode_chunks(const replace_plan& plan, const held_file& source, sector_source layout,
                            std::uint64_t first, std::uint64_t count, bool check_first, unsigned workers,
                            std::uint64_t at)
{
    const std::uint64_t sector_size = sector_size_of(plan.layout);
    const encoded_copy copy{source,          plan.target_file(), layout,
                            first,           check_first,        sector_size,
                            plan.in_place(), plan.layout,        plan.new_subheader.data()};
    // The ring is reused: a read fills every byte of the stored sectors or
    // every user-data slot, and the encoder rewrites all the rest. A short
    // copy needs no more than its own sectors.
    const std::uint64_t ring_sectors = std::min(count, workers > 0 ? BATCHES_IN_FLIGHT * BATCH_SECTORS : SLICE_SECTORS);
    byte_buffer ring = allocate_zeroed(ring_sectors, copy.sector_size);
    encode_job jobs[BATCHES_IN_FLIGHT];
    for (encode_job& job : jobs) {
        job.sector_size = copy.sector_size;
        job.layout = plan.layout;
        job.check_first = check_first;
    }
    // Declared after the ring, so its workers are gone before the ring is.
    encode_pool pool(workers);
    const bool pooled = !pool.workers.empty();
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min<std::uint64_t>(count - done, CHUNK_SECTORS);
        require_range(source, (first + done) * source_unit(copy), n * source_unit(copy));
        const std::uint64_t lba = at + done;
        if (pooled)
            encode_chunk_pooled(copy, done, n, lba, pool, ring.data(), jobs);
        else
            encode_chunk_here(copy, done, n, lba, ring.data());
        if (!copy.in_place) start_writeback(copy.target, lba * copy.sector_size, n * copy.sector_size);
        done += n;
    }
    return at + count;
}
