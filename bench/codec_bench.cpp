// Sector codec throughput per part and per variant. Every iteration handles one
// sector, so bytes/s counts 2352 bytes per sector whatever the part, and
// the time column is the time per sector.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include "sector/sector.h"

namespace {

// Enough distinct sectors that no single one stays in the branch history,
// few enough to stay in cache like a read chunk being encoded.
constexpr std::size_t POOL_SECTORS = 64;

std::vector<std::uint8_t> sector_pool()
{
    std::mt19937 gen(2352);
    std::vector<std::uint8_t> pool(POOL_SECTORS * RAW_SECTOR_SIZE);
    for (auto& b : pool)
        b = static_cast<std::uint8_t>(gen());
    return pool;
}

enum class part { edc, p_parity, q_parity, sector, form1_sector, form2_sector };

const char* part_name(part p)
{
    switch (p) {
    case part::edc:
        return "edc";
    case part::p_parity:
        return "p_parity";
    case part::q_parity:
        return "q_parity";
    case part::sector:
        return "encode_sector";
    case part::form1_sector:
        return "encode_form1";
    case part::form2_sector:
        return "encode_form2";
    }
    return "?";
}

void run(benchmark::State& state, part what, codec_variant variant)
{
    std::vector<std::uint8_t> pool = sector_pool();
    if (what == part::form1_sector || what == part::form2_sector) {
        // The subheader names the form; a Form 2 EDC field that is not 0
        // asks for a fresh EDC.
        const std::uint8_t submode = what == part::form2_sector ? SUBMODE_FORM2 : SUBMODE_DATA;
        for (std::size_t k = 0; k < POOL_SECTORS; ++k) {
            std::uint8_t* s = pool.data() + k * RAW_SECTOR_SIZE;
            const std::uint8_t sub[MODE2_SUBHEADER_SIZE] = {0, 0, submode, 0, 0, 0, submode, 0};
            std::copy(sub, sub + MODE2_SUBHEADER_SIZE, s + MODE2_SUBHEADER);
            s[FORM2_EDC] |= 1;
        }
    }
    std::size_t next = 0;
    std::int32_t lba = 0;
    for (auto _ : state) {
        std::uint8_t* s = pool.data() + next * RAW_SECTOR_SIZE;
        switch (what) {
        case part::edc:
            edc_compute_on(variant, s, SECTOR_EDC, s + SECTOR_EDC);
            break;
        case part::p_parity:
            ecc_compute_p_on(variant, s + SECTOR_HEADER, s + SECTOR_P_PARITY);
            break;
        case part::q_parity:
            ecc_compute_q_on(variant, s + SECTOR_HEADER, s + SECTOR_Q_PARITY);
            break;
        case part::sector:
            encode_sector_on(variant, s, lba, sector_layout::raw_mode1_2352, false);
            break;
        case part::form1_sector:
        case part::form2_sector:
            // Form 2 sectors keep their EDC field non-zero, so each round
            // computes one.
            encode_sector_on(variant, s, lba, sector_layout::raw_mode2_2352, false);
            s[FORM2_EDC] |= 1;
            break;
        }
        benchmark::DoNotOptimize(s);
        benchmark::ClobberMemory();
        next = (next + 1) % POOL_SECTORS;
        ++lba;
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(RAW_SECTOR_SIZE));
    state.counters["per_sector"] = benchmark::Counter(static_cast<double>(state.iterations()),
                                                      benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}

}  // namespace

int main(int argc, char** argv)
{
    for (part what : {part::edc, part::p_parity, part::q_parity, part::sector, part::form1_sector, part::form2_sector})
        for (codec_variant variant : {codec_variant::reference, codec_variant::portable, codec_variant::accelerated}) {
            if (!codec_variant_available(variant)) continue;
            const std::string name = std::string(part_name(what)) + "/" + codec_variant_name(variant);
            benchmark::RegisterBenchmark(name.c_str(), run, what, variant);
        }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
