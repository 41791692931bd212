#pragma once
// CD-ROM sector codec (ECMA-130, and the CD-ROM XA forms of Mode 2): EDC,
// RSPC P/Q parity and the encoder that rebuilds a raw sector for the
// address it is written at.
// The sector layout itself is drawn in sector/layout.h.
#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <thread>
#include <vector>

#include "base/base.h"
#include "sector/layout.h"

void edc_compute(const std::uint8_t* data, std::size_t length, std::uint8_t* out);
// covered starts at the sector header (offset 12).
void ecc_compute_p(const std::uint8_t* covered, std::uint8_t* parity);
void ecc_compute_q(const std::uint8_t* covered, std::uint8_t* parity);

std::uint8_t to_bcd(std::uint32_t value);
void write_sync(std::uint8_t* sector);
void write_header(std::uint8_t* header, std::int32_t lba, std::uint8_t mode);
bool is_mode1_sector(const std::uint8_t* sector);
// Sync and mode byte 2, whatever the form.
bool is_mode2_sector(const std::uint8_t* sector);
// Whether a subheader (its first copy) names Form 2.
bool is_form2(const std::uint8_t* subheader);

// Rebuilds sync, header, EDC, intermediate field and parity of a raw sector
// for lba. In the user_data_2048 layout nothing is read or written.
// check_first: only sectors that already look like Mode 1 data sectors are
// rebuilt.
// In the Mode 2 layouts, without check_first the sector is made whole for
// lba in the form its subheader (already in place) names: Form 1 gets its
// EDC and parity, Form 2 its EDC unless its EDC field is 0. With
// check_first the sector is one that moves: a Mode 1 data sector is rebuilt
// as above, a Mode 2 sector gets its new address and keeps every other
// byte (its checks do not cover the header), anything else is left alone;
// a 2336-byte sector has no address and is left alone.
void encode_sector(std::uint8_t* sector, std::int32_t lba, sector_layout layout, bool check_first);
// A stored sector whose user data changed: as encode_sector with
// check_first, except that in the Mode 2 layouts a Mode 2 sector is encoded
// as Form 1 for lba, keeping its subheader.
void encode_patched_sector(std::uint8_t* sector, std::int32_t lba, sector_layout layout);

// Ways of computing the same bytes. reference is the table routines above;
// portable runs on any CPU; accelerated needs x86-64 with AVX2 and
// PCLMULQDQ. encode_sector takes the fastest one this CPU has; tests and
// benchmarks name one explicitly.
enum class codec_variant { reference, portable, accelerated };

bool codec_variant_available(codec_variant variant);
const char* codec_variant_name(codec_variant variant);
codec_variant fastest_codec_variant();

// The computations and the encoder in a given variant; one that is not
// available runs as portable.
void edc_compute_on(codec_variant variant, const std::uint8_t* data, std::size_t length, std::uint8_t* out);
void ecc_compute_p_on(codec_variant variant, const std::uint8_t* covered, std::uint8_t* parity);
void ecc_compute_q_on(codec_variant variant, const std::uint8_t* covered, std::uint8_t* parity);
void encode_sector_on(codec_variant variant, std::uint8_t* sector, std::int32_t lba, sector_layout layout,
                      bool check_first);
void encode_patched_sector_on(codec_variant variant, std::uint8_t* sector, std::int32_t lba, sector_layout layout);
// The checks of a raw Mode 2 sector whose sync, header and subheader are in
// place: Form 1 EDC and parity (the header counted as zero), or the Form 2
// EDC.
void encode_form1_checks_on(codec_variant variant, std::uint8_t* sector);
void encode_form2_checks_on(codec_variant variant, std::uint8_t* sector);

// ---- Encoding on a few threads ------------------------------------------
// Workers that only encode: the thread that owns the pool does every read,
// write and failure, and hands the workers jobs of sectors in memory. A job
// is split into parts of ENCODE_PART_SECTORS, so that one job keeps several
// workers busy; the owner encodes the parts nobody has taken while it waits.
constexpr std::uint64_t ENCODE_PART_SECTORS = 128;
constexpr std::size_t ENCODE_MAX_JOBS = 16;  // submitted and not yet waited for

struct encode_job {
    std::uint8_t* sectors = nullptr;
    std::uint64_t count = 0;
    std::uint64_t first_lba = 0;  // of the first sector
    std::uint64_t sector_size = 0;
    sector_layout layout = sector_layout::raw_mode1_2352;
    bool check_first = false;
    // Guarded by the pool's lock.
    std::uint64_t parts = 0;
    std::uint64_t next_part = 0;
    // Parts not yet encoded; atomic (std::atomic_ref), so that asking whether
    // a job is done takes no lock from the workers.
    std::uint64_t parts_left = 0;
};

struct encode_pool {
    std::mutex lock;
    std::condition_variable work_ready;
    std::condition_variable job_done;
    encode_job* queue[ENCODE_MAX_JOBS] = {};  // jobs with parts to hand out, oldest first
    std::size_t queue_head = 0;
    std::size_t queue_size = 0;
    std::atomic<std::size_t> queued{0};  // queue_size, for workers looking without the lock
    unsigned sleepers = 0;               // workers waiting on work_ready
    bool stopping = false;
    std::atomic<bool> stop_seen{false};
    std::vector<std::thread> workers;

    // Starts up to workers threads (fewer if the system refuses some).
    explicit encode_pool(unsigned count);
    // Lets parts being encoded finish, drops the rest and joins the workers,
    // so no worker touches a job's sectors after the pool is gone.
    ~encode_pool();
    encode_pool(const encode_pool&) = delete;
    encode_pool& operator=(const encode_pool&) = delete;
};

// Queues job (its sectors, count, LBA, size, layout and check_first set); at
// most ENCODE_MAX_JOBS may be waiting. The job must outlive wait_encode.
void submit_encode(encode_pool& pool, encode_job& job);
// Whether every sector of the job is encoded.
bool encode_finished(encode_pool& pool, encode_job& job);
// Returns once every sector of the job is encoded, encoding untaken parts on
// the calling thread meanwhile.
void wait_encode(encode_pool& pool, encode_job& job);
