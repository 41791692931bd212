// Encoding raw sectors on worker threads. Workers take parts of the oldest
// job first, so jobs finish roughly in the order they are written.
#include <algorithm>
#include <functional>
#include <new>
#include <system_error>

#include "sector/sector.h"

namespace {

struct part {
    encode_job* job = nullptr;
    std::uint64_t index = 0;
};

// Under the pool's lock: the next part to encode, or none.
part take_part(encode_pool& pool)
{
    if (pool.queue_size == 0) return {};
    encode_job* job = pool.queue[pool.queue_head];
    const part taken{job, job->next_part++};
    if (job->next_part == job->parts) {
        pool.queue_head = (pool.queue_head + 1) % ENCODE_MAX_JOBS;
        --pool.queue_size;
    }
    return taken;
}

void encode_part(const part& p)
{
    const encode_job& job = *p.job;
    const std::uint64_t first = p.index * ENCODE_PART_SECTORS;
    const std::uint64_t end = std::min(job.count, first + ENCODE_PART_SECTORS);
    for (std::uint64_t i = first; i < end; ++i)
        encode_sector(job.sectors + i * job.sector_size, static_cast<std::int32_t>(job.first_lba + i), job.layout,
                      job.check_first);
}

// Under the pool's lock, after a part is encoded.
void part_done(encode_pool& pool, encode_job& job)
{
    if (--job.parts_left == 0) pool.job_done.notify_all();
}

void work(encode_pool& pool)
{
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        pool.work_ready.wait(held, [&] { return pool.stopping || pool.queue_size > 0; });
        if (pool.stopping) return;
        const part p = take_part(pool);
        held.unlock();
        encode_part(p);
        held.lock();
        part_done(pool, *p.job);
    }
}

}  // namespace

encode_pool::encode_pool(unsigned count)
{
    // Thread creation is the one thing here that throws; a refusal leaves
    // fewer workers, down to none, which the caller can ask for anyway.
    try {
        workers.reserve(count);
        for (unsigned n = 0; n < count; ++n)
            workers.emplace_back(work, std::ref(*this));
    } catch (const std::system_error&) {
    } catch (const std::bad_alloc&) {
    }
}

encode_pool::~encode_pool()
{
    {
        std::lock_guard<std::mutex> held(lock);
        stopping = true;
    }
    work_ready.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

void submit_encode(encode_pool& pool, encode_job& job)
{
    job.parts = (job.count + ENCODE_PART_SECTORS - 1) / ENCODE_PART_SECTORS;
    job.next_part = 0;
    job.parts_left = job.parts;
    if (job.parts == 0) return;
    {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.queue[(pool.queue_head + pool.queue_size) % ENCODE_MAX_JOBS] = &job;
        ++pool.queue_size;
    }
    // One wake-up per part at most; workers beyond that would find nothing.
    if (job.parts == 1)
        pool.work_ready.notify_one();
    else
        pool.work_ready.notify_all();
}

bool encode_finished(encode_pool& pool, encode_job& job)
{
    std::lock_guard<std::mutex> held(pool.lock);
    return job.parts_left == 0;
}

void wait_encode(encode_pool& pool, encode_job& job)
{
    std::unique_lock<std::mutex> held(pool.lock);
    // Parts of this job nobody has taken yet are quicker done here than
    // waited for; parts of later jobs are left to the workers.
    while (job.next_part < job.parts) {
        const part p{&job, job.next_part++};
        if (job.next_part == job.parts) {
            // Taken last: the job leaves the queue. It is not always at the
            // head when an older job was still handing out parts, so find it.
            for (std::size_t k = 0; k < pool.queue_size; ++k) {
                const std::size_t at = (pool.queue_head + k) % ENCODE_MAX_JOBS;
                if (pool.queue[at] != &job) continue;
                for (std::size_t m = k; m + 1 < pool.queue_size; ++m)
                    pool.queue[(pool.queue_head + m) % ENCODE_MAX_JOBS] =
                        pool.queue[(pool.queue_head + m + 1) % ENCODE_MAX_JOBS];
                --pool.queue_size;
                break;
            }
        }
        held.unlock();
        encode_part(p);
        held.lock();
        part_done(pool, job);
    }
    pool.job_done.wait(held, [&] { return job.parts_left == 0; });
}
