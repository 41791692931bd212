// The listing of korvane-patch: every record of the primary tree with its
// Rock Ridge and Joliet names, its form and its UDF name.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "iso9660/iso9660.h"
#include "job/job.h"
#include "job/patch.h"
#include "media/media.h"

namespace {

// A directory as the walk met it, for matching the primary tree's
// directories with the Joliet tree's.
struct node {
    std::string name;
    bool directory = false;
    std::uint32_t lba = 0;
    std::uint32_t length = 0;
    user_position position;
    std::string rock_ridge_name;
    std::string form;
    std::vector<std::unique_ptr<node>> children;
    std::string joliet_name;
};

bool is_own_or_parent(const directory_record_view& record)
{
    return record.name_length() == 1 && (record.name()[0] == 0 || record.name()[0] == 1);
}

// How a file's sectors are stored: "2" where its XA attributes say Form 2,
// "1" for the other files of a Mode 2 image, empty where sectors have no form.
std::string form_of(const sector_file& image, const directory_record_view& record, std::uint32_t room)
{
    if (xa_marks_form2(record, std::min<std::uint32_t>(record.length(), room))) return "2";
    return is_mode2_layout(image.layout) ? "1" : "";
}

// The tree from root as nodes; Rock Ridge names read when the root's first
// record shows the SP entry.
std::unique_ptr<node> read_tree(const sector_file& image, tree_root root, bool joliet)
{
    auto top = std::make_unique<node>();
    top->directory = true;
    top->lba = root.lba;
    top->length = root.size;
    std::vector<node*> holders{top.get()};
    const std::optional<std::uint32_t> skip = joliet ? std::nullopt : rock_ridge_skip(image, root);
    tree_visitor visitor;
    visitor.visit = [&](walked_record& r) {
        record_answer answer;
        if (r.shape != record_shape::whole) return answer;
        const directory_record_view record = r.view();
        const std::uint32_t room = USER_SIZE - r.offset;
        if (is_own_or_parent(record)) return answer;
        auto child = std::make_unique<node>();
        child->name = joliet ? joliet_name(record) : iso_lookup_name(record);
        child->directory = record.is_directory();
        child->lba = record.extent();
        child->length = record.data_size();
        child->position = r.position;
        if (skip) child->rock_ridge_name = read_rock_ridge(image, r.place(), *skip).name;
        if (!joliet && !child->directory) child->form = form_of(image, record, room);
        node* holder = holders[static_cast<std::size_t>(r.depth)];
        holder->children.push_back(std::move(child));
        if (record.is_directory()) {
            holders.resize(static_cast<std::size_t>(r.depth) + 1);
            holders.push_back(holder->children.back().get());
            answer.descend = true;
            answer.extent = record.extent();
            answer.size = record.data_size();
        }
        return answer;
    };
    walk_tree(image, root, visitor);
    return top;
}

// How many of the two directories' files share an extent and length: a
// Joliet directory has its own extent, so the files it holds tell which
// primary directory it is.
int shared_files(const node& primary, const node& joliet)
{
    int shared = 0;
    for (const auto& p : primary.children)
        if (!p->directory)
            for (const auto& j : joliet.children)
                if (!j->directory && j->lba == p->lba && j->length == p->length) {
                    ++shared;
                    break;
                }
    return shared;
}

// A primary record's name as Joliet would spell it: its Rock Ridge name
// where it has one (mastering tools give both trees the source's name),
// else its ISO 9660 name without the dot of an empty extension; compared
// without case.
std::string comparable(std::string text)
{
    for (char& c : text)
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool same_name(const node& primary, const node& joliet)
{
    if (!primary.rock_ridge_name.empty()) return primary.rock_ridge_name == joliet.name;
    std::string name = primary.name;
    if (!name.empty() && name.back() == '.') name.pop_back();
    return comparable(name) == comparable(joliet.name);
}

// Each primary record gets the name of the first unmatched Joliet record
// of the matching directory with its extent and length (a file; the one of
// the same name first, as empty files share one extent) or, for a
// directory, of the one holding most of the same files, the one of the
// same name next, then the first left.
// How well a Joliet record answers a primary one; 0 when it cannot be it.
int match_score(const node& p, const node& j)
{
    if (j.directory != p.directory) return 0;
    if (p.directory) return 4 * shared_files(p, j) + (same_name(p, j) ? 2 : 0) + 1;
    if (j.lba == p.lba && j.length == p.length) return 1 + (same_name(p, j) ? 2 : 0);
    // An empty file's location names no data: each tree may give it its own.
    if (p.length == 0 && j.length == 0 && same_name(p, j)) return 1;
    return 0;
}

void match_joliet(node& primary, node& joliet)
{
    std::vector<bool> used(joliet.children.size(), false);
    for (auto& p : primary.children) {
        std::size_t best = joliet.children.size();
        int best_score = 0;
        for (std::size_t i = 0; i < joliet.children.size(); ++i) {
            const int score = used[i] ? 0 : match_score(*p, *joliet.children[i]);
            if (score > best_score) {
                best_score = score;
                best = i;
            }
        }
        if (best == joliet.children.size()) continue;
        used[best] = true;
        p->joliet_name = joliet.children[best]->name;
        if (p->directory) match_joliet(*p, *joliet.children[best]);
    }
}

void flatten(const node& n, const std::string& path, std::vector<listed_entry>& out)
{
    out.push_back({path.empty() ? "/" : path, n.directory, n.lba, n.length, n.rock_ridge_name, n.joliet_name,
                   n.position, n.form, ""});
    for (const auto& child : n.children)
        flatten(*child, path + "/" + child->name, out);
}

// Whether a UDF name is the one the listed file goes by: its Rock Ridge
// name, or its ISO 9660 name in any case (a link has one of each tree).
bool udf_name_fits(const listed_entry& e, const std::string& name)
{
    if (!e.rock_ridge_name.empty()) return name == e.rock_ridge_name;
    std::string own = e.path.substr(e.path.rfind('/') + 1);
    if (!own.empty() && own.back() == '.') own.pop_back();
    return comparable(own) == comparable(name);
}

// Each file's UDF name: that of a file entry of the UDF tree that records
// its data, as a change of the file finds its UDF entries; of those (hard
// links) the one of the file's own name first, else the first in the tree.
void add_udf_names(const sector_file& image, std::vector<listed_entry>& entries)
{
    const udf_volume volume = survey_udf(image, true, "", 0, 0);
    if (!volume.sound) return;
    std::map<std::pair<std::uint64_t, std::uint64_t>, std::vector<std::string>> names_of_data;
    for (const listed_entry& e : entries)
        if (!e.directory) names_of_data[{e.lba, e.length}];
    for (const udf_entry& entry : volume.entries) {
        if (entry.extents.empty()) continue;
        const auto found = names_of_data.find({entry.extents.front().lba, entry.length});
        if (found != names_of_data.end() && udf_entry_records(entry, found->first.first, found->first.second))
            found->second.push_back(udf_identifier_name(entry.identifier));
    }
    for (listed_entry& e : entries) {
        if (e.directory) continue;
        const std::vector<std::string>& names = names_of_data[{e.lba, e.length}];
        if (names.empty()) continue;
        const auto own =
            std::find_if(names.begin(), names.end(), [&](const std::string& name) { return udf_name_fits(e, name); });
        e.udf_name = own != names.end() ? *own : names.front();
    }
}

}  // namespace

std::vector<listed_entry> list_primary_tree(const sector_file& image)
{
    byte_buffer pvd_sector = read_sectors(image, PVD_LBA, 1);
    const volume_descriptor_view pvd{pvd_sector.data() + image.data_offset()};
    const tree_root root{pvd.root_record().extent(), pvd.root_record().data_size()};
    refuse_root_past_end(image, root);
    std::unique_ptr<node> primary = read_tree(image, root, false);
    if (const std::optional<tree_root> joliet = joliet_root(image)) {
        std::unique_ptr<node> other = read_tree(image, *joliet, true);
        match_joliet(*primary, *other);
    }
    std::vector<listed_entry> entries;
    flatten(*primary, "", entries);
    add_udf_names(image, entries);
    return entries;
}
