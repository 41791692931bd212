#pragma once
// The companion command's own parts: its error lines and the listing.
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/image.h"

// "korvane-patch: [PATH: ]text" on standard error. A line that cannot be
// written is let go: it never stops the job.
void report_error(const char* path, const char* text);

// One record of the primary tree as the listing shows it.
struct listed_entry {
    std::string path;  // as korvane takes it: from the root, version suffix dropped
    bool directory = false;
    std::uint32_t lba = 0;
    std::uint32_t length = 0;
    std::string rock_ridge_name;  // empty where the record has no NM entry
    std::string joliet_name;      // empty where no Joliet record matches
};

// Every file and directory of the primary tree, the root first, in the
// order of the tree (each directory's records in stored order, a
// directory's contents right after its own record).
std::vector<listed_entry> list_primary_tree(const sector_file& image);

enum class listing_format { text, csv };
// The listing's lines, the header first.
std::string format_listing(const std::vector<listed_entry>& entries, listing_format format);
// One field as RFC 4180 has it: quoted when it holds a comma, a quote or a
// line end, each quote doubled.
std::string csv_field(const std::string& text);

// --list: the image opened for reading only (no lock, so it stops no run),
// the listing on standard output. Returns the exit status.
int list_image(const char* image_path, listing_format format);

// ---- Cue sheets ------------------------------------------------------------
// How a cue sheet's FILE names are matched to the image's: by the last
// component of each, in exact case as POSIX names are, or in any ASCII case
// as Windows matches them (where '\' also ends a folder of the image's path).
enum class cue_names { posix, windows };
#ifdef _WIN32
constexpr cue_names HOST_CUE_NAMES = cue_names::windows;
#else
constexpr cue_names HOST_CUE_NAMES = cue_names::posix;
#endif

// The sector a frame (sector index inside the image's FILE) has after the patch.
using frame_map = std::function<std::uint64_t(std::uint64_t)>;

// The cue sheet's bytes with the INDEX times of the image's FILE blocks
// taken through new_frame_of; every other byte as it was (a BOM, the line
// ends, PREGAP and POSTGAP, other files' tracks, times that stay). Computed
// before anything is written. Fails with "Cue sheet does not name the CD
// image" when no FILE names image_path, "Cue sheet not understood" for a
// FILE without a name, a TRACK before any FILE, an INDEX before any TRACK
// or without a valid MM:SS:FF time, or unbalanced quotes (outside REM
// lines), and "CD image greater as 100 minutes" for a new time past
// 99:59:74.
std::string rewrite_cue_sheet(const std::string& sheet, const std::string& image_path, const frame_map& new_frame_of,
                              cue_names names = HOST_CUE_NAMES);
