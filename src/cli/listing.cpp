// The listing of korvane-patch: every record of the primary tree with its
// Rock Ridge and Joliet names.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/patch.h"
#include "image/image.h"
#include "iso9660/iso9660.h"

namespace {

constexpr std::size_t ESCAPE_SEQUENCES = 88;  // in a supplementary descriptor
constexpr int MAX_CONTINUATIONS = 64;         // a chain of areas longer than this is a loop

// A directory as the walk met it, for matching the primary tree's
// directories with the Joliet tree's.
struct node {
    std::string name;
    bool directory = false;
    std::uint32_t lba = 0;
    std::uint32_t length = 0;
    std::uint64_t position = 0;
    std::string rock_ridge_name;
    std::vector<std::unique_ptr<node>> children;
    std::string joliet_name;
};

bool is_own_or_parent(const directory_record_view& record)
{
    return record.name_length() == 1 && (record.name()[0] == 0 || record.name()[0] == 1);
}

// The name as find_file_record compares it: taken as a C string, a
// one-character version suffix dropped.
std::string lookup_name(const directory_record_view& record)
{
    const std::uint8_t* name = record.name();
    std::size_t length = strnlen(reinterpret_cast<const char*>(name), record.name_length());
    if (length >= 3 && name[length - 2] == ';') length -= 2;
    return std::string(reinterpret_cast<const char*>(name), length);
}

void append_utf8(std::string& out, std::uint32_t c)
{
    if (c < 0x80) {
        out += static_cast<char>(c);
    } else if (c < 0x800) {
        out += static_cast<char>(0xC0 | (c >> 6));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
        out += static_cast<char>(0xE0 | (c >> 12));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
        out += static_cast<char>(0xF0 | (c >> 18));
        out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
        out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out += static_cast<char>(0x80 | (c & 0x3F));
    }
}

// A Joliet identifier (UCS-2, big-endian; surrogate pairs taken as UTF-16)
// in UTF-8, its version suffix dropped.
std::string joliet_name(const directory_record_view& record)
{
    const std::uint8_t* name = record.name();
    const std::uint32_t units = record.name_length() / 2;
    std::string out;
    for (std::uint32_t i = 0; i < units; ++i) {
        std::uint32_t c = static_cast<std::uint32_t>(name[2 * i] << 8 | name[2 * i + 1]);
        if (c >= 0xD800 && c < 0xDC00 && i + 1 < units) {
            const std::uint32_t low = static_cast<std::uint32_t>(name[2 * i + 2] << 8 | name[2 * i + 3]);
            if (low >= 0xDC00 && low < 0xE000) {
                c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
                ++i;
            }
        }
        append_utf8(out, c);
    }
    const std::size_t semicolon = out.rfind(';');
    if (semicolon != std::string::npos && out.find_first_not_of("0123456789", semicolon + 1) == std::string::npos)
        out.resize(semicolon);
    return out;
}

// The NM entries of one system use area, appended to name; the CE entry
// that continues the area, if any.
struct continuation {
    bool present = false;
    std::uint32_t block = 0, offset = 0, length = 0;
};
continuation read_nm_entries(const std::uint8_t* area, std::uint32_t length, std::string& name, bool& named)
{
    continuation next;
    for (std::uint32_t at = 0; length - at >= 4;) {
        const std::uint8_t* entry = area + at;
        const std::uint32_t entry_length = entry[2];
        if (entry_length < 4 || entry_length > length - at) break;
        if (entry[0] == 'S' && entry[1] == 'T') break;
        if (entry[0] == 'N' && entry[1] == 'M' && entry_length >= 5) {
            // The current or parent directory flags name no file.
            if ((entry[4] & 0x06) == 0) {
                name.append(reinterpret_cast<const char*>(entry + 5), entry_length - 5);
                named = true;
            }
        }
        if (entry[0] == 'C' && entry[1] == 'E' && entry_length >= 28 && !next.present)
            next = {true, get_le32(entry + ENTRY_BLOCK), get_le32(entry + CE_OFFSET), get_le32(entry + CE_LENGTH)};
        at += entry_length;
    }
    return next;
}

std::string rock_ridge_name(const sector_file& image, const directory_record_view& record, std::uint32_t room,
                            std::uint32_t skip)
{
    const std::uint32_t length = std::min<std::uint32_t>(record.length(), room);
    const std::uint32_t start = record.system_use_offset() + skip;
    std::string name;
    bool named = false;
    if (start >= length) return name;
    continuation next = read_nm_entries(record.bytes + start, length - start, name, named);
    for (int hops = 0; next.present && hops < MAX_CONTINUATIONS; ++hops) {
        if (next.offset >= USER_SIZE || next.length > USER_SIZE - next.offset) break;
        const byte_buffer sector = read_sectors(image, next.block, 1);
        next = read_nm_entries(sector.data() + image.data_offset() + next.offset, next.length, name, named);
    }
    return name;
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
    bool rock_ridge = false;
    std::uint32_t skip = 0;
    tree_visitor visitor;
    visitor.visit = [&](walked_record& r) {
        record_answer answer;
        if (r.shape != record_shape::whole) return answer;
        const directory_record_view record = r.view();
        const std::uint32_t room = USER_SIZE - r.offset;
        if (!joliet && r.depth == 0 && r.lba == root.lba && r.offset == 0) {
            const std::uint32_t start = record.system_use_offset();
            const std::uint32_t length = std::min<std::uint32_t>(record.length(), room);
            if (start < length) rock_ridge = read_sp_entry(r.bytes + start, length - start, skip);
        }
        if (is_own_or_parent(record)) return answer;
        auto child = std::make_unique<node>();
        child->name = joliet ? joliet_name(record) : lookup_name(record);
        child->directory = record.is_directory();
        child->lba = record.extent();
        child->length = record.data_size();
        child->position = r.position;
        if (rock_ridge) child->rock_ridge_name = rock_ridge_name(image, record, room, skip);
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
    out.push_back(
        {path.empty() ? "/" : path, n.directory, n.lba, n.length, n.rock_ridge_name, n.joliet_name, n.position});
    for (const auto& child : n.children)
        flatten(*child, path + "/" + child->name, out);
}

// The Joliet tree's root, from the first supplementary descriptor with one
// of Joliet's three escape sequences.
std::optional<tree_root> joliet_root(const sector_file& image)
{
    const descriptor_set set = read_descriptor_set(image);
    for (const volume_descriptor& d : set.descriptors) {
        if (d.type != DESCRIPTOR_SUPPLEMENTARY) continue;
        const byte_buffer sector = read_sectors(image, d.lba, 1);
        const std::uint8_t* bytes = sector.data() + image.data_offset();
        const std::uint8_t* escape = bytes + ESCAPE_SEQUENCES;
        if (escape[0] == '%' && escape[1] == '/' && (escape[2] == '@' || escape[2] == 'C' || escape[2] == 'E')) {
            const volume_descriptor_view view{const_cast<std::uint8_t*>(bytes)};
            return tree_root{view.root_record().extent(), view.root_record().data_size()};
        }
    }
    return std::nullopt;
}

// Characters on a terminal: UTF-8 continuation bytes take no column.
std::size_t display_width(const std::string& text)
{
    return static_cast<std::size_t>(
        std::count_if(text.begin(), text.end(), [](char c) { return (static_cast<unsigned char>(c) & 0xC0) != 0x80; }));
}

}  // namespace

std::vector<listed_entry> list_primary_tree(const sector_file& image)
{
    byte_buffer pvd_sector = read_sectors(image, PVD_LBA, 1);
    const volume_descriptor_view pvd{pvd_sector.data() + image.data_offset()};
    const tree_root root{pvd.root_record().extent(), pvd.root_record().data_size()};
    std::unique_ptr<node> primary = read_tree(image, root, false);
    if (const std::optional<tree_root> joliet = joliet_root(image)) {
        std::unique_ptr<node> other = read_tree(image, *joliet, true);
        match_joliet(*primary, *other);
    }
    std::vector<listed_entry> entries;
    flatten(*primary, "", entries);
    return entries;
}

std::string csv_field(const std::string& text)
{
    if (text.find_first_of(",\"\r\n") == std::string::npos) return text;
    std::string quoted = "\"";
    for (char c : text) {
        if (c == '"') quoted += '"';
        quoted += c;
    }
    quoted += '"';
    return quoted;
}

std::string csv_rows(const std::vector<std::vector<std::string>>& rows)
{
    std::string out;
    for (const auto& row : rows) {
        for (std::size_t i = 0; i < row.size(); ++i) {
            if (i) out += ',';
            out += csv_field(row[i]);
        }
        out += '\n';
    }
    return out;
}

// Columns padded to their widest field, the numbers to the right.
std::string aligned_rows(const std::vector<std::vector<std::string>>& rows)
{
    std::string out;
    std::vector<std::size_t> widths(rows[0].size(), 0);
    for (const auto& row : rows)
        for (std::size_t i = 0; i < row.size(); ++i)
            widths[i] = std::max(widths[i], display_width(row[i]));
    for (const auto& row : rows) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i) {
            const std::string pad(widths[i] - display_width(row[i]), ' ');
            const bool number = i >= 2 && i <= 4;
            if (i) line += "  ";
            if (number) line += pad;
            line += row[i];
            if (!number) line += pad;
        }
        line.erase(line.find_last_not_of(' ') + 1);
        out += line + '\n';
    }
    return out;
}

std::string format_listing(const std::vector<listed_entry>& entries, listing_format format)
{
    const char* type_names[] = {"file", "directory"};
    std::vector<std::vector<std::string>> rows{
        {"path", "type", "lba", "sectors", "length", "rock_ridge_name", "joliet_name"}};
    for (const listed_entry& e : entries)
        rows.push_back({e.path, type_names[e.directory ? 1 : 0], std::to_string(e.lba),
                        std::to_string(user_sectors(e.length)), std::to_string(e.length), e.rock_ridge_name,
                        e.joliet_name});
    return format == listing_format::csv ? csv_rows(rows) : aligned_rows(rows);
}

void report_error(const char* path, const char* text)
{
    std::string line = "korvane-patch: ";
    if (path) line += std::string(path) + ": ";
    line += text;
    line += '\n';
    std::fputs(line.c_str(), stderr);
    std::fflush(stderr);
}

int list_image(const char* image_path, listing_format format)
{
    std::string listing;
    try {
        held_file image = open_file(image_path, open_as::read);
        if (image.type == file_type::untrusted) fail(message_id::file_type_not_supported);
        const std::optional<sector_layout> layout = detect_image_layout(image);
        if (!layout) fail(message_id::image_not_supported);
        listing = format_listing(list_primary_tree({image, *layout}), format);
        close_file(image);
    } catch (const failure& caught) {
        const std::string reason = reason_text(caught);
        if (!reason.empty()) report_error(image_path, reason.c_str());
        report_error(image_path, message_text(caught.message));
        return 1;
    }
    // A closed standard output is the null device by now: the listing would be lost.
    if (standard_output_was_closed() || std::fwrite(listing.data(), 1, listing.size(), stdout) != listing.size() ||
        std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report_error(nullptr, message_text(message_id::file_write));
        return 1;
    }
    return 0;
}
