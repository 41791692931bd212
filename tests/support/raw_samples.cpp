/*
 * Builds repeatable sector data: a seeded generator fills the whole buffer, then chosen sectors
 * get Mode 1 markers over the noise.
 */
#include "support/raw_samples.h"

#include <algorithm>
#include <random>

#include "sector/sector.h"

std::vector<std::uint8_t> random_bytes(std::uint64_t n, std::uint32_t seed)
{
    std::mt19937 gen(seed);
    std::vector<std::uint8_t> b(n);
    for (auto& x : b)
        x = static_cast<std::uint8_t>(gen());
    return b;
}

std::vector<std::uint8_t> mixed_raw_sectors(std::uint64_t count, std::uint32_t seed, std::uint64_t every)
{
    std::vector<std::uint8_t> s = random_bytes(count * RAW_SECTOR_SIZE, seed);
    // every must be above 0 or the loop never advances; count 5 with every 2 changes sectors 0, 2
    // and 4.
    for (std::uint64_t i = 0; i < count; i += every) {
        std::uint8_t* sector = s.data() + i * RAW_SECTOR_SIZE;
        write_sync(sector);
        sector[SECTOR_MODE] = 1;
        std::fill(sector + SECTOR_INTERMEDIATE, sector + SECTOR_P_PARITY, 0);
    }
    return s;
}
