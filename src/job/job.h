#pragma once
// The job: the plan of a replacement, its phases and the structures that follow it.
#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "around/checksum_tags.h"
#include "around/partitions.h"
#include "around/survey.h"
#include "around/video_cd.h"
#include "iso9660/iso9660.h"
#include "job/events.h"
#include "job/run.h"
#include "media/media.h"
#include "udf/udf.h"

constexpr std::uint32_t CHUNK_SECTORS = 10000;
constexpr std::uint32_t MAX_VOLUME_SECTORS = 449849;
// Raw sectors are encoded and written in slices of a chunk that stay in the
// processor's cache (128 x 2352 bytes). With encoding threads they go in
// larger batches, up to BATCHES_IN_FLIGHT read ahead of the one being
// written: each hand-over between threads costs, and smaller batches made
// the whole run slower on the virtual machines measured (9.6 MB in all).
constexpr std::uint64_t SLICE_SECTORS = 128;
constexpr std::uint64_t BATCH_SECTORS = 1024;
constexpr std::uint64_t BATCHES_IN_FLIGHT = 4;

// The image (opened for update where the file allows it, and locked) and
// korvane.$ (from its creation on) of a run.
struct run_image_files {
    held_file image;
    held_file temporary;
};

struct replace_plan {
    std::string image_path;
    std::string file_path;
    std::string new_data_path;
    std::uint32_t volume_sectors = 0;
    std::uint32_t root_lba = 0;
    std::uint32_t root_size = 0;
    std::uint64_t image_bytes = 0;
    std::uint64_t new_size = 0;
    user_position record_pos;
    std::uint32_t record_lba = 0;
    std::uint32_t record_offset = 0;
    std::uint32_t file_lba = 0;
    std::uint32_t old_size = 0;
    std::uint32_t old_sectors = 0;
    std::uint64_t new_sectors = 0;  // from the full 64-bit length of the new data
    std::int32_t delta = 0;
    std::uint32_t new_volume_sectors = 0;
    std::uint64_t image_sectors = 0;
    std::string target_path;
    // The file's other names (file records with its extent and its non-zero
    // length), as record positions in the old image.
    std::vector<user_position> same_file_records;
    // The volume descriptor set, and every tree it names (the primary one first).
    descriptor_set descriptors;
    std::vector<tree_descriptor> trees;
    // The last sector of the descriptor set, which no directory may claim.
    std::uint32_t descriptors_end() const { return descriptors.terminator_lba; }
    // xorriso's checksum tags and array, as the plan found them.
    image_checksums checksums;
    // The UDF volume of a bridge image, read when there is one.
    udf_volume udf;
    // The file is a boot file whose old data held a valid boot information
    // table, and the new data leaves the table's bytes zero.
    bool fills_info_table = false;
    // Structures around the volume that give addresses or lengths of their
    // own (HFS, a second volume or descriptor): corrected for a lone file
    // only. El Torito's, partition tables, UDF's and xorriso's checksums
    // are corrected for a patch too (job/patch_run.cpp).
    bool surrounded = false;
    bool boot_image = false;          // an El Torito catalog loads the file
    bool partition_table = false;     // an MBR or GPT over the image
    bool checksum_tags_seen = false;  // a tag or the array's attribute, read whole or not
    // A second volume at a partition offset: its first sector (0: none),
    // the file's record there and its other names, as positions in it.
    std::uint32_t second_volume = 0;
    user_position second_record_pos;
    std::vector<user_position> second_same_file;

    // The run's files, each opened once and held until the install; every
    // entry of a patch shares the run's image and korvane.$.
    std::shared_ptr<run_image_files> files = std::make_shared<run_image_files>();
    held_file& image() const { return files->image; }
    held_file& temporary() const { return files->temporary; }
    held_file new_data;
    file_stamp new_data_stamp;  // as the plan found it; a change during the run fails it
    sector_layout layout = sector_layout::user_data_2048;
    // Mode 2 layouts: the subheader that encode_chunks gives sectors made of
    // user data.
    std::array<std::uint8_t, MODE2_SUBHEADER_SIZE> new_subheader{};
    // A Form 2 file of a Mode 2 image: its new data is whole raw sectors of
    // this many bytes (2352 or 2336), new_sectors of them, and new_size is
    // their count x 2048. 0 for any other file.
    std::uint64_t new_data_unit = 0;

    // Where the run's steps are told.
    job_events* events = &silent_events();

    // A resize of a Video CD: its tables that give sector addresses.
    std::vector<vcd_table> video_cd_tables;

    // A file of a patch that rebuilds the image for others: written into
    // the rebuild even where its sector count stays.
    bool in_rebuild = false;

    bool in_place() const { return delta == 0 && !in_rebuild; }
    const held_file& target_file() const { return in_place() ? image() : temporary(); }
    // The image read, and the image written (the same in place).
    sector_file source() const { return {image(), layout}; }
    sector_file target() const { return {target_file(), layout}; }
    tree_root root() const { return {root_lba, root_size}; }
};

// The plan's figures as the rule for what moves takes them.
extent_moves moves_of(const replace_plan& plan);

// The trees a run walks: the primary one, then each other one once.
std::vector<tree_root> walked_trees(const replace_plan& plan);

// Whether a record's CD-XA attributes (its system use's first entry, within
// its length bytes) mark a Form 2 or interleaved file.
bool xa_marks_form2(const directory_record_view& record, std::uint32_t length);

// Mode 2 layouts: a Form 2 file takes whole raw sectors as its new data;
// its figures (new_data_unit, new_sectors, new_size) are set here, or the
// run refused untouched.
void plan_form2_file(replace_plan& plan, const found_record& record);
// Mode 2 layouts: refuses (untouched) a run that would write a header past
// 100 minutes.
void refuse_what_mode2_forbids(const replace_plan& plan);

// Refuses (untouched) a change that would leave a structure around the
// volume stale: see the manual's list.
void refuse_what_would_go_stale(const replace_plan& plan, const foreign_structures& found);
// Whether a resize can keep every boot record true (job/boot.cpp).
bool boot_records_follow(const replace_plan& plan, const foreign_structures& found);
// Whether the catalog's entries for the file itself can follow its new length.
bool boot_image_follows(const replace_plan& plan, const foreign_structures& found);
bool fills_info_table(const replace_plan& plan);
// Checks a second volume at a partition offset (job/second_volume.cpp),
// refusing what it cannot correct; the plan keeps what it found.
void plan_second_volume(replace_plan& plan, const foreign_structures& found);
// In place and in a rebuild, part of the phases that correct the first
// volume: the second volume's sizes, tables, tree and the file's lengths.
void update_second_volume(const replace_plan& plan);
// The file's change as the checksums take it, its data at new_lba.
checksummed_file checksummed_file_of(const replace_plan& plan, std::uint32_t new_lba);
// The file's change as UDF's checks and relocation take it.
udf_length udf_change_of(const replace_plan& plan);

std::vector<replaced_extent> replaced_extents_of(const replace_plan& plan);

// The structures around the tree that follow the change, in the one order
// they are updated in: the partition maps, El Torito, further volumes, UDF,
// the Video CD tables, then the checksum tags, which cover everything
// (job/followers.cpp).
std::vector<follower> followers_of(const replace_plan& plan);
// Each of them in turn brings the new image up to date, once its data and
// tree are written.
void apply_followers(const std::vector<follower>& followers, const sector_file& target, const extent_moves& moves);

// Every phase of one planned replacement, up to the image installed or
// flushed. check, when given, reads the new image back: in a rebuild right
// before the install (korvane.$), in place after the flush; failing it
// leaves the old image installed.
using new_image_check = std::function<void(const replace_plan& plan)>;
void write_replacement(replace_plan& plan, const new_image_check& check = {});
// ---- Recognition: the ISO 9660 and UDF probes over media's -----------------

// The layout of an ISO 9660 image, from its volume descriptor set alone;
// none when the image is of no layout.
std::optional<sector_layout> detect_image_layout(const held_file& image);
// A UDF volume recognition sequence from sector 16 and an anchor at sector
// 256, in 2048-byte sectors, with no ISO 9660 descriptor at sector 16.
bool is_udf_only(std::span<const std::uint8_t> head);
// What an image that recognition refused is, by the rules above in their
// order (the first that fires); none when no rule fires. rest_all_zero
// tells whether the bytes after head are all zero, asked only when it matters.
struct image_kind {
    reason_id reason = reason_id::none;
    std::int64_t figure = 0;
};
image_kind kind_of_unrecognised(std::span<const std::uint8_t> head, std::uint64_t size,
                                const std::function<bool()>& rest_all_zero);
// The layout recognition finds, or "File is not a valid supported image"
// with what the image is instead, when a rule tells.
sector_layout recognised_layout(const held_file& image);

// The run's files, held, locked and recognised before any figure is worked out.
struct run_files {
    std::string image_path;
    std::string new_data_path;
    held_file image;
    held_file new_data;
    file_stamp new_data_stamp;
    sector_layout layout = sector_layout::user_data_2048;
    // A patch checks the 100-minute limit itself, over its entries in
    // order: one alone on the old image may pass it where its run would not.
    bool limit_checked_by_patch = false;
};
run_files open_run(const char* image_path, const char* new_data_path);
// "Read past the end" where reading the root's first sector would meet it,
// saying so when a raw image's first sector is not LBA 0.
void refuse_root_past_end(const sector_file& image, tree_root root);
// The figures of the replacement and every refusal, before anything is written.
replace_plan plan_replacement(run_files files, const char* path_argument);
// Both, as a run makes them.
replace_plan make_plan(const char* image_path, const char* path_argument, const char* new_data_path);

// Writing phases, in the order replace_file runs them.
// Each phase that writes sectors starts at the LBA it is given and returns
// the one after its last.
void create_temporary_image(replace_plan& plan);
std::uint64_t copy_previous_sectors(replace_plan& plan);
std::uint64_t write_file_data(replace_plan& plan, std::uint64_t at);
// Sectors [first, end) of the new data alone, sector first at LBA at: a
// patch whose later entry's data lands inside an earlier one's.
std::uint64_t write_file_data(replace_plan& plan, std::uint64_t at, std::uint64_t first, std::uint64_t end);
void copy_next_sectors(replace_plan& plan, std::uint64_t at);
void update_file_size(replace_plan& plan);
void update_volume_descriptor(replace_plan& plan);
void update_path_tables(replace_plan& plan);
void update_directory_tree(replace_plan& plan);
// El Torito's follower in a rebuild: the boot catalogs and the boot files that moved.
void update_boot_structures(const replace_plan& plan, const extent_moves& moves);
// In place and in a rebuild, when the file is a boot image: its catalog
// entries' sector counts and its boot information table. moves, here and
// above: the change's rule for what moves (a patch's, for several entries).
void update_replaced_boot_file(const replace_plan& plan, const extent_moves& moves);
void install_new_image(replace_plan& plan);
// The data length of the records at positions (of the target) set to new_size.
void write_record_lengths(const sector_file& target, std::vector<user_position> positions, std::uint64_t new_size);

std::uint64_t copy_sectors(replace_plan& plan, std::uint32_t from, std::uint64_t end, std::uint64_t at);

// Stored sectors that need no encoding (any sector of a 2048-byte image, a
// sector of a Mode 2 image that keeps its LBA): count sectors of source
// from sector first go to the target from LBA at on, copied by the kernel
// where it can, in chunks of CHUNK_SECTORS. Returns at + count.
std::uint64_t copy_user_sectors(const replace_plan& plan, const held_file& source, std::uint64_t first,
                                std::uint64_t count, std::uint64_t at);

// Raw images only. count sectors go from source, CHUNK_SECTORS at a time, to
// the target from LBA at on, encoded for the LBA each gets there; returns
// at + count. The source holds either whole stored sectors from sector first
// on, or the user data alone from its byte first * USER_SIZE on, read into
// the slots of sectors the encoder completes (in a Mode 2 layout with the
// plan's new_subheader). A chunk that cannot be read
// whole is refused before any of it is written, and a chunk is written
// whole, in ascending LBA order, before the next one is read. With workers
// > 0 that many threads encode while this one reads and writes.
enum class sector_source { stored_sectors, user_data };
std::uint64_t encode_chunks(const replace_plan& plan, const held_file& source, sector_source layout,
                            std::uint64_t first, std::uint64_t count, bool check_first, unsigned workers,
                            std::uint64_t at);

// Threads to encode on beside the one that reads and writes: none on one CPU.
constexpr unsigned MAX_ENCODE_WORKERS = 4;
unsigned encode_workers();
