// The verify pass of a patch: the new image read back through its own
// records before it is installed, against the new data and against what the
// old image read before anything was written.
#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "around/boot.h"
#include "base/md5.h"
#include "iso9660/iso9660.h"
#include "job/job.h"
#include "job/patch.h"
#include "media/media.h"
#include "sector/sector.h"

namespace {

// Sectors read at a time.
constexpr std::uint64_t VERIFY_CHUNK_SECTORS = 256;

// What a raw sector is, where it is valid for its address.
constexpr std::uint8_t NOT_VALID = 0;
constexpr std::uint8_t VALID_MODE1 = 1;
constexpr std::uint8_t VALID_FORM1 = 2;
constexpr std::uint8_t VALID_FORM2 = 3;
constexpr std::uint8_t ANY_VALID = 255;  // expected of new data: whichever form it was given

// Bytes of a moved boot file that follow its new LBA: its table's LBA and
// sum, and GRUB's pointer to itself.
constexpr std::pair<std::uint64_t, std::uint64_t> BOOT_FILE_MOVING_BYTES[] = {
    {info_table_view::LBA, info_table_view::LBA + 4},
    {info_table_view::CHECKSUM, info_table_view::CHECKSUM + 4},
    {GRUB_BOOT_INFO, GRUB_BOOT_INFO + 8}};

// A raw sector's form, when encoding it for lba gives its own bytes back.
std::uint8_t sector_form(const std::uint8_t* sector, std::uint64_t lba, sector_layout layout, std::uint8_t* scratch)
{
    const std::uint64_t size = sector_size_of(layout);
    sector_layout as = layout;
    std::uint8_t form = NOT_VALID;
    if (layout == sector_layout::mode2_2336) {
        form = is_form2(sector) ? VALID_FORM2 : VALID_FORM1;
    } else if (is_mode1_sector(sector)) {
        form = VALID_MODE1;
        as = sector_layout::raw_mode1_2352;
    } else if (is_mode2_sector(sector)) {
        form = is_form2(sector + MODE2_SUBHEADER) ? VALID_FORM2 : VALID_FORM1;
        as = sector_layout::raw_mode2_2352;
    } else {
        return NOT_VALID;
    }
    std::memcpy(scratch, sector, size);
    encode_sector(scratch, static_cast<std::int32_t>(lba), as, false);
    return std::memcmp(scratch, sector, size) == 0 ? form : NOT_VALID;
}

bool is_raw(sector_layout layout)
{
    return layout != sector_layout::user_data_2048;
}

// Every sector's form, from LBA 0 on.
std::vector<std::uint8_t> sector_forms(const sector_file& image)
{
    std::vector<std::uint8_t> forms;
    if (!is_raw(image.layout)) return forms;
    const std::uint64_t total = image.sectors();
    forms.resize(total);
    byte_buffer scratch = allocate_zeroed(1, image.sector_size());
    for (std::uint64_t lba = 0; lba < total;) {
        const std::uint64_t n = std::min(total - lba, VERIFY_CHUNK_SECTORS);
        const byte_buffer sectors = read_sectors(image, lba, n);
        for (std::uint64_t k = 0; k < n; ++k)
            forms[lba + k] =
                sector_form(sectors.data() + k * image.sector_size(), lba + k, image.layout, scratch.data());
        lba += n;
    }
    return forms;
}

// A record's name as a path component: an identifier of 16-bit units (a
// Joliet tree's) taken as UCS-2, a version suffix dropped.
std::string printable_name(const directory_record_view& record, bool primary)
{
    const auto* name = reinterpret_cast<const char*>(record.name());
    std::string out;
    if (!primary && record.name_length() % 2 == 0) {
        for (std::uint32_t i = 0; i + 1 < record.name_length(); i += 2) {
            const std::uint32_t c = get_be16(record.name() + i);
            if (c < 0x80) {
                out += static_cast<char>(c);
            } else if (c < 0x800) {
                out += static_cast<char>(0xC0 | (c >> 6));
                out += static_cast<char>(0x80 | (c & 0x3F));
            } else {
                out += static_cast<char>(0xE0 | (c >> 12));
                out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
                out += static_cast<char>(0x80 | (c & 0x3F));
            }
        }
    } else {
        out.assign(name, strnlen(name, record.name_length()));
    }
    const std::size_t semicolon = out.rfind(';');
    if (semicolon != std::string::npos && out.size() - semicolon <= 6) out.resize(semicolon);
    return out;
}

// The records of a tree in walk order. A directory whose data would run
// past the image's end is not entered (unread is set): its records would be
// whatever follows it. The walk passes over loops, so a damaged new image
// shows in its records instead of failing the run.
std::vector<verify_record> read_records(const sector_file& image, tree_root root, bool primary,
                                        std::set<std::uint64_t>* walked, bool* unread)
{
    std::vector<verify_record> records;
    std::vector<std::string> directories{""};
    const std::uint64_t sectors = image.sectors();
    const auto inside = [&](std::uint32_t extent, std::uint32_t size) {
        if (std::uint64_t{extent} + user_sectors(size) <= sectors) return true;
        if (unread) *unread = true;
        return false;
    };
    if (!inside(root.lba, root.size)) return records;
    tree_visitor visitor;
    visitor.pass_over = true;
    visitor.enter_sector = [&](std::uint64_t lba) {
        if (lba < sectors) return true;
        if (unread) *unread = true;
        return false;
    };
    visitor.visit = [&](walked_record& r) {
        record_answer answer;
        if (r.shape != record_shape::whole) return answer;
        const directory_record_view record = r.view();
        if (record.is_own_or_parent()) return answer;
        const auto depth = static_cast<std::size_t>(r.depth);
        directories.resize(depth + 1);
        verify_record found;
        found.path = directories[depth] + "/" + printable_name(record, primary);
        found.name.assign(reinterpret_cast<const char*>(record.name()), record.name_length());
        found.depth = r.depth;
        found.directory = record.is_directory();
        found.extent = record.extent();
        found.length = record.data_size();
        found.position = r.position;
        if (found.directory && inside(found.extent, found.length)) {
            directories.push_back(found.path);
            answer.descend = true;
            answer.extent = found.extent;
            answer.size = found.length;
        }
        records.push_back(std::move(found));
        return answer;
    };
    const tree_walk walk = walk_tree(image, root, visitor);
    if (walked) walked->insert(walk.walked.begin(), walk.walked.end());
    return records;
}

// The primary tree's root, then every other tree's once.
std::vector<tree_root> roots_of(const sector_file& image)
{
    const std::vector<tree_descriptor> trees = tree_descriptors(image, read_descriptor_set(image));
    std::vector<tree_root> roots{trees.front().root()};
    for (const tree_descriptor& tree : other_trees(trees))
        roots.push_back(tree.root());
    return roots;
}

// The digest of a file's data: per stored sector the bytes a run keeps
// when it moves the sector (the user data of a Mode 1 sector, everything
// after the header of a Mode 2 one, the whole of any other), with what kind
// of sector it is. A boot file leaves out the bytes that follow its LBA.
md5_digest data_digest(const sector_file& image, std::uint32_t extent, std::uint32_t length, bool boot_file)
{
    md5_state md5;
    const std::uint64_t count = user_sectors(length);
    const std::uint64_t size = image.sector_size();
    byte_buffer sector = allocate_zeroed(1, size);
    for (std::uint64_t done = 0; done < count;) {
        const std::uint64_t n = std::min(count - done, VERIFY_CHUNK_SECTORS);
        const byte_buffer sectors = read_sectors(image, extent + done, n);
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint64_t at = (done + k) * USER_SIZE;  // the file's byte at the sector's user data
            const std::uint64_t bytes = std::min<std::uint64_t>(USER_SIZE, length - at);
            const std::uint8_t* s = sectors.data() + k * size;
            if (boot_file) {
                std::memcpy(sector.data(), s, size);
                for (const auto& [from, to] : BOOT_FILE_MOVING_BYTES)
                    for (std::uint64_t b = std::max(from, at); b < std::min(to, at + USER_SIZE); ++b)
                        sector[image.data_offset() + b - at] = 0;
                s = sector.data();
            }
            std::uint8_t kind = 0;
            if (image.layout == sector_layout::user_data_2048) {
                md5_update(md5, s, bytes);
            } else if (image.layout == sector_layout::mode2_2336) {
                md5_update(md5, s, size);
            } else if (is_mode1_sector(s)) {
                kind = 1;
                md5_update(md5, &kind, 1);
                md5_update(md5, s + SECTOR_USER_DATA, bytes);
            } else if (is_mode2_sector(s)) {
                kind = 2;
                md5_update(md5, &kind, 1);
                md5_update(md5, s + MODE2_SUBHEADER, size - MODE2_SUBHEADER);
            } else {
                md5_update(md5, &kind, 1);
                md5_update(md5, s, size);
            }
        }
        done += n;
    }
    return md5_final(md5);
}

bool contains(const std::vector<std::uint32_t>& values, std::uint32_t value)
{
    return std::find(values.begin(), values.end(), value) != values.end();
}

bool meets(const std::vector<sector_range>& ranges, const std::set<std::uint64_t>& sectors, sector_range data)
{
    if (data.first >= data.end) return false;
    for (const sector_range& r : ranges)
        if (r.first < data.end && data.first < r.end) return true;
    const auto next = sectors.lower_bound(data.first);
    return next != sectors.end() && *next < data.end;
}

// Whether an old record is one of the names of an entry's file: its own
// record, or a file record with its extent and its non-zero length.
bool names_entry(const replace_plan& plan, const verify_record& record, bool primary)
{
    if (record.directory) return false;
    if (primary && record.position == plan.record_pos) return true;
    return plan.old_size != 0 && record.extent == plan.file_lba && record.length == plan.old_size;
}

// The entry whose file an old record names, or entries.size().
std::size_t entry_named(const patch_plan& patch, const verify_record& record, bool primary)
{
    for (std::size_t k = 0; k < patch.entries.size(); ++k)
        if (names_entry(patch.entries[k], record, primary)) return k;
    return patch.entries.size();
}

// Whether the entry's file, as the new image's records give it, reads the
// new data: each sector what the write must have produced, a boot file's
// table as it is filled in.
// Whole raw sectors of new data, n of them from the done-th: each with a
// fresh header and the checks of its own form, as the write makes them.
bool raw_sectors_match(const replace_plan& plan, const sector_file& image, std::uint32_t extent, std::uint64_t done,
                       std::uint64_t n, const std::uint8_t* sectors, std::uint8_t* expected)
{
    const std::uint64_t size = image.sector_size();
    const std::uint64_t unit = plan.new_data_unit;
    std::uint8_t raw[RAW_SECTOR_SIZE] = {};
    std::uint8_t stored[RAW_SECTOR_SIZE] = {};
    read_bytes_into(plan.new_data, done * unit, n * unit, expected);
    const std::uint64_t from = unit == RAW_SECTOR_SIZE ? 0 : MODE2_2336_START;
    const std::uint64_t to = image.layout == sector_layout::raw_mode2_2352 ? 0 : MODE2_2336_START;
    for (std::uint64_t k = 0; k < n; ++k) {
        std::memcpy(raw + from, expected + k * unit, unit);
        std::memcpy(stored, raw + to, size);
        encode_sector(stored, static_cast<std::int32_t>(extent + done + k), image.layout, false);
        if (std::memcmp(stored, sectors + k * size, size) != 0) return false;
    }
    return true;
}

// User data of new data, n sectors from the done-th, the last one
// zero-padded; a boot information table's fields are checked apart.
bool user_data_matches(const replace_plan& plan, const sector_file& image, std::uint64_t done, std::uint64_t n,
                       const std::uint8_t* sectors, std::uint8_t* expected, bool fills_table)
{
    const std::uint64_t size = image.sector_size();
    const std::uint64_t bytes = std::min<std::uint64_t>(plan.new_size - done * USER_SIZE, n * USER_SIZE);
    read_bytes_into(plan.new_data, done * USER_SIZE, bytes, expected);
    std::memset(expected + bytes, 0, n * USER_SIZE - bytes);
    for (std::uint64_t k = 0; k < n; ++k) {
        const std::uint8_t* data = sectors + k * size + image.data_offset();
        std::uint8_t* want = expected + k * USER_SIZE;
        if (fills_table && done + k == 0)
            std::memcpy(want + info_table_view::PVD, data + info_table_view::PVD,
                        info_table_view::CHECKSUM + 4 - info_table_view::PVD);
        if (std::memcmp(want, data, USER_SIZE) != 0) return false;
    }
    return true;
}

bool reads_new_data(const replace_plan& plan, const sector_file& image, const found_record& record, bool fills_table)
{
    if ((record.flags & FLAG_DIRECTORY) != 0 || record.size != plan.new_size) return false;
    if (std::uint64_t{record.extent} + plan.new_sectors > image.sectors()) return false;
    const std::uint64_t unit = plan.new_data_unit;
    byte_buffer expected = allocate_zeroed(std::min(plan.new_sectors, VERIFY_CHUNK_SECTORS), unit ? unit : USER_SIZE);
    for (std::uint64_t done = 0; done < plan.new_sectors;) {
        const std::uint64_t n = std::min(plan.new_sectors - done, VERIFY_CHUNK_SECTORS);
        const byte_buffer sectors = read_sectors(image, record.extent + done, n);
        const bool same = unit != 0
                              ? raw_sectors_match(plan, image, record.extent, done, n, sectors.data(), expected.data())
                              : user_data_matches(plan, image, done, n, sectors.data(), expected.data(), fills_table);
        if (!same) return false;
        done += n;
    }
    if (!fills_table) return true;
    const byte_buffer first = read_sectors(image, record.extent, 1);
    const info_table_view table{const_cast<std::uint8_t*>(first.data() + image.data_offset())};
    return table.pvd_lba() == PVD_LBA && table.file_lba() == record.extent && table.file_length() == plan.new_size &&
           table.checksum() == stored_info_table_sum(image, record.extent, plan.new_size);
}

[[noreturn]] void differs(job_events& events, const verify_finding& finding)
{
    events.found(finding);
    events.about(WHOLE_RUN);
    fail(message_id::verify_failed);
}

[[noreturn]] void entry_differs(const patch_plan& patch, std::size_t entry)
{
    patch.events->about(entry);
    fail(message_id::verify_failed);
}

// The new image's trees hold the old ones' records, in the same order.
std::vector<std::vector<verify_record>> check_trees(job_events& events, const sector_file& image,
                                                    const verify_baseline& before)
{
    const std::vector<tree_root> roots = roots_of(image);
    if (roots.size() != before.trees.size()) differs(events, {finding_id::other_records, {}});
    std::vector<std::vector<verify_record>> trees;
    for (std::size_t t = 0; t < roots.size(); ++t) {
        const std::vector<verify_record>& old = before.trees[t];
        bool unread = false;
        trees.push_back(read_records(image, roots[t], t == 0, nullptr, &unread));
        const std::vector<verify_record>& now = trees.back();
        for (std::size_t i = 0; i < std::min(old.size(), now.size()); ++i) {
            const verify_record& o = old[i];
            if (o.name != now[i].name || o.depth != now[i].depth || o.directory != now[i].directory ||
                (o.directory && o.length != now[i].length))
                differs(events, {finding_id::other_records, o.path});
        }
        if (now.size() > old.size()) differs(events, {finding_id::other_records, now[old.size()].path});
        if (old.size() > now.size()) differs(events, {finding_id::other_records, old[now.size()].path});
        if (unread && !before.cut_short[t]) differs(events, {finding_id::other_records, {}});
    }
    return trees;
}

// Raw layouts: every sector that was valid for its address is valid for
// the one it has now, in the same form; new data is valid in its own.
// The form each sector of the new image must have: the one its old
// counterpart had where it was valid, any valid one for new data.
std::vector<std::uint8_t> expected_forms(const patch_plan& patch, const sector_file& image,
                                         const verify_baseline& before)
{
    std::vector<std::uint8_t> expected(image.sectors(), NOT_VALID);
    for (std::uint64_t lba = 0; lba < before.sector_forms.size(); ++lba) {
        if (before.sector_forms[lba] == NOT_VALID) continue;
        const bool replaced = std::any_of(patch.entries.begin(), patch.entries.end(), [&](const replace_plan& p) {
            return lba >= p.file_lba && lba < std::uint64_t{p.file_lba} + p.old_sectors;
        });
        if (replaced) continue;
        const std::uint64_t now = patch.rebuild ? lba + static_cast<std::uint64_t>(patch.moves.shift_of(lba)) : lba;
        if (now < expected.size()) expected[now] = before.sector_forms[lba];
    }
    for (std::size_t k = 0; k < patch.entries.size(); ++k)
        for (std::uint64_t lba = patch.new_lbas[k];
             lba < patch.new_lbas[k] + patch.entries[k].new_sectors && lba < expected.size(); ++lba)
            expected[lba] = ANY_VALID;
    return expected;
}

// A sector that is not valid as it must be: the entry whose new data it
// holds, if any, then the sector.
[[noreturn]] void sector_differs(const patch_plan& patch, std::uint64_t lba, bool new_data)
{
    for (std::size_t e = 0; new_data && e < patch.entries.size(); ++e)
        if (lba >= patch.new_lbas[e] && lba < patch.new_lbas[e] + patch.entries[e].new_sectors) entry_differs(patch, e);
    differs(*patch.events, {finding_id::sector_not_valid, {}, lba});
}

void check_sectors(const patch_plan& patch, const sector_file& image, const verify_baseline& before)
{
    if (before.sector_forms.empty()) return;
    const std::vector<std::uint8_t> expected = expected_forms(patch, image, before);
    byte_buffer scratch = allocate_zeroed(1, image.sector_size());
    for (std::uint64_t lba = 0; lba < expected.size();) {
        const std::uint64_t n = std::min<std::uint64_t>(expected.size() - lba, VERIFY_CHUNK_SECTORS);
        const byte_buffer sectors = read_sectors(image, lba, n);
        for (std::uint64_t k = 0; k < n; ++k) {
            const std::uint8_t want = expected[lba + k];
            if (want == NOT_VALID) continue;
            const std::uint8_t form =
                sector_form(sectors.data() + k * image.sector_size(), lba + k, image.layout, scratch.data());
            if (form == NOT_VALID || (want != ANY_VALID && form != want))
                sector_differs(patch, lba + k, want == ANY_VALID);
        }
        lba += n;
    }
}

}  // namespace

namespace {

// What the run rewrites whatever it does: files on it are not compared.
// The boot files the catalogs load go to before.
std::vector<sector_range> rewritten_sectors(const patch_plan& patch, verify_baseline& before)
{
    const replace_plan& first = patch.entries.front();
    const sector_file image{patch.image(), first.layout};
    std::vector<sector_range> rewritten{{0, std::uint64_t{first.descriptors_end()} + 1}};
    for (const path_table& table : distinct_path_tables(first.trees))
        rewritten.push_back({table.lba, table.lba + user_sectors(table.size)});
    for (const volume_descriptor& d : first.descriptors.descriptors) {
        if (d.type != DESCRIPTOR_BOOT_RECORD) continue;
        const boot_catalog catalog = read_boot_catalog(image, d.lba);
        if (catalog.catalog_lba != 0)
            rewritten.push_back({catalog.catalog_lba, catalog.catalog_lba + std::uint64_t{1}});
        for (const boot_entry& entry : catalog.entries)
            if (!contains(before.boot_files, entry.load_rba)) before.boot_files.push_back(entry.load_rba);
    }
    for (const replace_plan& p : patch.entries)
        rewritten.push_back({p.file_lba, std::uint64_t{p.file_lba} + p.old_sectors});
    // A Video CD's tables take the tracks' new addresses: they are checked
    // against what the old ones become.
    if (patch.rebuild) {
        before.video_cd = video_cd_tables_after(image, patch.video_cd_tables, patch.moves, replaced_extents(patch));
        for (const vcd_table& table : patch.video_cd_tables)
            rewritten.push_back({table.extent, table.extent + user_sectors(table.size)});
    }
    return rewritten;
}

}  // namespace

verify_baseline read_verify_baseline(const patch_plan& patch)
{
    const replace_plan& first = patch.entries.front();
    const sector_file image{patch.image(), first.layout};
    verify_baseline before;
    const std::vector<sector_range> rewritten = rewritten_sectors(patch, before);

    std::set<std::uint64_t> directories;
    const std::vector<tree_root> roots = roots_of(image);
    for (std::size_t t = 0; t < roots.size(); ++t) {
        bool unread = false;
        before.trees.push_back(read_records(image, roots[t], t == 0, &directories, &unread));
        before.cut_short.push_back(unread);
    }

    std::set<std::pair<std::uint32_t, std::uint32_t>> files;
    for (std::size_t t = 0; t < before.trees.size(); ++t)
        for (const verify_record& r : before.trees[t])
            if (!r.directory && entry_named(patch, r, t == 0) == patch.entries.size())
                files.insert({r.extent, r.length});
    const std::uint64_t sectors = image.sectors();
    for (const auto& [extent, length] : files) {
        verify_digest d;
        d.extent = extent;
        d.length = length;
        const sector_range data{extent, extent + user_sectors(length)};
        d.compared = data.end <= sectors && !meets(rewritten, directories, data);
        if (d.compared) d.digest = data_digest(image, extent, length, contains(before.boot_files, extent));
        before.files.push_back(d);
    }
    before.sector_forms = sector_forms(image);
    return before;
}

namespace {

using digest_map = std::map<std::pair<std::uint32_t, std::uint32_t>, md5_digest>;

// A file no entry names, o as it was and n as it is: its old bytes, each
// extent and length hashed once.
void check_other_file(job_events& events, const sector_file& image, const verify_baseline& before,
                      const verify_record& o, const verify_record& n, digest_map& digests)
{
    const auto old = std::lower_bound(before.files.begin(), before.files.end(), std::pair(o.extent, o.length),
                                      [](const verify_digest& d, const std::pair<std::uint32_t, std::uint32_t>& key) {
                                          return std::pair(d.extent, d.length) < key;
                                      });
    if (old == before.files.end() || !old->compared) return;
    if (n.length != o.length || std::uint64_t{n.extent} + user_sectors(n.length) > image.sectors())
        differs(events, {finding_id::other_bytes, o.path});
    const auto key = std::pair(n.extent, n.length);
    auto digest = digests.find(key);
    if (digest == digests.end())
        digest =
            digests.emplace(key, data_digest(image, n.extent, n.length, contains(before.boot_files, o.extent))).first;
    if (digest->second != old->digest) differs(events, {finding_id::other_bytes, o.path});
}

// Every other record, in every tree: an entry's other names give its new
// data (found: each entry's record in the new image), the others read what
// they read.
void check_other_records(const patch_plan& patch, const sector_file& image, const verify_baseline& before,
                         const std::vector<std::vector<verify_record>>& trees, const std::vector<found_record>& found)
{
    digest_map digests;
    for (std::size_t t = 0; t < trees.size(); ++t)
        for (std::size_t i = 0; i < trees[t].size(); ++i) {
            const verify_record& o = before.trees[t][i];
            const verify_record& n = trees[t][i];
            if (o.directory) continue;
            const std::size_t k = entry_named(patch, o, t == 0);
            if (k < patch.entries.size()) {
                // An empty file's location is nobody's data: its names may differ there.
                if (n.length != found[k].size || (n.length != 0 && n.extent != found[k].extent))
                    entry_differs(patch, k);
                continue;
            }
            check_other_file(*patch.events, image, before, o, n, digests);
        }
}

}  // namespace

void verify_new_image(const patch_plan& patch, const verify_baseline& before, const held_file& new_image)
{
    job_events& events = *patch.events;
    events.step(progress_step::verifying);
    const replace_plan& first = patch.entries.front();
    const sector_file image{new_image, first.layout};
    // The image's length and the volume's size as the patch leaves them.
    if (static_cast<std::int64_t>(image.sectors()) != static_cast<std::int64_t>(first.image_sectors) + patch.delta)
        differs(events, {finding_id::other_records, {}});
    byte_buffer pvd = read_sectors(image, PVD_LBA, 1);
    if (volume_descriptor_view{pvd.data() + image.data_offset()}.volume_space_size() != patch.new_volume_sectors)
        differs(events, {finding_id::other_records, {}});
    const std::vector<std::vector<verify_record>> trees = check_trees(events, image, before);
    const tree_root root = roots_of(image).front();

    // Each entry through the same lookup as the run's.
    std::vector<found_record> found;
    for (std::size_t k = 0; k < patch.entries.size(); ++k) {
        const replace_plan& plan = patch.entries[k];
        const std::optional<found_record> record = find_named_file(image, plan.file_path, root).record;
        const bool fills_table = plan.fills_info_table && contains(before.boot_files, plan.file_lba);
        if (!record || !reads_new_data(plan, image, *record, fills_table)) entry_differs(patch, k);
        found.push_back(*record);
    }

    check_other_records(patch, image, before, trees, found);
    for (const vcd_new_table& table : before.video_cd)
        if (read_vcd_table(image, table.table) != table.bytes)
            differs(events, {finding_id::other_bytes, table.table.path});
    check_sectors(patch, image, before);
}
