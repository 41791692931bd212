/*
 * Maps an image kind to its sector geometry; every kind but KIND_MODE1 gets USER_SIZE sectors with
 * data at offset 0.
 */
#include "image/image.h"

geometry image_geometry;

geometry geometry_for(std::int32_t kind)
{
    geometry g;
    g.kind = kind;
    g.user_size = USER_SIZE;
    if (kind == KIND_MODE1) {
        g.sector_size = RAW_SECTOR_SIZE;
        g.data_offset = SECTOR_USER_DATA;
        g.layout = sector_layout::raw;
    } else {
        g.sector_size = USER_SIZE;
        g.data_offset = 0;
    }
    return g;
}
