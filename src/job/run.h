#pragma once
// What a front end asks of the job, in values of base and of the standard
// library alone: a run of one file, a patch planned then written, the
// figures its dry run and its map print, the listing's rows, and the few
// services of the process the mains need.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/base.h"
#include "job/events.h"

// ---- The process -------------------------------------------------------------

// Signals and standard streams set up for a run: interrupted_line is what an
// interrupt prints (on standard error, or standard output).
void prepare_front_end(const char* interrupted_line, bool on_standard_error = false);
// Standard output was closed when the process started (it is the null device now).
bool standard_output_closed();
#ifdef _WIN32
std::string utf8_argument(const wchar_t* text);
#endif
// A small file read whole, and a file replaced whole (false when it could
// not be).
std::string read_whole_file(const std::string& path);
bool write_whole_file(const std::string& path, const std::string& text);

// ---- One file ----------------------------------------------------------------

// korvane's run: PATH of the image gets NEWFILE's data, each step told to
// events. Returns the change of the image's sector count.
std::int32_t replace_one_file(const char* image_path, const char* path_argument, const char* new_data_path,
                              job_events& events);
// The path as the lookup takes it: separators turned to "/", from the root.
std::string normalise_path(const char* path_argument);

// ---- The listing -------------------------------------------------------------

// One record of the primary tree as the listing shows it.
struct listing_row {
    std::string path;  // as korvane takes it: from the root, version suffix dropped
    bool directory = false;
    std::uint32_t lba = 0;
    std::uint32_t length = 0;
    std::uint64_t sectors = 0;    // the 2048-byte sectors its length takes
    std::string rock_ridge_name;  // empty where the record has no NM entry
    std::string joliet_name;      // empty where no Joliet record matches
    std::string form;             // a file's: "2", "1" in a Mode 2 image, or empty
    std::string udf_name;         // empty where no UDF file entry records its data
};

// The image opened for reading only (no lock, so it stops no run): every
// file and directory of its primary tree, in the order of the tree.
std::vector<listing_row> list_image_tree(const char* image_path);

// ---- Patches of several entries ----------------------------------------------

// One entry of a patch: the file inside the image and its new data, and
// where the user gave it ("LIST:LINE", or empty on the command line).
struct patch_entry {
    std::string path;
    std::string new_data;
    std::string where;
};

// What an entry does to its file, whichever way its data is written.
enum class entry_change { filled, emptied, grown, shrunk, same };

// The figures of a dry run: one row per entry, then the whole patch's.
struct dry_run_row {
    std::uint32_t lba = 0;
    std::uint32_t new_lba = 0;
    std::uint64_t old_length = 0;
    std::uint64_t new_length = 0;
    std::uint64_t old_sectors = 0;
    std::uint64_t new_sectors = 0;
    entry_change change = entry_change::same;
};
struct dry_run_figures {
    std::vector<dry_run_row> entries;
    std::uint64_t moved_sectors = 0;
    std::uint64_t moved_records = 0;
    std::uint64_t moved_path_table_entries = 0;
    std::uint32_t volume_sectors = 0;
};

// A record of the primary tree before and after the patch, for the map.
struct map_row {
    std::string path;
    bool directory = false;
    std::uint32_t old_lba = 0;
    std::uint32_t new_lba = 0;
    std::uint32_t old_length = 0;
    std::uint32_t new_length = 0;
    std::string rock_ridge_name;
    std::string joliet_name;
};

// A patch planned, every refusal made, nothing written yet.
struct patch_plan;
class planned_patch {
public:
    explicit planned_patch(std::unique_ptr<patch_plan> plan);
    planned_patch(planned_patch&&) noexcept;
    planned_patch& operator=(planned_patch&&) noexcept;
    ~planned_patch();
    patch_plan& plan() const { return *plan_; }

private:
    std::unique_ptr<patch_plan> plan_;
};

// events: where the patch's steps are told, from its planning on.
planned_patch plan_patch_run(const char* image_path, const std::vector<patch_entry>& entries, bool dry_run,
                             job_events& events);
dry_run_figures dry_run_of(const planned_patch& planned);
std::vector<map_row> map_of(const planned_patch& planned);
// The cue sheet as the patch leaves it; empty when it stays as it is.
std::string cue_sheet_after(const planned_patch& planned, const std::string& cue_path);
// Writes the patch and installs it, read back first with verify. Returns
// the change of the image's sector count.
std::int64_t write_planned_patch(planned_patch& planned, bool verify);
