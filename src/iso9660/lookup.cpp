#include <cstring>
#include <string>
#include <vector>

#include "iso9660/iso9660.h"
#include "media/media.h"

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

// The ISO 9660 lookup. With data_of, the first file record holding that
// extent and length is kept in same_data too: a walk that finds nothing
// has met every record by then.
std::optional<found_record> find_iso_record(const sector_file& image, const char* file_path, tree_root root,
                                            const found_record* data_of, std::optional<found_record>& same_data)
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

        if (data_of && !same_data && !record.is_directory() && record.extent() == data_of->extent &&
            record.data_size() == data_of->size)
            same_data = record_found(r);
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
            found = record_found(r);
            answer.step = record_step::stop;
        }
        return answer;
    };
    walk_tree(image, root, visitor);
    return found;
}

// Two records of the primary tree name one file: the same record, or the
// same data (hard links).
bool same_record(const found_record& a, const found_record& b)
{
    return a.position == b.position || (a.size > 0 && a.extent == b.extent && a.size == b.size);
}

// A Joliet record names a primary one's file when it holds the same extent
// and length. Empty files cannot be told apart by that: given the benefit
// of the doubt, so that an ISO 9660 name of an empty file keeps working.
bool same_data(const found_record& primary, const found_record& joliet)
{
    return primary.extent == joliet.extent && primary.size == joliet.size;
}

named_file refused(reason_id reason)
{
    return {std::nullopt, reason};
}

}  // namespace

found_record record_found(const walked_record& r)
{
    const directory_record_view record = r.view();
    return {r.position,    static_cast<std::uint32_t>(r.lba), r.offset, record.extent(), record.data_size(),
            record.flags()};
}

std::optional<found_record> find_file_record(const sector_file& image, const char* file_path, tree_root root)
{
    std::optional<found_record> unused;
    return find_iso_record(image, file_path, root, nullptr, unused);
}

named_file find_named_file(const sector_file& image, const std::string& file_path, tree_root root)
{
    // The other name sets are walked first, and only along the path: the
    // ISO 9660 walk, as wide as ever, then also finds the primary record
    // of a Joliet match's data.
    const std::optional<found_record> rock_ridge = find_rock_ridge_record(image, file_path, root);
    const std::optional<found_record> joliet = find_joliet_record(image, file_path);
    std::optional<found_record> mapped;
    const std::optional<found_record> iso =
        find_iso_record(image, file_path.c_str(), root, joliet && joliet->size > 0 ? &*joliet : nullptr, mapped);
    if (iso) {
        if ((rock_ridge && !same_record(*iso, *rock_ridge)) || (joliet && !same_data(*iso, *joliet)))
            return refused(reason_id::name_ambiguous);
        return {iso};
    }
    if (rock_ridge) {
        if (joliet && !same_data(*rock_ridge, *joliet)) return refused(reason_id::name_ambiguous);
        return {rock_ridge};
    }
    if (!joliet) return {};
    if (joliet->size == 0) return refused(reason_id::name_of_empty_file);
    if (!mapped) return refused(reason_id::name_only_in_joliet);
    return {mapped};
}
