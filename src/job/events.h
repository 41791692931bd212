#pragma once
// What a job tells its front end while it runs: each step as an id, what
// the steps and a failure that follow are about, what the verify pass
// found. The words are the front end's.
#include <cstddef>
#include <cstdint>
#include <string>

enum class progress_step {
    creating_temporary_image,
    previous_sectors,
    file_data,
    next_sectors,
    file_size,
    volume_descriptor,
    path_tables,
    directory_tree,
    verifying,
    owner_not_kept,
    other_names_keep_old_image,
    removing_old_image,
    renaming_temporary_image,
};

// What the new image holds that the verify pass did not expect.
enum class finding_id {
    other_bytes,       // a file other than the entries reads other bytes
    other_records,     // a tree (or the records from path on) changed
    sector_not_valid,  // a raw sector is no longer valid for its address
};
struct verify_finding {
    finding_id what = finding_id::other_bytes;
    std::string path;       // the file or record; empty: the trees as a whole
    std::uint64_t lba = 0;  // sector_not_valid: the sector
};

// The entry of a patch a step or failure is about, or the run as a whole.
constexpr std::size_t WHOLE_RUN = static_cast<std::size_t>(-1);

// A front end's ears. The defaults hear nothing.
class job_events {
public:
    job_events() = default;
    job_events(const job_events&) = delete;
    job_events& operator=(const job_events&) = delete;
    virtual ~job_events() = default;
    // What the steps and a failure from here on are about.
    virtual void about(std::size_t /*entry*/) {}
    virtual void step(progress_step /*step*/) {}
    // Told right before the verify pass fails.
    virtual void found(const verify_finding& /*finding*/) {}
    // Every step told so far is out, as far as it can be: the install's
    // rename may be the last thing a signal lets the run do.
    virtual void flush() {}
};

// The ears of a run nobody listens to.
job_events& silent_events();
