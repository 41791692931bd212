#pragma once
// The UDF volume of a bridge image (genisoimage -udf): its anchors, volume
// descriptors, partition and file tree (ECMA-167), as far as a change of
// one file's length reaches them.
#include <cstdint>
#include <string>
#include <vector>

#include "image/image.h"
#include "iso9660/iso9660.h"

// Where a file's data lies, as an allocation descriptor gives it.
struct udf_extent {
    std::uint64_t lba = 0;     // absolute
    std::uint32_t length = 0;  // bytes
    std::uint32_t type = 0;    // the two top bits of the stored length
};

// A file entry or extended file entry, in the logical block it fills.
struct udf_entry {
    std::uint64_t lba = 0;  // absolute
    bool extended = false;
    std::uint8_t file_type = 0;
    std::uint64_t length = 0;     // information length
    std::uint8_t ad_type = 0;     // 0 short, 1 long, 3 data embedded
    std::uint32_t ad_offset = 0;  // of the first allocation descriptor
    std::uint32_t ad_length = 0;
    std::vector<udf_extent> extents;
};

struct udf_volume {
    bool found = false;  // a recognition sequence or an anchor
    bool sound = false;  // anchors, descriptors and tree read whole and true
    std::uint64_t partition_start = 0;
    std::uint64_t partition_length = 0;
    // Every file entry of the tree, and those of the file being replaced:
    // found by its path, and every other name with its data and length.
    std::vector<udf_entry> entries;
    std::vector<std::size_t> names_of_file;  // indices into entries
    bool path_names_other_data = false;      // the path leads to another file
};

// file_path as the plan normalised it; the file's extent and old length.
udf_volume survey_udf(const sector_file& image, bool recognised, const std::string& file_path, std::uint32_t file_lba,
                      std::uint32_t old_size);

// Whether the file's UDF names can take the new length in place: each
// records its data in allocation descriptors that sum to the old length.
bool udf_can_take_length(const udf_volume& volume, std::uint64_t new_size);

// In place: each name of the file gets the new information length, logical
// blocks recorded, the length of its last allocation descriptor, and its
// descriptor CRC and tag checksum.
void update_udf_lengths(const sector_file& image, const udf_volume& volume, std::uint64_t old_size,
                        std::uint64_t new_size);
