#pragma once
#include <cstdint>

// Image layouts, as recognition reports them. On their own so that a test
// fixture can name them without the rest of the image layer.
constexpr std::int32_t KIND_UNSUPPORTED = -1;
constexpr std::int32_t KIND_MODE0 = 0;  // 2048-byte sectors, user data only
constexpr std::int32_t KIND_MODE1 = 1;  // raw 2352-byte CD-ROM Mode 1 sectors
