// Opening a run: its files held and locked and the image's layout known,
// before any figure of the replacement is worked out.
#include "job/job.h"
#include "media/media.h"

namespace {

// Files whose length says nothing about what reading them gives.
void refuse_untrusted(const held_file& file)
{
    if (file.type == file_type::untrusted) fail(message_id::file_type_not_supported);
}

}  // namespace

void refuse_root_past_end(const sector_file& image, tree_root root)
{
    if (root.size == 0 || root.lba < image.sectors()) return;
    // A raw track cut from a disc gives its tree's LBAs from the disc's start.
    if (image.layout == sector_layout::raw_mode1_2352 || image.layout == sector_layout::raw_mode2_2352) {
        const byte_buffer first = read_bytes_at(image.file, 0, SECTOR_USER_DATA);
        if (const std::optional<std::int64_t> lba = raw_first_sector_lba(first))
            fail(message_id::read_past_end, reason_id::first_lba_elsewhere, *lba);
    }
    fail(message_id::read_past_end);
}

run_files open_run(const char* image_path, const char* new_data_path)
{
    run_files files;
    files.image_path = image_path;
    files.new_data_path = new_data_path;

    // One run at a time changes an image, and only the file its name gives.
    std::optional<held_file> image = open_for_update(image_path);
    if (!image) fail(message_id::image_in_use);
    files.image = std::move(*image);
    refuse_untrusted(files.image);
    if (!try_lock(files.image) || !name_refers_to(files.image_path, files.image, true)) fail(message_id::image_in_use);

    files.layout = recognised_layout(files.image);

    files.new_data = open_file(new_data_path, open_as::read);
    refuse_untrusted(files.new_data);
    files.new_data_stamp = stamp_of(files.new_data);
    return files;
}
