#include "iso9660/iso9660.h"
#include "media/media.h"

record_shape record_shape_at(const std::uint8_t* user_data, std::uint32_t offset)
{
    if (offset >= USER_SIZE) return record_shape::cut_off;
    const std::uint32_t length = user_data[offset + directory_record_view::LENGTH];
    if (length > USER_SIZE - offset) return record_shape::cut_off;
    // Only the length byte is its own; walking past it by that byte still
    // finds the records after it.
    if (length < MIN_RECORD_LENGTH) return record_shape::too_short;
    // An identifier that runs on past the record is read as it stands, but
    // never beyond the user data.
    const std::uint32_t name_length = user_data[offset + directory_record_view::NAME_LENGTH];
    if (directory_record_view::NAME + name_length > USER_SIZE - offset) return record_shape::cut_off;
    return record_shape::whole;
}
