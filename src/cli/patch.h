#pragma once
// The companion command's own parts: its error lines and the listing.
#include <cstdint>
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
