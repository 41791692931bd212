// The lookup by the names readers show: Rock Ridge names in the primary
// tree, Joliet names in the Joliet tree. Each walk enters only directories
// named by the path, and passes over what it cannot read: only the ISO 9660
// lookup may refuse a tree.
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

// A record as one name set sees it; none for one it does not show.
struct shown_record {
    std::string name;
    bool directory = false;
    std::uint32_t extent = 0;
    std::uint32_t size = 0;
};
using record_namer = std::function<std::optional<shown_record>(const walked_record&)>;
using name_matcher = bool (*)(std::string_view wanted, std::string_view name);

// "/A/B" as {"A", "B"}; "/" as {""}, which names nothing.
std::vector<std::string> path_components(const std::string& path)
{
    std::vector<std::string> parts;
    std::size_t start = path.empty() || path[0] != '/' ? 0 : 1;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        parts.push_back(path.substr(start, slash == std::string::npos ? std::string::npos : slash - start));
        if (slash == std::string::npos) return parts;
        start = slash + 1;
    }
}

std::optional<found_record> find_in_name_set(const sector_file& image, const std::string& path, tree_root root,
                                             const record_namer& name_of, name_matcher match)
{
    const std::vector<std::string> parts = path_components(path);
    std::optional<found_record> found;
    tree_visitor visitor;
    visitor.pass_over = true;
    visitor.enter_sector = [&](std::uint64_t lba) { return lba < image.sectors(); };
    visitor.visit = [&](walked_record& r) {
        record_answer answer;
        const std::size_t depth = static_cast<std::size_t>(r.depth);
        if (r.shape != record_shape::whole || depth >= parts.size() || parts[depth].empty()) return answer;
        const std::optional<shown_record> shown = name_of(r);
        if (!shown || !match(parts[depth], shown->name)) return answer;
        const bool last = depth + 1 == parts.size();
        if (shown->directory && !last) {
            answer.descend = true;
            answer.extent = shown->extent;
            answer.size = shown->size;
        } else if (!shown->directory && last) {
            found = record_found(r);
            found->extent = shown->extent;
            found->size = shown->size;
            answer.step = record_step::stop;
        }
        return answer;
    };
    walk_tree(image, root, visitor);
    return found;
}

bool exactly(std::string_view wanted, std::string_view name)
{
    return wanted == name;
}

// The data length of the directory at lba, from its own record.
std::optional<std::uint32_t> directory_size_at(const sector_file& image, std::uint32_t lba)
{
    if (lba >= image.sectors()) return std::nullopt;
    const byte_buffer sector = read_sectors(image, lba, 1);
    const directory_record_view own{const_cast<std::uint8_t*>(sector.data() + image.data_offset())};
    if (own.length() < MIN_RECORD_LENGTH || !own.is_own_or_parent()) return std::nullopt;
    return own.data_size();
}

std::optional<shown_record> rock_ridge_shown(const sector_file& image, const walked_record& r, std::uint32_t skip)
{
    const directory_record_view record = r.view();
    if (record.is_own_or_parent()) return std::nullopt;
    const rock_ridge_record entries = read_rock_ridge(image, r.place(), skip);
    // A relocated directory shows where its CL record stands, not in rr_moved.
    if (entries.relocated) return std::nullopt;
    shown_record shown{entries.named ? entries.name : iso_lookup_name(record), record.is_directory(), record.extent(),
                       record.data_size()};
    if (entries.child_link) {
        const std::optional<std::uint32_t> size = directory_size_at(image, entries.child_block);
        if (!size) return std::nullopt;
        shown = {shown.name, true, entries.child_block, *size};
    }
    return shown;
}

std::optional<shown_record> joliet_shown(const walked_record& r)
{
    const directory_record_view record = r.view();
    if (record.is_own_or_parent()) return std::nullopt;
    return shown_record{joliet_name(record), record.is_directory(), record.extent(), record.data_size()};
}

}  // namespace

std::optional<found_record> find_rock_ridge_record(const sector_file& image, const std::string& file_path,
                                                   tree_root root)
{
    const std::optional<std::uint32_t> skip = rock_ridge_skip(image, root);
    if (!skip) return std::nullopt;
    return find_in_name_set(
        image, file_path, root, [&](const walked_record& r) { return rock_ridge_shown(image, r, *skip); }, exactly);
}

std::optional<found_record> find_joliet_record(const sector_file& image, const std::string& file_path)
{
    const std::optional<tree_root> root = joliet_root(image);
    if (!root) return std::nullopt;
    return find_in_name_set(image, file_path, *root, joliet_shown, joliet_names_match);
}
