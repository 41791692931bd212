#include <cstring>
#include <set>
#include <string>

#include "image/image.h"
#include "iso9660/iso9660.h"

namespace {

struct lookup_walk {
    const sector_file& image;
    const char* file_path;
    // Directory sectors walked so far: meeting one again means the tree
    // loops or two directories overlap.
    std::set<std::uint64_t> walked;
};

// Equal length, and equal bytes once bit 0x20 is cleared in both.
bool paths_match(const char* wanted, const char* candidate)
{
    for (std::size_t i = 0;; ++i) {
        if (wanted[i] == '\0') return candidate[i] == '\0';
        if (candidate[i] == '\0') return false;
        if ((static_cast<unsigned char>(wanted[i]) & 0xDF) != (static_cast<unsigned char>(candidate[i]) & 0xDF))
            return false;
    }
}

std::uint64_t walk_directory(lookup_walk& walk, const std::string& prefix, std::uint32_t dir_lba,
                             std::uint32_t dir_size, int depth)
{
    if (dir_size == 0) return 0;
    if (depth > MAX_DIRECTORY_DEPTH) fail(message_id::tree_too_deep);

    std::uint64_t found = 0;
    record_visitor visitor;
    visitor.enter_sector = [&](std::uint64_t lba) {
        if (!walk.walked.insert(lba).second) fail(message_id::directory_loop);
        return true;
    };
    // Bounded by the sector only: records past the data length are still looked at.
    visitor.visit = [&](walked_record& r) {
        // A record too short for its fields names nothing.
        if (r.shape != record_shape::whole) return record_step::next;
        const directory_record_view record{r.bytes};
        const std::uint32_t name_length = record.name_length();
        const std::uint8_t* name = record.name();

        // The identifier is taken as a C string, as the path compared is
        // one; then only a one-character version suffix is dropped
        // (NAME.EXT;12 keeps it).
        std::size_t length = strnlen(reinterpret_cast<const char*>(name), name_length);
        if (length >= 3 && name[length - 2] == ';') length -= 2;
        // The directory itself (0) or its parent (1), also as "\1;1".
        const bool own_or_parent = name_length >= 1 && length <= 1 && (name[0] == 0 || name[0] == 1);
        // A candidate that cannot fit its room matches nothing, nor does
        // anything below it.
        if (own_or_parent || prefix.size() + 1 + length > MAX_CANDIDATE_PATH) return record_step::next;
        std::string candidate = prefix;
        candidate += '/';
        candidate.append(reinterpret_cast<const char*>(name), length);
        if (record.is_directory()) {
            found = walk_directory(walk, candidate, record.extent(), record.data_size(), depth + 1);
        } else if (paths_match(walk.file_path, candidate.c_str())) {
            found = r.position;
        }
        return found != 0 ? record_step::stop : record_step::next;
    };
    walk_directory_records(walk.image, dir_lba, dir_size, false, visitor);
    return found;
}

}  // namespace

std::uint64_t find_file_record(const sector_file& image, const char* file_path, const char* prefix,
                               std::uint32_t dir_lba, std::uint32_t dir_size)
{
    lookup_walk walk{image, file_path, {}};
    return walk_directory(walk, prefix, dir_lba, dir_size, 0);
}
