#pragma once
// A patch of several entries as one job, its verify pass and the listing's rows.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "job/job.h"
#include "media/media.h"

// One record of the primary tree as the listing shows it.
struct listed_entry {
    std::string path;  // as korvane takes it: from the root, version suffix dropped
    bool directory = false;
    std::uint32_t lba = 0;
    std::uint32_t length = 0;
    std::string rock_ridge_name;  // empty where the record has no NM entry
    std::string joliet_name;      // empty where no Joliet record matches
    user_position position;       // of its record; {} for the root
    std::string form;             // a file's: "2", "1" in a Mode 2 image, or empty
    std::string udf_name;         // empty where no UDF file entry records its data
};

// Every file and directory of the primary tree, the root first, in the
// order of the tree (each directory's records in stored order, a
// directory's contents right after its own record).
std::vector<listed_entry> list_primary_tree(const sector_file& image);

// ---- Patches of several entries --------------------------------------------

// A patch as one run: every entry planned as korvane would plan it alone
// on the old image, the runs' moves one after the other, every refusal made
// before anything is written. The image and korvane.$ are held once, for
// the patch and every entry's plan.
struct patch_plan {
    std::string image_path;
    // Shared with every entry's plan.
    std::shared_ptr<run_image_files> files = std::make_shared<run_image_files>();
    held_file& image() const { return files->image; }
    held_file& temporary() const { return files->temporary; }
    std::vector<replace_plan> entries;
    job_events* events = &silent_events();
    // The resized entries' runs, one after the other.
    extent_moves moves{};
    // The same in 512-byte blocks, for partition tables: every entry that
    // changes its file's sectors or length.
    block_moves blocks{};
    // Where each entry's data lies in the new image.
    std::vector<std::uint32_t> new_lbas;
    // The new image in LBA order: runs of old sectors [from, end), each
    // where the moves put it, and of an entry's new data [from, end) (in
    // one piece, unless a later entry's data lands inside it).
    struct piece {
        bool data = false;
        std::size_t entry = 0;
        std::uint64_t from = 0;
        std::uint64_t end = 0;
    };
    std::vector<piece> pieces;
    bool rebuild = false;
    // A rebuild of a Video CD: its tables that give sector addresses.
    std::vector<vcd_table> video_cd_tables;
    std::int64_t delta = 0;
    std::uint32_t volume_sectors = 0;      // the primary descriptor's, before
    std::uint32_t new_volume_sectors = 0;  // and after
};

// events: where the patch's steps are told, from its planning on.
patch_plan plan_patch(const char* image_path, const std::vector<patch_entry>& entries, bool dry_run,
                      job_events& events);
// Writes the patch (one rebuild at most) and installs it.
void write_patch(patch_plan& patch);

// The cue sheet as the patch leaves it, worked out before anything is
// written; empty when it stays as it is.
std::string planned_cue_sheet(const patch_plan& patch, const std::string& cue_path);

// Every entry's old extent and where its new data starts.
std::vector<replaced_extent> replaced_extents(const patch_plan& patch);

// A record of the old image as the patch leaves it.
struct record_after {
    std::uint32_t extent = 0;
    std::uint32_t length = 0;
};
record_after record_after_patch(const patch_plan& patch, bool directory, std::uint32_t extent, std::uint32_t length,
                                user_position position);
// Every entry as xorriso's checksums take it.
std::vector<checksummed_file> checksummed_files(const patch_plan& patch);
// Every changed entry as UDF takes it.
std::vector<udf_length> udf_changes(const patch_plan& patch);
// The patch's followers, in the order followers_of(replace_plan) gives.
std::vector<follower> followers_of(const patch_plan& patch);
// ---- The verify pass -------------------------------------------------------
// --verify: what the old image reads is taken before anything is written;
// the new image, before it is installed (in place: after its flush), must
// read each entry's new data through its records, every other file's old
// bytes, and keep every raw sector as valid for its address as it was.

// A record of a tree, in the order of the walk.
struct verify_record {
    std::string path;  // for the failure's line
    std::string name;  // the identifier's bytes
    int depth = 0;
    bool directory = false;
    std::uint32_t extent = 0;
    std::uint32_t length = 0;
    user_position position;
};

// The digest of what a file's data read (one per extent and length).
struct verify_digest {
    std::uint32_t extent = 0;
    std::uint32_t length = 0;
    // False for data the run itself may rewrite (on directories, path
    // tables, the descriptors, a boot catalog or a replaced file's old
    // extent) or that lies past the image's end: it is not compared.
    bool compared = false;
    std::array<std::uint8_t, 16> digest{};
};

struct verify_baseline {
    std::vector<std::vector<verify_record>> trees;  // the primary one first
    // Per tree: directory sectors past the image's end were passed over.
    std::vector<bool> cut_short;
    std::vector<verify_digest> files;       // sorted by extent, then length
    std::vector<std::uint32_t> boot_files;  // LBAs the boot catalogs load
    // Raw layouts: each sector's form where it is valid for its address, 0
    // where it is not; empty for 2048-byte sectors.
    std::vector<std::uint8_t> sector_forms;
    // A rebuild of a Video CD: its tables as the new image must hold them.
    std::vector<vcd_new_table> video_cd;
};

// Read from the image before anything is written.
verify_baseline read_verify_baseline(const patch_plan& patch);
// Reads the new image back (progress "verifying the new image") and fails
// with "New image does not read back as expected", naming the entry, or
// after a line naming the other file or sector that differs.
void verify_new_image(const patch_plan& patch, const verify_baseline& before, const held_file& image);

// write_patch, with check given the new image right before the install in
// a rebuild (korvane.$), or after the flush in place.
using patch_image_check = std::function<void(const held_file& image)>;
void write_patch_checked(patch_plan& patch, const patch_image_check& check);
