// Encoding raw sectors on worker threads. Workers take parts of the oldest
// job first, so jobs finish roughly in the order they are written. A thread
// with nothing to do looks again for a short while before it sleeps: a
// wake-up through the kernel costs more than the look.
#include <algorithm>
#include <chrono>
#include <functional>
#include <new>
#include <system_error>

#include "sector/sector.h"

namespace {

struct part {
    encode_job* job = nullptr;
    std::uint64_t index = 0;
};

constexpr auto WORKER_LOOK = std::chrono::microseconds(20);
// The last parts of a job take tens of microseconds.
constexpr auto OWNER_LOOK = std::chrono::microseconds(200);

std::atomic_ref<std::uint64_t> parts_left(encode_job& job)
{
    return std::atomic_ref<std::uint64_t>(job.parts_left);
}

// Whether ready() became true within the time given.
template <class Ready>
bool look_for(std::chrono::microseconds time, Ready ready)
{
    const auto until = std::chrono::steady_clock::now() + time;
    do {
        for (int n = 0; n < 64; ++n)
            if (ready()) return true;
    } while (std::chrono::steady_clock::now() < until);
    return ready();
}

// Under the pool's lock: removes the queue entry at position k.
void drop_from_queue(encode_pool& pool, std::size_t k)
{
    for (std::size_t m = k; m + 1 < pool.queue_size; ++m)
        pool.queue[(pool.queue_head + m) % ENCODE_MAX_JOBS] = pool.queue[(pool.queue_head + m + 1) % ENCODE_MAX_JOBS];
    --pool.queue_size;
    pool.queued.store(pool.queue_size, std::memory_order_relaxed);
}

// Under the pool's lock: the next part of the oldest job.
part take_part(encode_pool& pool)
{
    encode_job* job = pool.queue[pool.queue_head];
    const part taken{job, job->next_part++};
    if (job->next_part == job->parts) drop_from_queue(pool, 0);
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

// Without the lock. The release makes the part's bytes visible to whoever
// sees the count reach zero.
void part_done(encode_pool& pool, encode_job& job)
{
    if (parts_left(job).fetch_sub(1, std::memory_order_acq_rel) == 1) {
        std::lock_guard<std::mutex> held(pool.lock);
        pool.job_done.notify_all();
    }
}

void work(encode_pool& pool)
{
    std::unique_lock<std::mutex> held(pool.lock);
    for (;;) {
        if (pool.stopping) return;
        if (pool.queue_size == 0) {
            held.unlock();
            look_for(WORKER_LOOK, [&] {
                return pool.queued.load(std::memory_order_relaxed) > 0 ||
                       pool.stop_seen.load(std::memory_order_relaxed);
            });
            held.lock();
            if (pool.queue_size == 0 && !pool.stopping) {
                ++pool.sleepers;
                pool.work_ready.wait(held);
                --pool.sleepers;
            }
            continue;
        }
        const part p = take_part(pool);
        held.unlock();
        encode_part(p);
        part_done(pool, *p.job);
        held.lock();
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
        stop_seen.store(true, std::memory_order_relaxed);
    }
    work_ready.notify_all();
    for (std::thread& worker : workers)
        worker.join();
}

void submit_encode(encode_pool& pool, encode_job& job)
{
    job.parts = (job.count + ENCODE_PART_SECTORS - 1) / ENCODE_PART_SECTORS;
    job.next_part = 0;
    parts_left(job).store(job.parts, std::memory_order_relaxed);
    if (job.parts == 0) return;
    std::lock_guard<std::mutex> held(pool.lock);
    pool.queue[(pool.queue_head + pool.queue_size) % ENCODE_MAX_JOBS] = &job;
    ++pool.queue_size;
    pool.queued.store(pool.queue_size, std::memory_order_relaxed);
    // Workers still looking need no wake-up; one per part at most helps.
    if (pool.sleepers == 0) return;
    if (job.parts == 1)
        pool.work_ready.notify_one();
    else
        pool.work_ready.notify_all();
}

bool encode_finished(encode_pool&, encode_job& job)
{
    return parts_left(job).load(std::memory_order_acquire) == 0;
}

void wait_encode(encode_pool& pool, encode_job& job)
{
    std::unique_lock<std::mutex> held(pool.lock);
    // Parts of this job nobody has taken yet are quicker done here than
    // waited for; parts of later jobs are left to the workers.
    while (job.next_part < job.parts) {
        const part p{&job, job.next_part++};
        // Taken last: the job leaves the queue. It is not always at the head
        // when an older job was still handing out parts, so find it.
        if (job.next_part == job.parts)
            for (std::size_t k = 0; k < pool.queue_size; ++k)
                if (pool.queue[(pool.queue_head + k) % ENCODE_MAX_JOBS] == &job) {
                    drop_from_queue(pool, k);
                    break;
                }
        held.unlock();
        encode_part(p);
        part_done(pool, job);
        held.lock();
    }
    held.unlock();
    if (look_for(OWNER_LOOK, [&] { return encode_finished(pool, job); })) return;
    held.lock();
    pool.job_done.wait(held, [&] { return encode_finished(pool, job); });
}
