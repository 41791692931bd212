#include <cstring>
#include <string>
#include <vector>

#include "image/image.h"
#include "iso9660/iso9660.h"

namespace {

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

}  // namespace

std::optional<found_record> find_file_record(const sector_file& image, const char* file_path, tree_root root)
{
    std::optional<found_record> found;
    // The path of the directory walked at each depth: the root's is empty.
    std::vector<std::string> prefixes{std::string()};
    tree_visitor visitor;
    // Bounded by the sector only: records past the data length are still looked at.
    visitor.bounded_by_size = false;
    visitor.visit = [&](walked_record& r) {
        record_answer answer;
        // A record too short for its fields names nothing.
        if (r.shape != record_shape::whole) return answer;
        const directory_record_view record = r.view();
        const std::uint32_t name_length = record.name_length();
        const std::uint8_t* name = record.name();
        const std::string& prefix = prefixes[static_cast<std::size_t>(r.depth)];

        // The identifier is taken as a C string, as the path compared is
        // one; then only a one-character version suffix is dropped
        // (NAME.EXT;12 keeps it).
        std::size_t length = strnlen(reinterpret_cast<const char*>(name), name_length);
        if (length >= 3 && name[length - 2] == ';') length -= 2;
        // The directory itself (0) or its parent (1), also as "\1;1".
        const bool own_or_parent = name_length >= 1 && length <= 1 && (name[0] == 0 || name[0] == 1);
        // A candidate that cannot fit its room matches nothing, nor does
        // anything below it.
        if (own_or_parent || prefix.size() + 1 + length > MAX_CANDIDATE_PATH) return answer;
        std::string candidate = prefix;
        candidate += '/';
        candidate.append(reinterpret_cast<const char*>(name), length);
        if (record.is_directory()) {
            prefixes.resize(static_cast<std::size_t>(r.depth) + 2);
            prefixes.back() = std::move(candidate);
            answer.descend = true;
            answer.extent = record.extent();
            answer.size = record.data_size();
        } else if (paths_match(file_path, candidate.c_str())) {
            found = found_record{r.position,         static_cast<std::uint32_t>(r.lba),
                                 r.offset,           record.extent(),
                                 record.data_size(), record.flags()};
            answer.step = record_step::stop;
        }
        return answer;
    };
    walk_tree(image, root, visitor);
    return found;
}
