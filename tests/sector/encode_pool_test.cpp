// Encoding on worker threads gives exactly the bytes of encoding one sector
// after another, however the jobs are cut, waited for or abandoned.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <memory>
#include <random>
#include <thread>
#include <vector>

#include "sector/sector.h"
#include "support/raw_samples.h"

namespace {

using bytes = std::vector<std::uint8_t>;

bytes encoded_one_by_one(bytes s, std::uint64_t first_lba, bool check_first)
{
    for (std::uint64_t i = 0; i < s.size() / RAW_SECTOR_SIZE; ++i)
        encode_sector(s.data() + i * RAW_SECTOR_SIZE, static_cast<std::int32_t>(first_lba + i),
                      sector_layout::raw_mode1_2352, check_first);
    return s;
}

encode_job job_for(bytes& s, std::uint64_t first, std::uint64_t count, std::uint64_t first_lba, bool check_first)
{
    encode_job job;
    job.sectors = s.data() + first * RAW_SECTOR_SIZE;
    job.count = count;
    job.first_lba = first_lba + first;
    job.sector_size = RAW_SECTOR_SIZE;
    job.layout = sector_layout::raw_mode1_2352;
    job.check_first = check_first;
    return job;
}

struct PoolCase {
    unsigned workers;
    std::uint64_t sectors;
    std::uint64_t job_sectors;  // how the sectors are cut into jobs
    std::uint64_t first_lba;
    bool check_first;
};
constexpr PoolCase pool_cases[] = {
    {0, 100, 40, 0, false},  // the waiting thread does it all
    {1, 1, 1, 16, true},
    {1, ENCODE_PART_SECTORS, ENCODE_PART_SECTORS, 4349, false},
    {3, 1000, 300, 4200, true},  // neither jobs nor parts divide evenly
    {3, 1000, 300, 4200, false},
    {8, 2 * ENCODE_MAX_JOBS* ENCODE_PART_SECTORS + 5, ENCODE_PART_SECTORS + 1, 449700, true},  // past 99 minutes
    {8, 300, 1000, 0, false},  // one job larger than the whole
};

TEST(EncodePool, SameBytesAsOneSectorAfterAnother)
{
    for (const PoolCase& c : pool_cases) {
        SCOPED_TRACE(::testing::Message()
                     << c.workers << " workers, " << c.sectors << " sectors in jobs of " << c.job_sectors
                     << " from LBA " << c.first_lba << ", check_first " << c.check_first);
        const bytes original = mixed_raw_sectors(c.sectors, static_cast<std::uint32_t>(c.sectors + c.workers), 3);
        bytes pooled = original;
        encode_pool pool(c.workers);
        // Jobs go in as the pipeline gives them: at most ENCODE_MAX_JOBS
        // waiting, the oldest waited for before another is submitted.
        std::vector<encode_job> jobs;
        for (std::uint64_t at = 0; at < c.sectors; at += c.job_sectors)
            jobs.push_back(job_for(pooled, at, std::min(c.job_sectors, c.sectors - at), c.first_lba, c.check_first));
        std::size_t waited = 0;
        for (std::size_t n = 0; n < jobs.size(); ++n) {
            if (n - waited == ENCODE_MAX_JOBS) wait_encode(pool, jobs[waited++]);
            submit_encode(pool, jobs[n]);
        }
        while (waited < jobs.size())
            wait_encode(pool, jobs[waited++]);
        for (encode_job& job : jobs)
            EXPECT_TRUE(encode_finished(pool, job));
        EXPECT_EQ(pooled, encoded_one_by_one(original, c.first_lba, c.check_first));
    }
}

TEST(EncodePool, JobsWaitedForInAnyOrder)
{
    // The newest job first: its parts are taken by the waiting thread while
    // older jobs still sit in the queue ahead of it.
    for (unsigned workers : {0u, 1u, 4u}) {
        SCOPED_TRACE(::testing::Message() << workers << " workers");
        constexpr std::uint64_t PER_JOB = 3 * ENCODE_PART_SECTORS + 7;
        const bytes original = mixed_raw_sectors(ENCODE_MAX_JOBS * PER_JOB, workers, 3);
        bytes pooled = original;
        encode_pool pool(workers);
        std::vector<encode_job> jobs;
        for (std::size_t n = 0; n < ENCODE_MAX_JOBS; ++n)
            jobs.push_back(job_for(pooled, n * PER_JOB, PER_JOB, 150, true));
        for (encode_job& job : jobs)
            submit_encode(pool, job);
        for (std::size_t n = jobs.size(); n-- > 0;)
            wait_encode(pool, jobs[n]);
        // The queue must be empty and usable again after the odd order: the
        // workers alone finish the next job (the deadline only catches a hang).
        bytes more = mixed_raw_sectors(50, 99, 3);
        const bytes more_original = more;
        encode_job last = job_for(more, 0, 50, 7, false);
        submit_encode(pool, last);
        if (workers > 0) {
            const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
            while (!encode_finished(pool, last) && std::chrono::steady_clock::now() < deadline)
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            ASSERT_TRUE(encode_finished(pool, last));
        }
        wait_encode(pool, last);
        EXPECT_EQ(pooled, encoded_one_by_one(original, 150, true));
        EXPECT_EQ(more, encoded_one_by_one(more_original, 7, false));
    }
}

TEST(EncodePool, AbandonedJobsLeaveWholeSectors)
{
    // A failure on the owning thread ends the pool with jobs unfinished: the
    // workers must stop before the sectors go, and leave no sector half done.
    constexpr std::uint64_t COUNT = 4000;
    const bytes original = mixed_raw_sectors(COUNT, 3, 3);
    const bytes expected = encoded_one_by_one(original, 0, false);
    auto pooled = std::make_unique<bytes>(original);
    encode_job job = job_for(*pooled, 0, COUNT, 0, false);
    {
        encode_pool pool(4);
        submit_encode(pool, job);
    }
    for (std::uint64_t i = 0; i < COUNT; ++i) {
        const auto at = static_cast<std::ptrdiff_t>(i * RAW_SECTOR_SIZE);
        const bool untouched =
            std::equal(pooled->begin() + at, pooled->begin() + at + RAW_SECTOR_SIZE, original.begin() + at);
        const bool encoded =
            std::equal(pooled->begin() + at, pooled->begin() + at + RAW_SECTOR_SIZE, expected.begin() + at);
        ASSERT_TRUE(untouched || encoded) << "sector " << i;
    }
    pooled.reset();  // under ASan, a worker still running would write into freed memory
}

}  // namespace
