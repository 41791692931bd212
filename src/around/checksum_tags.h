#pragma once
// xorriso's MD5 checksums of an image: the tags, each one line of text at
// the start of a block naming the blocks its MD5 covers, and the checksum
// array that the root's "isofs.ca" attribute locates, whose entry 0 covers
// the session up to the array, entries 1 to N the files ("isofs.cx" gives a
// file's index) and entry N + 1 the entries before it.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "iso9660/iso9660.h"
#include "media/media.h"

struct checksum_tag {
    std::string id;
    std::uint32_t pos = 0;
    std::uint32_t range_start = 0;
    std::uint32_t range_size = 0;
    std::optional<std::uint32_t> next;
};

struct checksum_array {
    std::uint32_t start = 0;  // of the blocks entry 0 covers
    std::uint32_t end = 0;    // where those end and the array lies
    std::uint32_t count = 0;  // entries of 16 bytes
    // Where END's bytes lie, the most significant first.
    std::vector<user_position> end_bytes;
    std::uint32_t target_index = 0;  // the file's entry; 0 when it has none
};

struct image_checksums {
    bool found = false;              // a tag after the descriptors, or the array's attribute
    bool sound = false;              // each read whole and consistent, so they can be kept true
    std::vector<checksum_tag> tags;  // the superblock tag, then each its predecessor's next names
    std::optional<checksum_array> array;
};

// Whether the user data of the sector at lba begins with one of the tags'
// identifiers (read as far as the image goes).
bool begins_with_tag_id(const sector_file& image, std::uint64_t lba);
image_checksums survey_checksums(const sector_file& image, std::uint32_t terminator_lba, tree_root root,
                                 const found_record& target);

// A changed file as the checksums take it: its entry in the array (0:
// none), where its data lies in the image as written, its new byte length.
struct checksummed_file {
    std::uint32_t index = 0;
    std::uint64_t lba = 0;
    std::uint64_t new_size = 0;
    std::uint64_t old_lba = 0;  // where the old image has it
};

// Whether the checksums can follow the files' changes: no address of theirs
// inside an old extent, the array's new location in the bytes of the old
// one, and each file inside the blocks every tag and entry 0 cover.
bool checksums_can_follow(const image_checksums& found, const extent_moves& moves,
                          const std::vector<checksummed_file>& files);

// After the change, in the image as written: the tags' fields and the
// array's location follow the move, then every checksum is computed anew
// in the order the ranges nest, in one pass over the session.
void update_checksums(const sector_file& image, const image_checksums& old, const extent_moves& moves,
                      const std::vector<checksummed_file>& files);

// The checksums as a follower of the change of files, the last of all
// since they cover everything: refused when tags were seen but not the
// checksums (tags_seen), when they do not read whole, or when they cannot
// follow; computed anew in the image as written.
follower checksum_tags_follower(bool tags_seen, const image_checksums& found,
                                const std::vector<checksummed_file>& files);
