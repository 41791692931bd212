#pragma once
// Raw sectors for encoder tests.
#include <cstdint>
#include <vector>

// n random bytes, the same for the same seed.
std::vector<std::uint8_t> random_bytes(std::uint64_t n, std::uint32_t seed);

// count random stored sectors of which every every-th looks like a Mode 1
// data sector with a stale address and checks, so check_first both rebuilds
// sectors and leaves them alone.
std::vector<std::uint8_t> mixed_raw_sectors(std::uint64_t count, std::uint32_t seed, std::uint64_t every);
