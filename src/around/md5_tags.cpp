// xorriso's checksum tags and checksum array: read and checked before a
// change, moved and computed anew after it.
#include <algorithm>
#include <cstring>
#include <string>

#include "around/checksum_tags.h"
#include "base/md5.h"
#include "iso9660/iso9660.h"
#include "media/media.h"

namespace {

constexpr const char* SUPERBLOCK_TAG = "libisofs_sb_checksum_tag_v1";
constexpr const char* TREE_TAG = "libisofs_tree_checksum_tag_v1";
constexpr const char* SESSION_TAG = "libisofs_checksum_tag_v1";
constexpr const char* TAG_IDS[] = {SUPERBLOCK_TAG, TREE_TAG, SESSION_TAG, "libisofs_rlsb32_checksum_tag_v1"};
constexpr std::uint32_t ENTRY_SIZE = 16;
constexpr int MOST_TAGS = 8;
// Sectors hashed per read in the pass over the session.
constexpr std::uint64_t PASS_SECTORS = 256;

bool parse_number(const std::string& text, std::uint32_t& value)
{
    if (text.empty() || text.size() > 10) return false;
    std::uint64_t v = 0;
    for (char c : text) {
        if (c < '0' || c > '9') return false;
        v = v * 10 + static_cast<std::uint64_t>(c - '0');
    }
    if (v > 0xFFFFFFFFu) return false;
    value = static_cast<std::uint32_t>(v);
    return true;
}

// The tag at the start of a block's user data; none unless it is one whole
// line in the order the tags are written, its self= is the MD5 of the line
// up to its md5= digits, and nothing but zeros follows it.
std::optional<checksum_tag> parse_tag(const std::uint8_t* user)
{
    const std::uint8_t* newline = static_cast<const std::uint8_t*>(std::memchr(user, '\n', USER_SIZE));
    if (newline == nullptr) return std::nullopt;
    if (std::any_of(newline + 1, user + USER_SIZE, [](std::uint8_t b) { return b != 0; })) return std::nullopt;
    const std::string line(user, newline);
    std::vector<std::string> words;
    for (std::size_t at = 0; at <= line.size();) {
        const std::size_t space = std::min(line.find(' ', at), line.size());
        words.push_back(line.substr(at, space - at));
        at = space + 1;
    }
    checksum_tag tag;
    tag.id = words[0];
    if (std::find(std::begin(TAG_IDS), std::end(TAG_IDS), tag.id) == std::end(TAG_IDS)) return std::nullopt;
    const bool with_next = words.size() == 7;
    if (words.size() != (with_next ? 7u : 6u)) return std::nullopt;
    const char* const keys[] = {"pos=", "range_start=", "range_size=", "next=", "md5=", "self="};
    std::vector<std::string> values;
    for (std::size_t i = 1, key = 0; i < words.size(); ++i, ++key) {
        if (!with_next && key == 3) ++key;
        const std::size_t length = std::strlen(keys[key]);
        if (words[i].compare(0, length, keys[key]) != 0) return std::nullopt;
        values.push_back(words[i].substr(length));
    }
    std::uint32_t next = 0;
    if (!parse_number(values[0], tag.pos) || !parse_number(values[1], tag.range_start) ||
        !parse_number(values[2], tag.range_size) || (with_next && !parse_number(values[3], next)))
        return std::nullopt;
    if (with_next) tag.next = next;
    const std::string& self = values.back();
    const std::size_t signed_length = line.size() - std::strlen(" self=") - self.size();
    if (values[values.size() - 2].size() != 32 ||
        self != md5_hex(md5_of(reinterpret_cast<const std::uint8_t*>(line.data()), signed_length)))
        return std::nullopt;
    return tag;
}

std::optional<checksum_tag> tag_at(const sector_file& image, std::uint64_t lba)
{
    if (lba >= image.sectors()) return std::nullopt;
    const byte_buffer sector = read_sectors(image, lba, 1);
    std::optional<checksum_tag> tag = parse_tag(sector.data() + image.data_offset());
    if (tag && tag->pos != lba) return std::nullopt;
    return tag;
}

// ---- Attributes (AAIP "AL" entries) ---------------------------------------
struct attribute {
    std::vector<std::uint8_t> name;
    std::vector<std::uint8_t> value;
    std::vector<user_position> value_at;  // of each value byte
};

// The component bytes of every AL entry of a record's system use and of
// the continuation areas chained to it, with where each byte lies.
struct component_bytes {
    std::vector<std::uint8_t> bytes;
    std::vector<user_position> at;
};

void collect_al_entries(const sector_file& image, std::uint64_t lba, std::uint32_t offset, std::uint32_t skip,
                        component_bytes& out)
{
    using view = system_use_entry_view;
    const byte_buffer sector = read_sectors(image, lba, 1);
    const record_place record{sector.data() + image.data_offset() + offset, lba, offset};
    visit_system_use(image, record, skip, [&](const system_use_entry& entry) {
        if (!entry.view.is("AL") || entry.view.length() < view::NAME) return;
        for (std::uint32_t k = view::NAME; k < entry.view.length(); ++k) {
            out.bytes.push_back(entry.view.bytes[k]);
            out.at.push_back({static_cast<std::uint32_t>(entry.lba), entry.offset + k});
        }
    });
}

// Components in pairs of name and value, each of records that continue
// while their flag's bit 0 is set.
std::vector<attribute> read_attributes(const sector_file& image, std::uint64_t lba, std::uint32_t offset,
                                       std::uint32_t skip)
{
    component_bytes area;
    collect_al_entries(image, lba, offset, skip, area);
    std::vector<attribute> attributes;
    attribute current;
    bool in_value = false;
    for (std::size_t at = 0; at + 2 <= area.bytes.size();) {
        const std::uint8_t flags = area.bytes[at];
        const std::size_t length = area.bytes[at + 1];
        if (at + 2 + length > area.bytes.size()) break;
        for (std::size_t k = at + 2; k < at + 2 + length; ++k) {
            (in_value ? current.value : current.name).push_back(area.bytes[k]);
            if (in_value) current.value_at.push_back(area.at[k]);
        }
        at += 2 + length;
        if (flags & 1) continue;
        if (in_value) {
            attributes.push_back(std::move(current));
            current = {};
        }
        in_value = !in_value;
    }
    return attributes;
}

// "isofs.NAME", written out or with the namespace's short byte 4.
bool is_isofs_name(const std::vector<std::uint8_t>& name, const char* short_name)
{
    const std::string text(name.begin(), name.end());
    return text == std::string("\x04") + short_name || text == std::string("isofs.") + short_name;
}

// A number of the attribute's value: a length byte, then that many bytes,
// the most significant first.
bool read_value_number(const attribute& a, std::size_t& at, std::uint32_t& value, std::size_t* first = nullptr)
{
    if (at >= a.value.size()) return false;
    const std::size_t length = a.value[at++];
    if (length == 0 || length > 4 || at + length > a.value.size()) return false;
    if (first != nullptr) *first = at;
    value = 0;
    for (std::size_t k = 0; k < length; ++k)
        value = value << 8 | a.value[at++];
    return true;
}

// The array as isofs.ca gives it, with the file's index from isofs.cx.
// Sound when its entries are MD5s, it lies inside the image, and its last
// entry is the MD5 of the others.
std::optional<checksum_array> read_array(const sector_file& image, const attribute& ca,
                                         const std::vector<attribute>& file_attributes, bool& sound)
{
    checksum_array array;
    std::size_t at = 0, end_first = 0;
    std::uint32_t size = 0;
    sound = read_value_number(ca, at, array.start) && read_value_number(ca, at, array.end, &end_first) &&
            read_value_number(ca, at, array.count) && read_value_number(ca, at, size) && size == ENTRY_SIZE &&
            std::string(ca.value.begin() + static_cast<std::ptrdiff_t>(at), ca.value.end()) == "MD5" &&
            array.count >= 2 && array.start <= array.end;
    if (!sound) return array;
    array.end_bytes.assign(ca.value_at.begin() + static_cast<std::ptrdiff_t>(end_first),
                           ca.value_at.begin() + static_cast<std::ptrdiff_t>(end_first + ca.value[end_first - 1]));
    const std::uint64_t bytes = std::uint64_t{array.count} * ENTRY_SIZE;
    if (array.end + user_sectors(bytes) > image.sectors()) {
        sound = false;
        return array;
    }
    for (const attribute& a : file_attributes)
        if (is_isofs_name(a.name, "cx")) {
            std::size_t k = 0;
            std::uint32_t index = 0;
            for (; k < a.value.size() && k < 4; ++k)
                index = index << 8 | a.value[k];
            if (a.value.empty() || k != a.value.size() || index == 0 || index + 1 >= array.count) {
                sound = false;
                return array;
            }
            array.target_index = index;
        }
    const byte_buffer entries = read_user_bytes(image, array.end, user_sectors(bytes));
    const md5_digest last = md5_of(entries.data(), bytes - ENTRY_SIZE);
    sound = std::equal(last.begin(), last.end(), entries.begin() + static_cast<std::ptrdiff_t>(bytes - ENTRY_SIZE));
    return array;
}

// The tag's line as it is written, with its self= digest.
std::string tag_line(const checksum_tag& tag, const md5_digest& digest)
{
    std::string line = tag.id + " pos=" + std::to_string(tag.pos) + " range_start=" + std::to_string(tag.range_start) +
                       " range_size=" + std::to_string(tag.range_size);
    if (tag.next) line += " next=" + std::to_string(*tag.next);
    line += " md5=" + md5_hex(digest);
    line += " self=" + md5_hex(md5_of(reinterpret_cast<const std::uint8_t*>(line.data()), line.size())) + "\n";
    return line;
}

// The tags: the superblock's after the terminator, each next= naming the
// next one, the session's last, all over ranges from one start that end
// where they lie. False when the chain is not whole.
bool read_tag_chain(const sector_file& image, std::uint32_t terminator_lba, std::vector<checksum_tag>& tags)
{
    std::optional<checksum_tag> tag = tag_at(image, std::uint64_t{terminator_lba} + 1);
    if (!tag || tag->id != SUPERBLOCK_TAG) return false;
    for (int n = 0; n < MOST_TAGS; ++n) {
        const bool last = tag->id == SESSION_TAG;
        const bool sound = tag->range_start + std::uint64_t{tag->range_size} == tag->pos &&
                           (tags.empty() || tag->range_start == tags.front().range_start) &&
                           last != tag->next.has_value();
        tags.push_back(*tag);
        if (!sound) return false;
        if (last) return true;
        if (*tag->next <= tag->pos) return false;
        tag = tag_at(image, *tag->next);
        if (!tag || (tag->id != TREE_TAG && tag->id != SESSION_TAG)) return false;
    }
    return false;
}

bool names_file_index(const std::vector<attribute>& attributes)
{
    return std::any_of(attributes.begin(), attributes.end(),
                       [](const attribute& a) { return is_isofs_name(a.name, "cx"); });
}

// The digests the pass over the session keeps: the session's from its start,
// and the new data's.
struct checksum_pass {
    const sector_file& image;
    md5_state session;
    std::vector<checksummed_file> files;  // of their data, as the pass reads it
    std::vector<md5_state> file_states;
};

// count plain sectors from lba, a few hundred a read.
void hash_sectors(checksum_pass& pass, std::uint64_t lba, std::uint64_t count)
{
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min(count - done, PASS_SECTORS);
        const byte_buffer sectors = read_sectors(pass.image, lba + done, n);
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint8_t* user = sectors.data() + k * pass.image.sector_size() + pass.image.data_offset();
            md5_update(pass.session, user, USER_SIZE);
            const std::uint64_t at = lba + done + k;
            for (std::size_t f = 0; f < pass.files.size(); ++f) {
                const checksummed_file& file = pass.files[f];
                if (at < file.lba || at >= file.lba + user_sectors(file.new_size)) continue;
                const std::uint64_t left = file.new_size - (at - file.lba) * USER_SIZE;
                md5_update(pass.file_states[f], user,
                           static_cast<std::size_t>(std::min<std::uint64_t>(USER_SIZE, left)));
            }
        }
        done += n;
    }
}

// The tag's block: its line with the digest of what lies before it.
void write_tag(checksum_pass& pass, const checksum_tag& tag)
{
    const std::string line = tag_line(tag, md5_final(pass.session));
    patch_sectors(pass.image, tag.pos, 1, [&](const stored_sectors& sector) {
        std::memset(sector.user_data(0), 0, USER_SIZE);
        std::memcpy(sector.user_data(0), line.data(), line.size());
        md5_update(pass.session, sector.user_data(0), USER_SIZE);
        return true;
    });
}

// The array at lba: the file's entry, entry 0 (the session up to here) and
// the last one (the MD5 of those before it).
void write_array(checksum_pass& pass, const checksum_array& array, std::uint64_t lba)
{
    const std::uint64_t covered = std::uint64_t{array.count - 1} * ENTRY_SIZE;
    patch_sectors(pass.image, lba, user_sectors(covered + ENTRY_SIZE), [&](const stored_sectors& sectors) {
        auto put = [&](std::uint64_t index, const md5_digest& digest) {
            for (std::uint64_t k = 0; k < ENTRY_SIZE; ++k)
                sectors.user_byte(index * ENTRY_SIZE + k) = digest[k];
        };
        for (std::size_t f = 0; f < pass.files.size(); ++f)
            if (pass.files[f].index != 0) put(pass.files[f].index, md5_final(pass.file_states[f]));
        put(0, md5_final(pass.session));
        std::vector<std::uint8_t> entries(covered);
        for (std::uint64_t k = 0; k < covered; ++k)
            entries[k] = sectors.user_byte(k);
        put(array.count - 1, md5_of(entries.data(), entries.size()));
        for (std::uint64_t k = 0; k < sectors.count; ++k)
            md5_update(pass.session, sectors.user_data(k), USER_SIZE);
        return true;
    });
}

// isofs.ca's END, written in the bytes it had.
void move_array_location(const sector_file& image, const checksum_array& array, const extent_moves& moves)
{
    const std::uint32_t end = moves.lba_after(array.end);
    const std::vector<user_position>& at = array.end_bytes;
    for (std::size_t k = 0; k < at.size(); ++k) {
        const user_position moved = moves.position_after(at[k]);
        const auto byte = static_cast<std::uint8_t>(end >> (8 * (at.size() - 1 - k)));
        patch_sectors(image, moved.lba, 1, [&](const stored_sectors& sector) {
            sector.user_data(0)[moved.offset] = byte;
            return true;
        });
    }
}

}  // namespace

bool begins_with_tag_id(const sector_file& image, std::uint64_t lba)
{
    if (lba >= image.sectors()) return false;
    const byte_buffer sector = read_sectors(image, lba, 1);
    const std::uint8_t* user = sector.data() + image.data_offset();
    return std::any_of(std::begin(TAG_IDS), std::end(TAG_IDS),
                       [&](const char* id) { return std::memcmp(user, id, std::strlen(id)) == 0; });
}

image_checksums survey_checksums(const sector_file& image, std::uint32_t terminator_lba, tree_root root,
                                 const found_record& target)
{
    image_checksums found;
    const std::optional<std::uint32_t> skip = announced_skip_at(image, root.lba);
    std::vector<attribute> root_attributes, file_attributes;
    if (skip) {
        root_attributes = read_attributes(image, root.lba, 0, 0);
        file_attributes = read_attributes(image, target.lba, target.offset, *skip);
    }
    const auto ca = std::find_if(root_attributes.begin(), root_attributes.end(),
                                 [](const attribute& a) { return is_isofs_name(a.name, "ca"); });
    const bool tagged = begins_with_tag_id(image, std::uint64_t{terminator_lba} + 1);
    found.found = tagged || ca != root_attributes.end();
    if (!found.found) return found;

    bool sound = !tagged || read_tag_chain(image, terminator_lba, found.tags);
    if (ca != root_attributes.end()) {
        bool array_sound = false;
        found.array = read_array(image, *ca, file_attributes, array_sound);
        // Entry 0 and the tags cover the same session, and the array lies
        // before the session tag.
        const std::uint64_t array_end = found.array->end + user_sectors(std::uint64_t{found.array->count} * ENTRY_SIZE);
        sound = sound && array_sound &&
                (found.tags.empty() ||
                 (found.array->start == found.tags.front().range_start && array_end <= found.tags.back().pos));
    } else {
        // A file's index with no array to hold it.
        sound = sound && !names_file_index(file_attributes);
    }
    found.sound = sound;
    return found;
}

bool checksums_can_follow(const image_checksums& found, const extent_moves& moves,
                          const std::vector<checksummed_file>& files)
{
    for (const checksum_tag& tag : found.tags)
        if (moves.inside_old_extent(tag.pos) || moves.inside_old_extent(tag.range_start) ||
            (tag.next && moves.inside_old_extent(*tag.next)))
            return false;
    if (!found.array) return true;
    const checksum_array& array = *found.array;
    if (moves.inside_old_extent(array.end) || moves.inside_old_extent(array.start)) return false;
    // A file's own entry is known by the time the pass reaches the array.
    const std::uint64_t end = moves.lba_after(array.end);
    for (const checksummed_file& file : files) {
        if (file.old_lba < array.start) return false;
        if (file.index != 0 && file.lba + user_sectors(file.new_size) > end) return false;
    }
    return array.end_bytes.size() >= 4 || end >> (8 * array.end_bytes.size()) == 0;
}

void update_checksums(const sector_file& image, const image_checksums& old, const extent_moves& moves,
                      const std::vector<checksummed_file>& files)
{
    // The array's location lies in the tree the tags cover: first.
    if (old.array) move_array_location(image, *old.array, moves);
    std::vector<checksum_tag> tags = old.tags;
    for (checksum_tag& tag : tags) {
        tag.pos = moves.lba_after(tag.pos);
        tag.range_start = moves.lba_after(tag.range_start);
        tag.range_size = tag.pos - tag.range_start;
        if (tag.next) tag.next = moves.lba_after(*tag.next);
    }

    // One pass from the session's start, in the order the ranges nest: each
    // tag and the array's entry 0 take the digest of what lies before them,
    // and each block is hashed once it is written.
    checksum_pass pass{image, {}, files, std::vector<md5_state>(files.size())};
    std::uint64_t lba = tags.empty() ? moves.lba_after(old.array->start) : tags.front().range_start;
    bool array_left = old.array.has_value();
    const std::uint64_t array_at = array_left ? moves.lba_after(old.array->end) : 0;
    auto array_before = [&](std::uint64_t before) {
        if (!array_left || array_at >= before) return;
        hash_sectors(pass, lba, array_at - lba);
        write_array(pass, *old.array, array_at);
        lba = array_at + user_sectors(std::uint64_t{old.array->count} * ENTRY_SIZE);
        array_left = false;
    };
    for (const checksum_tag& tag : tags) {
        array_before(tag.pos);
        hash_sectors(pass, lba, tag.pos - lba);
        write_tag(pass, tag);
        lba = tag.pos + 1;
    }
    array_before(UINT64_MAX);
}

follower checksum_tags_follower(bool tags_seen, const image_checksums& found,
                                const std::vector<checksummed_file>& files)
{
    follower f;
    f.can_follow = [tags_seen, found, files](const extent_moves& moves) -> std::optional<follow_refusal> {
        if ((tags_seen && !found.found) || (found.found && !found.sound)) return follow_refusal{};
        if (!found.found || checksums_can_follow(found, moves, files)) return std::nullopt;
        return follow_refusal{in_place(moves) ? message_id::change_not_supported : message_id::layout_not_resizable};
    };
    f.apply = [found, files](const sector_file& target, const extent_moves& moves) {
        if (found.found) update_checksums(target, found, moves, files);
    };
    return f;
}
