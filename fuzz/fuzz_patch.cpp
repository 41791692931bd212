// libFuzzer target: a patch of several entries against korvane run once per
// entry, on one image built from the input.
//
// The input is fuzz_replace's (input_format.h), so its seeds and mutator
// serve here too; the bytes of its path field are read as the patch's
// entries instead (see decode_entries). Each entry names a file of the
// image's primary tree, as the tool's own listing finds it, and a new data
// length: empty, the same sector count, grown, shrunk, or as given. An entry
// may first be made an empty file at the location of the entry before it.
//
// Copy A gets the entries one by one through replace_file, up to the first
// failure; copy B gets the patch (plan_patch, write_patch). Then:
// - when every run succeeded, so did the patch, and B is A byte for byte;
//   the one refusal allowed is "File named twice in the patch", and only
//   for entries that name one file (one record, or extents that share a
//   sector);
// - when a run failed, the patch failed and left B as it was, or (a
//   finding, tallied and kept under KORVANE_FUZZ_FINDINGS=DIR when set) it
//   succeeded;
// - no korvane.$ is left behind, and no descriptor is left open.
//
// KORVANE_FUZZ_OUTCOMES=FILE tallies the outcome of every input, as
// fuzz_replace does.
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/patch.h"
#include "harness.h"
#include "input_format.h"
#include "job/job.h"
#include "job/patch.h"
#include "media/media.h"
#include "sector/sector.h"

namespace {

using harness::breach;
using harness::record;

constexpr const char* ORIGINAL_NAME = "original.bin";
constexpr const char* SINGLE_NAME = "single.bin";
constexpr const char* PATCH_NAME = "patch.bin";
constexpr std::size_t MAX_ENTRIES = 5;
constexpr std::size_t ENTRY_BYTES = 4;
const char* const NEW_DATA_NAMES[MAX_ENTRIES] = {"new0.bin", "new1.bin", "new2.bin", "new3.bin", "new4.bin"};

std::string findings_path;  // empty: findings are only tallied
// KORVANE_FUZZ_VERBOSE: each input's entries and outcomes on standard error,
// and the work directory kept (original.bin with the aliases made, the new
// data files, both copies), to run the commands on by hand.
bool verbose = false;

// How an entry's new data length is made from the file's old one.
enum class new_length { empty, same_sectors, grown, shrunk, same_bytes, given };

struct script_entry {
    std::uint8_t pick = 0;  // the file: an index into the listing (high bit: directories too)
    new_length length = new_length::empty;
    bool alias_previous = false;  // first made an empty file at the previous entry's location
    bool again = false;           // may name a file an entry before named
    std::uint16_t value = 0;      // the length's parameter
};

// The path argument's bytes: [0] the number of entries (2 to 5), then
// ENTRY_BYTES for each, missing bytes read as 0:
//   [0] the file, [1] low 3 bits the length's kind (5 to 7: as given),
//   bit 3 the alias, bit 4 the file again, [2..3] the length's parameter.
std::vector<script_entry> decode_entries(const std::string& script)
{
    auto at = [&](std::size_t i) { return i < script.size() ? static_cast<std::uint8_t>(script[i]) : 0; };
    const std::size_t count = 2 + at(0) % (MAX_ENTRIES - 1);
    std::vector<script_entry> entries;
    for (std::size_t k = 0; k < count; ++k) {
        const std::size_t base = 1 + k * ENTRY_BYTES;
        script_entry e;
        e.pick = at(base);
        const std::uint8_t kind = at(base + 1) & 7;
        e.length = kind >= 5 ? new_length::given : static_cast<new_length>(kind);
        e.alias_previous = k > 0 && (at(base + 1) & 8) != 0;
        e.again = (at(base + 1) & 16) != 0;
        e.value = static_cast<std::uint16_t>(at(base + 2) | at(base + 3) << 8);
        entries.push_back(e);
    }
    return entries;
}

std::uint64_t sectors_of(std::uint64_t bytes)
{
    return (bytes + USER_SIZE - 1) / USER_SIZE;
}

// Bytes for a file of that many sectors, its last one partly used.
std::uint64_t bytes_in_sectors(std::uint64_t sectors, std::uint16_t value)
{
    return sectors == 0 ? 0 : (sectors - 1) * USER_SIZE + 1 + value % USER_SIZE;
}

std::uint64_t new_length_of(const script_entry& e, std::uint32_t old_length)
{
    const std::uint64_t old_sectors = sectors_of(old_length);
    const std::uint64_t step = 1 + (e.value >> 11) % 4;
    std::uint64_t length = 0;
    switch (e.length) {
    case new_length::empty:
        break;
    case new_length::same_sectors:
        length = bytes_in_sectors(old_sectors, e.value);
        break;
    case new_length::grown:
        length = bytes_in_sectors(old_sectors + step, e.value);
        break;
    case new_length::shrunk:
        length = bytes_in_sectors(old_sectors > step ? old_sectors - step : 0, e.value);
        break;
    case new_length::same_bytes:
        length = old_length;
        break;
    case new_length::given:
        length = e.value;
        break;
    }
    return std::min<std::uint64_t>(length, MAX_NEW_SIZE);
}

// The entry's new data: its own bytes, so that data written for the wrong
// entry shows. The first byte of every sector (7) is no valid directory
// record length.
byte_buffer new_data_of(std::size_t k, std::uint64_t length)
{
    byte_buffer data(length);
    for (std::size_t i = 0; i < data.size(); ++i)
        data[i] = i % USER_SIZE == 0 ? 7 : static_cast<std::uint8_t>(i * 131 + 7 + 29 * (k + 1));
    return data;
}

struct chosen_file {
    std::string path;
    std::uint64_t position = 0;  // of its record
    std::uint32_t lba = 0;
    std::uint32_t length = 0;
    std::uint64_t new_length = 0;
};

// The primary tree as the tool lists it; empty when it cannot be listed.
bool list_primary(const char* name, std::vector<listed_entry>& entries, sector_layout& layout, std::string& refusal)
{
    try {
        held_file image = open_file(name, open_as::read);
        const std::optional<sector_layout> found = detect_image_layout(image);
        if (!found) return false;
        layout = *found;
        entries = list_primary_tree({image, layout});
        close_file(image);
    } catch (const failure& caught) {
        refusal = message_text(caught.message);
        return false;
    }
    return true;
}

void put_both_endian(std::uint8_t* field, std::uint32_t value)
{
    for (int i = 0; i < 4; ++i) {
        field[i] = static_cast<std::uint8_t>(value >> (8 * i));
        field[7 - i] = static_cast<std::uint8_t>(value >> (8 * i));
    }
}

// The record at position made an empty file at lba, its sector encoded
// again where the layout stores raw sectors.
void make_empty_at(byte_buffer& image, sector_layout layout, std::uint64_t position, std::uint32_t lba)
{
    const std::uint64_t sector_size = sector_size_of(layout);
    if (position + 18 > image.size()) return;
    put_both_endian(image.data() + position + 2, lba);
    put_both_endian(image.data() + position + 10, 0);
    const std::uint64_t sector = position / sector_size;
    if (layout != sector_layout::user_data_2048 && (sector + 1) * sector_size <= image.size())
        encode_patched_sector(image.data() + sector * sector_size, static_cast<std::int32_t>(sector), layout);
}

bool share_a_sector(const chosen_file& a, const chosen_file& b)
{
    const std::uint64_t a_end = a.lba + sectors_of(a.length);
    const std::uint64_t b_end = b.lba + sectors_of(b.length);
    return a.length > 0 && b.length > 0 && a.lba < b_end && b.lba < a_end;
}

// Whether two entries name one file, as the patch tells it.
bool named_twice(const std::vector<chosen_file>& files)
{
    for (std::size_t j = 1; j < files.size(); ++j)
        for (std::size_t i = 0; i < j; ++i)
            if (files[i].path == files[j].path || files[i].position == files[j].position ||
                share_a_sector(files[i], files[j]))
                return true;
    return false;
}

bool same_bytes(const byte_buffer& a, const byte_buffer& b)
{
    return a.size() == b.size() && std::mismatch(a.begin(), a.end(), b.begin()).first == a.end();
}

void expect_same(const byte_buffer& expected, const char* name, const char* what)
{
    const byte_buffer actual = harness::read_whole(name);
    if (actual.size() != expected.size()) breach("%s: %zu bytes, expected %zu", what, actual.size(), expected.size());
    const auto [a, b] = std::mismatch(expected.begin(), expected.end(), actual.begin());
    if (a != expected.end())
        breach("%s: differs at byte %zu (sector %zu of 2048, %zu of 2352)", what,
               static_cast<std::size_t>(a - expected.begin()), static_cast<std::size_t>(a - expected.begin()) / 2048,
               static_cast<std::size_t>(a - expected.begin()) / 2352);
}

// A finding the target does not abort on: kept whole for the report.
void keep_finding(const std::uint8_t* data, std::size_t size)
{
    if (findings_path.empty()) return;
    std::uint64_t hash = 1469598103934665603ull;
    for (std::size_t i = 0; i < size; ++i)
        hash = (hash ^ data[i]) * 1099511628211ull;
    char name[32];
    std::snprintf(name, sizeof name, "/%016llx.input", static_cast<unsigned long long>(hash));
    FILE* out = std::fopen((findings_path + name).c_str(), "wb");
    if (out == nullptr) return;
    std::fwrite(data, 1, size, out);
    std::fclose(out);
}

// The single runs on their copy, up to the first failure: the number that
// succeeded, and the failure's message.
std::size_t run_singles(const std::vector<patch_entry>& entries, std::string& refusal)
{
    for (std::size_t k = 0; k < entries.size(); ++k) {
        try {
            replace_file(SINGLE_NAME, entries[k].path.c_str(), entries[k].new_data.c_str());
        } catch (const failure& caught) {
            refusal = message_text(caught.message);
            // A rebuild that fails leaves its partial korvane.$ for the user
            // to see; the patch must not meet it.
            ::unlink(TEMP_IMAGE_NAME);
            return k;
        }
        if (harness::exists(TEMP_IMAGE_NAME)) breach("run %zu left %s behind", k + 1, TEMP_IMAGE_NAME);
    }
    return entries.size();
}

enum class patch_outcome { done, refused, failed_writing };

// The patch on its copy, and its message when it did not succeed.
patch_outcome run_whole_patch(const std::vector<patch_entry>& entries, std::string& refusal, bool& rebuilt)
{
    bool writing = false;
    try {
        patch_plan patch = plan_patch(PATCH_NAME, entries, false, silent_events());
        rebuilt = patch.rebuild;
        writing = true;
        write_patch(patch);
    } catch (const failure& caught) {
        refusal = message_text(caught.message);
        return writing ? patch_outcome::failed_writing : patch_outcome::refused;
    }
    return patch_outcome::done;
}

// ---- Divergences whose cause is known ----------------------------------------
// Each is a fault of the tool that the report names; the target tallies it
// and keeps its input instead of aborting, unless KORVANE_FUZZ_STRICT is set.

bool strict = false;

std::uint32_t read_le32(const byte_buffer& image, std::uint64_t at)
{
    return at + 4 <= image.size() ? get_le32(image.data() + at) : 0;
}

// The sectors korvane reads as structure: the descriptor set, the path
// tables, the directories of the primary tree. An entry's data there is
// overwritten by one run and read by the next, while a patch plans every
// entry on the image as it was.
bool over_structures(const byte_buffer& image, sector_layout layout, const std::vector<listed_entry>& listing,
                     const chosen_file& c)
{
    const std::uint64_t first = c.lba;
    const std::uint64_t end = first + sectors_of(c.length);
    auto hit = [&](std::uint64_t lba, std::uint64_t n) { return lba < end && lba + n > first; };
    const std::uint64_t sector_size = sector_size_of(layout);
    const std::uint64_t pvd = PVD_LBA * sector_size + data_offset_of(layout);
    std::uint64_t terminator = PVD_LBA;
    while (terminator < LAST_TERMINATOR_LBA && (terminator + 1) * sector_size <= image.size() &&
           image[terminator * sector_size + data_offset_of(layout)] != 255)
        ++terminator;
    if (hit(PVD_LBA, terminator - PVD_LBA + 1)) return true;
    const std::uint64_t table_sectors = sectors_of(read_le32(image, pvd + 132));
    for (std::uint64_t field : {140, 144})
        if (hit(read_le32(image, pvd + field), table_sectors)) return true;
    for (std::uint64_t field : {148, 152})
        if (hit(swap_bytes32(read_le32(image, pvd + field)), table_sectors)) return true;
    return std::any_of(listing.begin(), listing.end(), [&](const listed_entry& e) {
        return e.directory && hit(e.lba, std::max<std::uint64_t>(1, sectors_of(e.length)));
    });
}

// Whether a listed record starts inside the identifier of the one before it
// (a record whose identifier runs past its own length): moving the second
// rewrites the first one's name, so the runs after it look up other names.
bool records_overlap(const byte_buffer& image, sector_layout layout, const std::vector<listed_entry>& listing)
{
    std::vector<std::uint64_t> positions;
    for (const listed_entry& e : listing)
        if (e.position != user_position{}) positions.push_back(harness::stored_byte(layout, e.position));
    std::sort(positions.begin(), positions.end());
    for (std::size_t k = 1; k < positions.size(); ++k) {
        const std::uint64_t p = positions[k - 1];
        if (p + 33 <= image.size() && positions[k] < p + 33 + image[p + 32]) return true;
    }
    return false;
}

// What a divergence comes from, when it is one the report names; null otherwise.
const char* known_cause(const byte_buffer& image, sector_layout layout, const std::vector<listed_entry>& listing,
                        const std::vector<chosen_file>& chosen, const std::string& refusal)
{
    for (const chosen_file& c : chosen)
        if (over_structures(image, layout, listing, c)) return "an entry's data lies over the image's structures";
    if (records_overlap(image, layout, listing)) return "a record starts inside another record's identifier";
    if (harness::same_text(refusal, message_text(message_id::layout_not_resizable)))
        for (const chosen_file& a : chosen)
            for (const chosen_file& b : chosen)
                // A run that gives b data inserts it inside a's extent, which
                // keeps its place and length; a later run writes a over it.
                if (b.length == 0 && a.lba < b.lba && b.lba < a.lba + sectors_of(a.length))
                    return "an empty entry's location lies inside another entry's extent";
    return nullptr;
}

// One input's image and the patch's entries on it.
struct patch_case {
    byte_buffer image;
    sector_layout layout = sector_layout::user_data_2048;
    std::vector<listed_entry> listing;
    std::vector<chosen_file> chosen;
    std::vector<patch_entry> entries;
};

// The listed record an entry names: a file not named yet, unless the entry
// asks for one again; null when there is none to name.
const listed_entry* pick_record(const patch_case& c, const script_entry& s)
{
    std::vector<const listed_entry*> candidates;
    for (const listed_entry& e : c.listing)
        if ((s.pick & 0x80) != 0 || !e.directory) candidates.push_back(&e);
    if (candidates.empty()) return nullptr;
    const std::size_t n = candidates.size();
    auto named = [&](const listed_entry* e) {
        return std::any_of(c.chosen.begin(), c.chosen.end(), [&](const chosen_file& f) { return f.path == e->path; });
    };
    std::size_t index = (s.pick & 0x7F) % n;
    for (std::size_t tries = 0; !s.again && tries < n && named(candidates[index]); ++tries)
        index = (index + 1) % n;
    return candidates[index];
}

// The image, its listing and the entries the input names, each entry's new
// data written; false (tallied) when the image names no file.
bool prepare_case(const std::uint8_t* data, const fuzz_input& in, patch_case& c)
{
    c.image = harness::build_image(in, data + in.body_offset);
    harness::write_whole(ORIGINAL_NAME, c.image.data(), c.image.size());
    std::string refusal;
    if (!list_primary(ORIGINAL_NAME, c.listing, c.layout, refusal)) {
        record("not listed: ", refusal);
        return false;
    }
    // The path field's bytes whole: a path argument stops at a NUL, entries do not.
    const std::vector<script_entry> script =
        decode_entries(std::string(reinterpret_cast<const char*>(data) + HEADER_SIZE, in.body_offset - HEADER_SIZE));
    for (std::size_t k = 0; k < script.size(); ++k) {
        const script_entry& s = script[k];
        const listed_entry* e = pick_record(c, s);
        if (e == nullptr) {
            record("no file to name");
            return false;
        }
        const std::uint64_t at = e->position == user_position{} ? 0 : harness::stored_byte(c.layout, e->position);
        chosen_file f{e->path, at, e->lba, e->length};
        if (s.alias_previous && !e->directory && at != 0 && at != c.chosen.back().position) {
            make_empty_at(c.image, c.layout, at, c.chosen.back().lba);
            f.lba = c.chosen.back().lba;
            f.length = 0;
        }
        f.new_length = new_length_of(s, f.length);
        const byte_buffer new_data = new_data_of(k, f.new_length);
        harness::write_whole(NEW_DATA_NAMES[k], new_data.data(), new_data.size());
        if (verbose)
            std::fprintf(stderr, "entry %zu: %s (record at %llu, %u bytes at LBA %u%s) gets %zu bytes\n", k + 1,
                         f.path.c_str(), static_cast<unsigned long long>(f.position), f.length, f.lba,
                         f.length != e->length ? ", made empty at the previous entry's LBA" : "", new_data.size());
        c.chosen.push_back(f);
        c.entries.push_back({f.path, NEW_DATA_NAMES[k], ""});
    }
    harness::write_whole(ORIGINAL_NAME, c.image.data(), c.image.size());
    return true;
}

// Every single run succeeded: the patch must give their bytes.
void judge_after_runs(const std::uint8_t* data, std::size_t size, const patch_case& c, bool patched, bool rebuilt,
                      const std::string& patch_refusal)
{
    const bool raw = c.layout != sector_layout::user_data_2048;
    if (patched && same_bytes(harness::read_whole(SINGLE_NAME), harness::read_whole(PATCH_NAME))) {
        record(rebuilt ? (raw ? "same as the runs, rebuilt (raw)" : "same as the runs, rebuilt (2048)")
                       : (raw ? "same as the runs, in place (raw)" : "same as the runs, in place (2048)"),
               " (" + std::to_string(c.entries.size()) + " entries)");
        return;
    }
    if (!patched && harness::same_text(patch_refusal, message_text(message_id::entry_twice)) && named_twice(c.chosen)) {
        record("refused as named twice, as it should");
        return;
    }
    const char* cause = known_cause(c.image, c.layout, c.listing, c.chosen, patch_refusal);
    if (cause == nullptr || strict) {
        if (!patched) breach("every run succeeded, the patch failed: %s", patch_refusal.c_str());
        expect_same(harness::read_whole(SINGLE_NAME), PATCH_NAME, "the patch's image is not the runs' one");
    }
    keep_finding(data, size);
    record(patched ? "KNOWN DIVERGENCE, other bytes than the runs': " : "KNOWN DIVERGENCE, refused: ",
           std::string(cause) + (patched ? "" : " (" + patch_refusal + ")"));
}

void run(const std::uint8_t* data, std::size_t size, const fuzz_input& in)
{
    patch_case c;
    if (!prepare_case(data, in, c)) return;
    harness::write_whole(SINGLE_NAME, c.image.data(), c.image.size());
    harness::write_whole(PATCH_NAME, c.image.data(), c.image.size());

    std::string single_refusal;
    const std::size_t failed = run_singles(c.entries, single_refusal);
    std::string patch_refusal;
    bool rebuilt = false;
    const patch_outcome outcome = run_whole_patch(c.entries, patch_refusal, rebuilt);
    const bool patched = outcome == patch_outcome::done;
    const bool all_ran = failed == c.entries.size();
    if (verbose)
        std::fprintf(stderr, "runs: %s%s%s; patch: %s%s\n", all_ran ? "all succeeded" : "run ",
                     all_ran ? "" : (std::to_string(failed + 1) + " failed: ").c_str(), single_refusal.c_str(),
                     outcome == patch_outcome::failed_writing ? "failed writing: " : "",
                     patched ? "succeeded" : patch_refusal.c_str());
    // Only a failure while writing may leave korvane.$, as korvane's own does.
    if (outcome != patch_outcome::failed_writing && harness::exists(TEMP_IMAGE_NAME))
        breach("the patch %s and left %s behind", patched ? "succeeded" : "was refused", TEMP_IMAGE_NAME);
    ::unlink(TEMP_IMAGE_NAME);
    if (!patched) expect_same(c.image, PATCH_NAME, "a patch that did not succeed changed the image");

    if (all_ran) {
        judge_after_runs(data, size, c, patched, rebuilt, patch_refusal);
    } else if (!patched) {
        record("a run and the patch refused: ", single_refusal + " / " + patch_refusal);
    } else {
        // Not a breach of the promise (that covers runs that succeed), but a
        // patch that writes what korvane refuses is worth a look.
        keep_finding(data, size);
        const bool over = std::any_of(c.chosen.begin(), c.chosen.end(), [&](const chosen_file& f) {
            return over_structures(c.image, c.layout, c.listing, f);
        });
        const char* why = over ? " (an entry's data lies over the image's structures)"
                          : records_overlap(c.image, c.layout, c.listing)
                              ? " (a record starts inside another record's identifier)"
                              : "";
        record("FINDING: the patch succeeded where a run failed: ",
               "run " + std::to_string(failed + 1) + ": " + single_refusal + why);
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv)
{
    harness::make_artifact_paths_absolute(argc, argv);
    if (const char* path = std::getenv("KORVANE_FUZZ_FINDINGS")) findings_path = harness::absolute(path);
    verbose = std::getenv("KORVANE_FUZZ_VERBOSE") != nullptr;
    strict = std::getenv("KORVANE_FUZZ_STRICT") != nullptr;
    harness::keep_work_directory = verbose;
    harness::prepare_work_directory(nullptr);
    if (verbose) std::fprintf(stderr, "work directory: %s\n", harness::work_path.c_str());
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size)
{
    fuzz_input in;
    if (!decode_input(data, size, in)) return 0;
    harness::enter_work_directory();
    const harness::descriptor_snapshot descriptors = harness::snapshot_descriptors();
    run(data, size, in);
    if (harness::close_leaked_descriptors(descriptors) > 0) breach("a run left a descriptor open");
    if (!verbose) harness::empty_directory(".");
    harness::leave_work_directory();
    return 0;
}
