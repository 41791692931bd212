#pragma once
// The UDF volume of a bridge image (genisoimage -udf): its anchors, volume
// descriptors, partition and file tree (ECMA-167), as far as a change of
// one file's length reaches them.
#include <cstdint>
#include <string>
#include <vector>

#include "media/media.h"
#include "moves/moves.h"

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
    bool other_addresses = false;  // an extended attribute or stream directory ICB
    // The name that led to it: the identifier's bytes, compression byte
    // first (8: one byte a character, 16: two, big-endian); empty for the root.
    std::string identifier;
};

// A file identifier inside a directory's data.
struct udf_identifier {
    user_position at;  // where its first byte lies
    std::uint32_t length = 0;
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
    // Where a resize reaches (absolute LBAs): both sequences' partition and
    // logical volume descriptors, the anchors, the file set descriptor, the
    // integrity descriptor (0: none), and every file identifier.
    std::vector<std::uint64_t> partition_descriptors;
    std::vector<std::uint64_t> logical_volume_descriptors;
    std::vector<std::uint64_t> anchors;
    std::uint64_t file_set = 0;
    std::uint64_t integrity = 0;
    std::vector<udf_identifier> identifiers;
    // Space tables, unallocated space, further file set extents or system
    // streams: addresses a resize does not correct.
    bool other_addresses = false;
};

// Whether a file entry records the data of the file of length bytes at
// lba (absolute): how a change of that file finds its UDF names. An empty
// file names no data, so no entry records it.
bool udf_entry_records(const udf_entry& entry, std::uint64_t lba, std::uint64_t length);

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

// A changed file's names (indices into the volume's entries), as its own
// survey found them, and its lengths.
struct udf_length {
    std::vector<std::size_t> names;
    std::uint64_t old_size = 0;
    std::uint64_t new_size = 0;
    std::uint32_t file_lba = 0;  // the file's old extent
    std::uint32_t old_sectors = 0;
};
// Whether a resize can keep the UDF volume true: the file inside the one
// partition, no UDF structure or other file's data inside its old extent,
// no addresses of kinds not corrected, and each name of the file with one
// last allocation descriptor that can take the new length.
// Each changed file is one of lengths.
bool udf_can_follow_resize(const udf_volume& volume, const extent_moves& moves, const std::vector<udf_length>& lengths);

// In the rebuilt image: the partition's length and the integrity
// descriptor's size, every address past the file (anchors' sequence
// extents, the file set's location, the root's and every identifier's ICB,
// every allocation descriptor), the tag location of every descriptor that
// moved, the file's entries' lengths, each descriptor's CRC and checksum.
void relocate_udf(const sector_file& image, const udf_volume& volume, const extent_moves& moves,
                  const std::vector<udf_length>& lengths);

// The volume as a follower of the change of the files of lengths, each
// with the volume as its own survey found it (volumes[k] for lengths[k]).
// found: a recognition sequence or anchor is there, whether or not it
// reads whole. In place each name takes its file's new length; a resize
// relocates the volume.
follower udf_follower(bool found, const std::vector<udf_volume>& volumes, const std::vector<udf_length>& lengths);
