// The words of every failure, each written once.
#include <string>

#include "cli/cli.h"

const char* message_text(message_id message)
{
    switch (message) {
    case message_id::file_open:
        return "File open error";
    case message_id::file_create:
        return "File create error";
    case message_id::file_read:
        return "File read error";
    case message_id::file_write:
        return "File write error";
    case message_id::file_seek:
        return "File seek error";
    case message_id::file_close:
        return "File close error";
    case message_id::file_type_not_supported:
        return "File type not supported";
    case message_id::read_past_end:
        return "Read past the end";
    case message_id::memory:
        return "Memory error";
    case message_id::rename_failed:
        return "Rename file error";
    case message_id::remove_failed:
        return "Remove file error";
    case message_id::renamed_not_on_disk:
        return "New image in place, but not yet safe on disk";
    case message_id::image_not_supported:
        return "File is not a valid supported image";
    case message_id::file_not_found:
        return "File not found in the CD image";
    case message_id::several_extents:
        return "File in several extents not supported";
    case message_id::data_past_end:
        return "File data past the end of the CD image";
    case message_id::over_100_minutes:
        return "CD image greater as 100 minutes";
    case message_id::layout_not_resizable:
        return "CD image layout not supported for resizing";
    case message_id::change_not_supported:
        return "CD image layout not supported for this change";
    case message_id::temporary_is_image:
        return "Temporal image is the CD image";
    case message_id::resizing_needs_regular_file:
        return "Resizing needs a regular image file";
    case message_id::directory_loop:
        return "Directory loop in the CD image";
    case message_id::tree_too_deep:
        return "Directory tree too deep in the CD image";
    case message_id::image_in_use:
        return "CD image in use by another run";
    case message_id::temporary_in_use:
        return "Temporal image in use by another run";
    case message_id::temporary_changed:
        return "Temporal image changed by another program";
    case message_id::new_data_changed:
        return "New data changed during the run";
    case message_id::new_data_not_raw_sectors:
        return "New data is not whole raw sectors";
    case message_id::entry_twice:
        return "File named twice in the patch";
    case message_id::new_data_is_image:
        return "New data is the CD image or the temporal image";
    case message_id::list_line_not_parsed:
        return "Patch list line not understood (expected PATH, a tab, NEWFILE)";
    case message_id::cue_sheet_not_parsed:
        return "Cue sheet not understood";
    case message_id::cue_sheet_without_image:
        return "Cue sheet does not name the CD image";
    case message_id::cue_sheet_left_old:
        return "New image in place, but the cue sheet is still the old one";
    case message_id::map_not_written:
        return "New image in place, but the map could not be written";
    case message_id::verify_failed:
        return "New image does not read back as expected";
    }
    return "";
}

namespace {

// A raw image whose first sector is not LBA 0: a track cut from a disc, or
// one that kept the pregap before LBA 0.
std::string first_lba_text(std::int64_t lba)
{
    const std::string number = std::to_string(lba);
    constexpr std::int64_t DREAMCAST_HIGH_DENSITY = 45000;
    if (lba == DREAMCAST_HIGH_DENSITY)
        return "the first data sector is LBA 45000 (a Dreamcast high-density track): only LBA 0 images fit";
    if (lba < 0)
        return "the first sector is LBA " + number + " (the image keeps its pregap): cut its first " +
               std::to_string(-lba) + " sectors off";
    return "the first data sector is LBA " + number + ", not 0 (a track cut from a disc): only LBA 0 images fit";
}

}  // namespace

std::string reason_text(const failure& caught)
{
    switch (caught.reason) {
    case reason_id::none:
        break;
    case reason_id::chd_image:
        return "this is a CHD image (MAME's compressed format): extract it with chdman extractcd first";
    case reason_id::ecm_image:
        return "this is an ECM file (sectors without their error codes): unpack it with unecm first";
    case reason_id::subchannel_sectors:
        return "2448-byte sectors (subchannel data after each): keep the first 2352 bytes of each sector";
    case reason_id::hfs_tree:
        return std::string("the image carries an ") + (caught.figure ? "HFS+" : "HFS") +
               " tree that cannot follow a new length: give data of the same length";
    case reason_id::udf_only:
        return "UDF only, no ISO 9660 volume: only ISO 9660 images (UDF bridges too) can be changed";
    case reason_id::first_lba_elsewhere:
        return first_lba_text(caught.figure);
    case reason_id::cd_audio_only:
        return "no data track: this image holds CD audio only, with no files to replace";
    case reason_id::nero_footer:
        return "a Nero image: its footer cannot follow a new length; keep the sector count or convert to BIN/CUE";
    case reason_id::name_of_empty_file:
        return "a Joliet name of an empty file, whose own ISO 9660 record cannot be told: give its ISO 9660 path";
    case reason_id::name_only_in_joliet:
        return "only the Joliet tree holds that file: no ISO 9660 record has its data, so it cannot be replaced";
    case reason_id::name_ambiguous:
        return "two files answer to that path (by ISO 9660, Rock Ridge or Joliet name): give a name only one has";
    case reason_id::vcd_entry_in_extent:
        return "a Video CD entry or scan point lies inside the file: it cannot follow the new data";
    case reason_id::vcd_table_replaced:
        return "the file is a Video CD table (entries, info or scan points) that a resize rewrites";
    }
    return "";
}

bool reason_is_about_image(reason_id reason)
{
    switch (reason) {
    case reason_id::name_of_empty_file:
    case reason_id::name_only_in_joliet:
    case reason_id::name_ambiguous:
    case reason_id::vcd_entry_in_extent:
    case reason_id::vcd_table_replaced:
        return false;
    default:
        return true;
    }
}

const char* step_text(progress_step step)
{
    switch (step) {
    case progress_step::creating_temporary_image:
        return "creating temporal image";
    case progress_step::previous_sectors:
        return "updating previous data sectors";
    case progress_step::file_data:
        return "updating file data";
    case progress_step::next_sectors:
        return "updating next data sectors";
    case progress_step::file_size:
        return "updating file size";
    case progress_step::volume_descriptor:
        return "updating primary volume descriptor";
    case progress_step::path_tables:
        return "updating path tables";
    case progress_step::directory_tree:
        return "updating entire TOCs";
    case progress_step::verifying:
        return "verifying the new image";
    case progress_step::owner_not_kept:
        return "the new image could not keep the old one's owner or extended attributes";
    case progress_step::other_names_keep_old_image:
        return "the image's other names keep the old image";
    case progress_step::removing_old_image:
        return "removing old image";
    case progress_step::renaming_temporary_image:
        return "renaming temporal image";
    }
    return "";
}

const char* finding_text(finding_id what)
{
    switch (what) {
    case finding_id::other_bytes:
        return "reads other bytes";
    case finding_id::other_records:
        return "holds other records";
    case finding_id::sector_not_valid:
        return "no longer valid for its address";
    }
    return "";
}
