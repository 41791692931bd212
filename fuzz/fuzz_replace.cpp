// libFuzzer target: one whole replacement, as the command line runs it, on an
// image, a path argument and a new data file built from the input.
//
// The input format is in input_format.h.
//
// After every run the target checks what must hold for any input, and aborts
// on a breach:
// - a refusal while planning, or a failed rebuild, leaves the image
//   byte-identical;
// - an in-place run changes nothing but the file's extent, which then holds
//   the new data, and the data length in the file's record;
// - a rebuild leaves no temporary image, gives an image of the old sector
//   count plus delta with the new data at the file's LBA, every Mode 1 sector
//   addressed for where it now lies and every other raw sector's non-user
//   bytes as they were;
// - an in-place run that passed its plan does not fail halfway, and a
//   rebuild that passed it does not fail inside the walk of the tree;
// - after a successful run, every file the harness's own walker lists whose
//   data lies clear of the file's old extent and of the descriptors, path
//   tables and directories reads exactly its old bytes, and the file's names
//   (its record and every file record with its extent and its old non-zero
//   length) read the new data.
//
// KORVANE_FUZZ_OUTCOMES=FILE tallies the outcome of every run (the failure
// line, or the kind of success) and appends the tally to FILE when the
// process exits; with -fork each worker appends its own.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "harness.h"
#include "input_format.h"
#include "iso9660/iso9660.h"
#include "job/job.h"
#include "media/media.h"
#include "sector/sector.h"

namespace {

using harness::breach;
using harness::read_whole;
using harness::record;
using harness::same_text;

constexpr const char* IMAGE_NAME = "image.bin";
constexpr const char* NEW_DATA_NAME = "new.bin";
constexpr const char* DIRECTORY_NAME = "subdir";

constexpr std::uint8_t SYNC[12] = {0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x00};

// The layout of the image of the run under way, as its plan found it.
sector_layout run_layout = sector_layout::user_data_2048;
byte_buffer new_data_pattern;

void remove_run_files()
{
    for (const char* name : {IMAGE_NAME, NEW_DATA_NAME, TEMP_IMAGE_NAME})
        ::unlink(name);
}

void expect_image_unchanged(const byte_buffer& before, const char* after_what)
{
    const byte_buffer after = read_whole(IMAGE_NAME);
    if (after.size() != before.size())
        breach("%s changed the image's length from %zu to %zu", after_what, before.size(), after.size());
    auto [a, b] = std::mismatch(before.begin(), before.end(), after.begin());
    if (a != before.end())
        breach("%s changed the image at byte %zu", after_what, static_cast<std::size_t>(a - before.begin()));
}

std::uint8_t bcd(std::uint32_t value)
{
    return static_cast<std::uint8_t>(value / 10 * 16 + value % 10);
}

bool looks_mode1(const std::uint8_t* sector)
{
    if (std::memcmp(sector, SYNC, sizeof SYNC) != 0 || sector[15] != 1) return false;
    return std::all_of(sector + 2068, sector + 2076, [](std::uint8_t b) { return b == 0; });
}

void expect_mode1_for(const std::uint8_t* sector, std::uint64_t lba, const char* what)
{
    const std::uint32_t address = static_cast<std::uint32_t>(lba) + 150;
    const std::uint8_t header[4] = {bcd(address / 4500), bcd(address / 75 % 60), bcd(address % 75), 1};
    if (!looks_mode1(sector) || std::memcmp(sector + 12, header, sizeof header) != 0)
        breach("%s: sector %llu is not a Mode 1 sector addressed for its LBA", what,
               static_cast<unsigned long long>(lba));
}

// The user data of file sector k of the new data, zero-padded.
void expected_file_sector(const byte_buffer& new_data, std::uint64_t k, std::uint8_t* out)
{
    std::memset(out, 0, USER_SIZE);
    const std::uint64_t from = k * USER_SIZE;
    if (from < new_data.size())
        std::memcpy(out, new_data.data() + from, std::min<std::uint64_t>(USER_SIZE, new_data.size() - from));
}

// The harness's own listing of an image's tree, independent of the tool's
// walker: every file record in walk order, and the sectors of every
// directory walked. Sectors of the replaced file's extent (first, end) are
// not read as directory data: they are the file's data.
struct listed_file {
    std::uint64_t position;  // of the record
    std::uint32_t lba;
    std::uint32_t size;
};
struct tree_listing {
    std::vector<listed_file> files;
    std::vector<std::uint64_t> directory_sectors;
};

void list_directory(const byte_buffer& image, std::uint32_t lba, std::uint32_t size, std::uint64_t first,
                    std::uint64_t end, int depth, tree_listing& out);

// The records of one directory sector at lba, files listed and
// subdirectories walked.
void list_sector(const byte_buffer& image, std::uint64_t lba, std::uint32_t size, std::uint64_t first,
                 std::uint64_t end, int depth, tree_listing& out)
{
    const std::uint64_t sector_size = sector_size_of(run_layout);
    const std::uint64_t data_offset = data_offset_of(run_layout);
    const std::uint8_t* user = image.data() + lba * sector_size + data_offset;
    for (std::uint32_t offset = 0; offset < USER_SIZE && offset < size;) {
        const std::uint32_t length = user[offset];
        if (length == 0 || length > USER_SIZE - offset) break;
        if (length >= 34) {
            const std::uint8_t* record = user + offset;
            if (33u + record[32] > USER_SIZE - offset) break;
            const std::uint32_t extent = get_le32(record + 2);
            const std::uint32_t data_length = get_le32(record + 10);
            const bool own_or_parent = record[32] == 1 && record[33] <= 1;
            if (!(record[25] & 2))
                out.files.push_back({lba * sector_size + data_offset + offset, extent, data_length});
            else if (!own_or_parent)
                list_directory(image, extent, data_length, first, end, depth + 1, out);
        }
        offset += length;
    }
}

void list_directory(const byte_buffer& image, std::uint32_t lba, std::uint32_t size, std::uint64_t first,
                    std::uint64_t end, int depth, tree_listing& out)
{
    const std::uint64_t sector_size = sector_size_of(run_layout);
    const std::uint64_t sectors = (std::uint64_t{size} + USER_SIZE - 1) / USER_SIZE;
    if (depth > MAX_DIRECTORY_DEPTH || sectors == 0) return;
    for (std::uint64_t s = 0; s < sectors; ++s) {
        const std::uint64_t at = lba + s;
        // As the tool's own walks: nothing past the end, no sector twice, the
        // descriptors never taken for a directory.
        if ((at + 1) * sector_size > image.size()) return;
        if (at == 16 || at == 17 || (at >= first && at < end) ||
            std::find(out.directory_sectors.begin(), out.directory_sectors.end(), at) != out.directory_sectors.end())
            continue;
        out.directory_sectors.push_back(at);
        list_sector(image, at, size, first, end, depth, out);
    }
}

tree_listing list_tree(const byte_buffer& image, std::uint64_t first, std::uint64_t end)
{
    tree_listing out;
    const std::uint64_t sector_size = sector_size_of(run_layout);
    const std::uint8_t* pvd = image.data() + 16 * sector_size + data_offset_of(run_layout);
    list_directory(image, get_le32(pvd + 158), get_le32(pvd + 166), first, end, 0, out);
    return out;
}

// Sectors the tool rewrites besides file data: descriptors, path tables and
// directories. A file whose data lies there reads what they now hold.
bool overlaps_metadata(const byte_buffer& image, const tree_listing& tree, std::uint64_t lba, std::uint64_t count)
{
    auto hit = [&](std::uint64_t first, std::uint64_t n) { return first < lba + count && first + n > lba; };
    if (hit(16, 2)) return true;
    for (std::uint64_t d : tree.directory_sectors)
        if (hit(d, 1)) return true;
    const std::uint8_t* pvd = image.data() + 16 * sector_size_of(run_layout) + data_offset_of(run_layout);
    const std::uint64_t table_sectors = (std::uint64_t{get_le32(pvd + 132)} + USER_SIZE - 1) / USER_SIZE;
    for (const path_table_field& field : PATH_TABLE_FIELDS) {
        const std::uint32_t stored = get_le32(pvd + field.offset);
        const std::uint32_t at = field.big_endian ? swap_bytes32(stored) : stored;
        if (at != 0 && hit(at, table_sectors)) return true;
    }
    return false;
}

bool same_user_data(const byte_buffer& a, std::uint64_t a_lba, const byte_buffer& b, std::uint64_t b_lba,
                    std::uint64_t length)
{
    const std::uint64_t sector_size = sector_size_of(run_layout);
    const std::uint64_t data_offset = data_offset_of(run_layout);
    for (std::uint64_t k = 0; k * USER_SIZE < length; ++k) {
        const std::uint64_t n = std::min<std::uint64_t>(USER_SIZE, length - k * USER_SIZE);
        if (std::memcmp(a.data() + (a_lba + k) * sector_size + data_offset,
                        b.data() + (b_lba + k) * sector_size + data_offset, n) != 0)
            return false;
    }
    return true;
}

bool is_same_file(const replace_plan& plan, const listed_file& f)
{
    return f.position == harness::stored_byte(plan.layout, plan.record_pos) ||
           (plan.old_size > 0 && f.lba == plan.file_lba && f.size == plan.old_size);
}

// Nothing but the named file changes: every file the harness lists whose
// data lies clear of the replaced file's old extent and of the metadata
// reads exactly its old bytes, and the file's names read the new data.
void check_files(const replace_plan& plan, const byte_buffer& before)
{
    const byte_buffer after = read_whole(IMAGE_NAME);
    const std::uint64_t sector_size = sector_size_of(run_layout);
    const std::uint64_t first = plan.file_lba;
    const std::uint64_t old_end = first + plan.old_sectors;
    const std::uint64_t new_end = first + plan.new_sectors;
    const tree_listing old_tree = list_tree(before, first, old_end);
    // In place the tool writes where the record says, descriptors and
    // directories included: then there is no tree left to compare.
    if (overlaps_metadata(before, old_tree, first, std::max<std::uint64_t>(plan.old_sectors, plan.new_sectors))) {
        record("note: the file's data lay over the descriptors, path tables or directories");
        return;
    }
    const tree_listing new_tree = list_tree(after, first, new_end);
    if (old_tree.files.size() != new_tree.files.size())
        breach("the tree lists %zu files after the run, %zu before", new_tree.files.size(), old_tree.files.size());
    const std::uint64_t old_sectors = before.size() / sector_size;
    const std::uint64_t new_sectors = after.size() / sector_size;
    for (std::size_t i = 0; i < old_tree.files.size(); ++i) {
        const listed_file& was = old_tree.files[i];
        const listed_file& now = new_tree.files[i];
        const std::uint64_t count = (std::uint64_t{was.size} + USER_SIZE - 1) / USER_SIZE;
        if (is_same_file(plan, was)) {
            if (now.lba != plan.file_lba || now.size != plan.new_size)
                breach("a name of the replaced file reads %u bytes at %u, not %llu at %u", now.size, now.lba,
                       static_cast<unsigned long long>(plan.new_size), plan.file_lba);
            // Its data was checked sector by sector with the run's.
            continue;
        }
        if (was.size == 0 || was.lba + count > old_sectors) continue;
        // Inside or across the old extent (across the insertion point of an
        // empty file), or on sectors the tool rewrites: not comparable.
        if (plan.old_sectors > 0 ? was.lba < old_end && was.lba + count > first
                                 : was.lba < first && was.lba + count > first)
            continue;
        if (overlaps_metadata(before, old_tree, was.lba, count)) continue;
        if (now.size != was.size || now.lba + count > new_sectors ||
            !same_user_data(before, was.lba, after, now.lba, was.size))
            breach("file record %zu (at %u, %u bytes, now at %u) no longer reads its old bytes", i, was.lba, was.size,
                   now.lba);
    }
}

void check_in_place(const replace_plan& plan, const byte_buffer& before, const byte_buffer* new_data)
{
    const byte_buffer after = read_whole(IMAGE_NAME);
    if (after.size() != before.size()) breach("in-place run changed the image's length");
    const std::uint64_t sector_size = sector_size_of(run_layout);
    const std::uint64_t data_offset = data_offset_of(run_layout);
    const bool raw = run_layout == sector_layout::raw_mode1_2352;
    const bool resized_record = plan.new_size != plan.old_size;
    auto in_extent = [&](std::uint64_t lba) { return lba >= plan.file_lba && lba < plan.file_lba + plan.new_sectors; };

    // Data first, then the size field, in the order the phases write them.
    byte_buffer expected = before;
    if (new_data != nullptr)
        for (std::uint64_t k = 0; k < plan.new_sectors; ++k)
            expected_file_sector(*new_data, k, expected.data() + (plan.file_lba + k) * sector_size + data_offset);
    // The file's own record and its other names, as the harness lists them.
    std::vector<std::uint64_t> records;
    if (resized_record)
        for (const listed_file& f : list_tree(before, plan.file_lba, plan.file_lba + plan.old_sectors).files)
            if (is_same_file(plan, f)) records.push_back(f.position);
    const std::uint64_t own = harness::stored_byte(plan.layout, plan.record_pos);
    if (resized_record && std::find(records.begin(), records.end(), own) == records.end()) records.push_back(own);
    for (std::uint64_t position : records)
        directory_record_view{expected.data() + position}.set_data_size(static_cast<std::uint32_t>(plan.new_size));
    auto holds_record = [&](std::uint64_t lba) {
        return std::any_of(records.begin(), records.end(), [&](std::uint64_t p) { return p / sector_size == lba; });
    };

    for (std::size_t i = 0; i < after.size(); ++i) {
        if (after[i] == expected[i]) continue;
        const std::uint64_t lba = i / sector_size;
        const std::uint64_t within = i % sector_size;
        const bool user = within >= data_offset && within < data_offset + USER_SIZE;
        const bool encoded = in_extent(lba) || holds_record(lba);
        if (new_data == nullptr && in_extent(lba)) continue;
        if (raw && !user && encoded) continue;
        breach("in-place run changed byte %zu (sector %llu, offset %llu) outside the file's data and size", i,
               static_cast<unsigned long long>(lba), static_cast<unsigned long long>(within));
    }
    if (raw)
        for (std::uint64_t lba = plan.file_lba; lba < plan.file_lba + plan.new_sectors; ++lba)
            expect_mode1_for(after.data() + lba * sector_size, lba, "in-place file data");
}

void check_rebuild(const replace_plan& plan, const byte_buffer& before, const byte_buffer* new_data)
{
    struct stat st;
    if (::lstat(TEMP_IMAGE_NAME, &st) == 0) breach("a finished rebuild left %s behind", TEMP_IMAGE_NAME);
    const byte_buffer after = read_whole(IMAGE_NAME);
    const std::uint64_t sector_size = sector_size_of(run_layout);
    const std::uint64_t data_offset = data_offset_of(run_layout);
    const std::uint64_t sectors = plan.image_sectors - plan.old_sectors + plan.new_sectors;
    if (after.size() != sectors * sector_size)
        breach("rebuilt image is %zu bytes, not %llu sectors", after.size(), static_cast<unsigned long long>(sectors));

    std::uint8_t user[USER_SIZE];
    const std::uint64_t data_end = std::uint64_t{plan.file_lba} + plan.new_sectors;
    for (std::uint64_t lba = plan.file_lba; new_data != nullptr && lba < data_end; ++lba) {
        expected_file_sector(*new_data, lba - plan.file_lba, user);
        if (std::memcmp(after.data() + lba * sector_size + data_offset, user, USER_SIZE) != 0)
            breach("rebuilt image: sector %llu does not hold the new data", static_cast<unsigned long long>(lba));
    }
    if (run_layout != sector_layout::raw_mode1_2352) return;
    for (std::uint64_t lba = 0; lba < sectors; ++lba) {
        const std::uint8_t* now = after.data() + lba * sector_size;
        if (lba >= plan.file_lba && lba < data_end) {
            expect_mode1_for(now, lba, "rebuilt file data");
            continue;
        }
        const std::uint64_t old_lba = lba < plan.file_lba ? lba : lba - plan.new_sectors + plan.old_sectors;
        const std::uint8_t* old = before.data() + old_lba * sector_size;
        if (looks_mode1(old)) {
            expect_mode1_for(now, lba, "rebuilt copy");
        } else if (std::memcmp(now, old, SECTOR_USER_DATA) != 0 ||
                   std::memcmp(now + SECTOR_EDC, old + SECTOR_EDC, RAW_SECTOR_SIZE - SECTOR_EDC) != 0) {
            breach("rebuilt image: sector %llu (old %llu) is not Mode 1 yet its non-user bytes changed",
                   static_cast<unsigned long long>(lba), static_cast<unsigned long long>(old_lba));
        }
    }
}

void run(const fuzz_input& in, const byte_buffer& image, const char* new_data_path, const byte_buffer* new_data)
{
    replace_plan plan;
    try {
        // Planning writes nothing, so it can be run once ahead of the real run
        // to learn what the run is meant to do.
        plan = make_plan(IMAGE_NAME, in.path.c_str(), new_data_path);
        run_layout = plan.layout;
        // The real run takes the image's lock for itself.
        close_file(plan.image());
        close_file(plan.new_data);
    } catch (const failure& caught) {
        expect_image_unchanged(image, "a refusal while planning");
        record("refused: ", message_text(caught.message));
        return;
    }

    const bool rebuild = plan.delta != 0;
    const bool raw = run_layout == sector_layout::raw_mode1_2352;
    try {
        replace_file(IMAGE_NAME, in.path.c_str(), new_data_path);
    } catch (const failure& caught) {
        if (!rebuild) breach("in-place run failed after its plan passed: %s", message_text(caught.message));
        // The tree was checked as the rebuild walks it: its walk may not fail.
        for (const char* walk_refusal : {"CD image layout not supported for resizing", "Directory loop in the CD image",
                                         "Directory tree too deep in the CD image"})
            if (same_text(message_text(caught.message), walk_refusal))
                breach("a rebuild failed after its plan passed: %s", message_text(caught.message));
        expect_image_unchanged(image, "a failed rebuild");
        record(raw ? "rebuild failed (raw): " : "rebuild failed (2048): ", message_text(caught.message));
        return;
    }
    if (rebuild)
        check_rebuild(plan, image, new_data);
    else
        check_in_place(plan, image, new_data);
    check_files(plan, image);
    if (!rebuild)
        record(raw ? "in place (raw)" : "in place (2048)");
    else if (plan.delta > 0)
        record(raw ? "rebuilt, grown (raw)" : "rebuilt, grown (2048)");
    else
        record(raw ? "rebuilt, shrunk (raw)" : "rebuilt, shrunk (2048)");
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    harness::make_artifact_paths_absolute(argc, argv);
    harness::prepare_work_directory(DIRECTORY_NAME);
    new_data_pattern.resize(MAX_NEW_SIZE);
    for (std::size_t i = 0; i < new_data_pattern.size(); ++i)
        new_data_pattern[i] = static_cast<std::uint8_t>(i * 131 + 7);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_input in;
    if (!decode_input(data, size, in)) return 0;
    harness::enter_work_directory();

    // The plan finds the layout; no run may inherit the previous one's.
    run_layout = sector_layout::user_data_2048;
    const byte_buffer image = harness::build_image(in, data + in.body_offset);
    harness::write_whole(IMAGE_NAME, image.data(), image.size());

    // The new data's bytes are known only when they come from their own file.
    // Its first byte of every sector (7) is no valid directory record length,
    // so no relocation walk that strays into it can change it.
    const char* new_data_path = NEW_DATA_NAME;
    byte_buffer new_data;
    const byte_buffer* known_data = nullptr;
    if (in.flags & INPUT_NEW_IS_DIRECTORY) {
        new_data_path = DIRECTORY_NAME;
    } else if (in.flags & INPUT_NEW_IS_IMAGE) {
        new_data_path = IMAGE_NAME;
    } else {
        new_data.assign(new_data_pattern.begin(), new_data_pattern.begin() + in.new_size);
        harness::write_whole(NEW_DATA_NAME, new_data.data(), new_data.size());
        known_data = &new_data;
    }
    if (in.flags & INPUT_TEMPORARY_IS_IMAGE) {
        if (::symlink(IMAGE_NAME, TEMP_IMAGE_NAME) != 0) breach("cannot link %s", TEMP_IMAGE_NAME);
    } else if (in.flags & INPUT_STALE_TEMPORARY) {
        static const std::uint8_t stale[] = "left over from an earlier run";
        harness::write_whole(TEMP_IMAGE_NAME, stale, sizeof stale);
    }

    const harness::descriptor_snapshot descriptors = harness::snapshot_descriptors();
    run(in, image, new_data_path, known_data);
    if (harness::close_leaked_descriptors(descriptors) > 0) breach("a run left a descriptor open");

    remove_run_files();
    harness::leave_work_directory();
    return 0;
}
