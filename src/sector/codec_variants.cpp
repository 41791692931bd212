// Picks the implementation behind each codec computation.
#include "sector/codec_internal.h"
#include "sector/sector.h"

bool codec_variant_available(codec_variant variant)
{
    switch (variant) {
    case codec_variant::reference:
    case codec_variant::portable:
        return true;
    case codec_variant::accelerated: {
#if defined(__x86_64__)
        static const bool supported = accelerated_cpu_supported();
        return supported;
#else
        return false;
#endif
    }
    }
    return false;
}

codec_variant fastest_codec_variant()
{
    static const codec_variant fastest =
        codec_variant_available(codec_variant::accelerated) ? codec_variant::accelerated : codec_variant::portable;
    return fastest;
}

static codec_variant runnable(codec_variant variant)
{
    if (variant == codec_variant::accelerated && !codec_variant_available(variant)) return codec_variant::portable;
    return variant;
}

void edc_compute_on(codec_variant variant, const std::uint8_t* data, std::size_t length, std::uint8_t* out)
{
    switch (runnable(variant)) {
    case codec_variant::reference:
        edc_compute(data, length, out);
        return;
    case codec_variant::portable:
        put_le32(out, edc_update_portable(0, data, length));
        return;
    case codec_variant::accelerated:
#if defined(__x86_64__)
        put_le32(out, edc_accelerated(data, length));
#endif
        return;
    }
}

void ecc_compute_p_on(codec_variant variant, const std::uint8_t* covered, std::uint8_t* parity)
{
    switch (runnable(variant)) {
    case codec_variant::reference:
        ecc_compute_p(covered, parity);
        return;
    case codec_variant::portable:
        ecc_compute_p_portable(covered, parity);
        return;
    case codec_variant::accelerated:
#if defined(__x86_64__)
        ecc_compute_p_accelerated(covered, parity);
#endif
        return;
    }
}

void ecc_compute_q_on(codec_variant variant, const std::uint8_t* covered, std::uint8_t* parity)
{
    switch (runnable(variant)) {
    case codec_variant::reference:
        ecc_compute_q(covered, parity);
        return;
    case codec_variant::portable:
        ecc_compute_q_portable(covered, parity);
        return;
    case codec_variant::accelerated:
#if defined(__x86_64__)
        ecc_compute_q_accelerated(covered, parity);
#endif
        return;
    }
}

void encode_checks_on(codec_variant variant, std::uint8_t* sector)
{
#if defined(__x86_64__)
    if (runnable(variant) == codec_variant::accelerated) {
        encode_checks_accelerated(sector);
        return;
    }
#endif
    edc_compute_on(variant, sector, SECTOR_EDC, sector + SECTOR_EDC);
    ecc_compute_p_on(variant, sector + SECTOR_HEADER, sector + SECTOR_P_PARITY);
    ecc_compute_q_on(variant, sector + SECTOR_HEADER, sector + SECTOR_Q_PARITY);
}

const char* codec_variant_name(codec_variant variant)
{
    switch (variant) {
    case codec_variant::reference:
        return "reference";
    case codec_variant::portable:
        return "portable";
    case codec_variant::accelerated:
        return "accelerated";
    }
    return "unknown";
}
