// Picks the implementation behind each codec computation.
#include "sector/codec_internal.h"
#include "sector/sector.h"

// Routes EDC, P and Q requests to one of three implementations, chosen by the path value the
// caller passes. Each compute call first goes through runnable, which turns an accelerated request
// into a portable one when the build or CPU lacks support, so callers may name a path without
// checking it. fastest_codec_path offers the best choice for this machine, and encode_checks_on
// chains the three computations over one sector. The CPU probe and the fastest choice are
// function-local statics, settled on first use and shared by later calls.
bool codec_path_available(codec_path path) {
    switch (path) {
    case codec_path::reference:
    case codec_path::portable:
        return true;
    case codec_path::accelerated: {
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

codec_path fastest_codec_path() {
    static const codec_path fastest =
        codec_path_available(codec_path::accelerated) ? codec_path::accelerated : codec_path::portable;
    return fastest;
}

static codec_path runnable(codec_path path) {
    // Without this swap, a build for another CPU would reach the empty accelerated cases below and
    // return with the output unwritten.
    if (path == codec_path::accelerated && !codec_path_available(path))
        return codec_path::portable;
    return path;
}

void edc_compute_on(codec_path path, const std::uint8_t* data, std::size_t length, std::uint8_t* out) {
    switch (runnable(path)) {
    case codec_path::reference:
        edc_compute(data, length, out);
        return;
    case codec_path::portable:
        // The running EDC starts at 0, as in edc_compute, so both paths store the same four bytes.
        store_le32(out, edc_update_portable(0, data, length));
        return;
    case codec_path::accelerated:
#if defined(__x86_64__)
        store_le32(out, edc_accelerated(data, length));
#endif
        return;
    }
}

void ecc_compute_p_on(codec_path path, const std::uint8_t* covered, std::uint8_t* parity) {
    switch (runnable(path)) {
    case codec_path::reference:
        ecc_compute_p(covered, parity);
        return;
    case codec_path::portable:
        ecc_compute_p_portable(covered, parity);
        return;
    case codec_path::accelerated:
#if defined(__x86_64__)
        ecc_compute_p_accelerated(covered, parity);
#endif
        return;
    }
}

void ecc_compute_q_on(codec_path path, const std::uint8_t* covered, std::uint8_t* parity) {
    switch (runnable(path)) {
    case codec_path::reference:
        ecc_compute_q(covered, parity);
        return;
    case codec_path::portable:
        ecc_compute_q_portable(covered, parity);
        return;
    case codec_path::accelerated:
#if defined(__x86_64__)
        ecc_compute_q_accelerated(covered, parity);
#endif
        return;
    }
}

void encode_checks_on(codec_path path, std::uint8_t* sector) {
#if defined(__x86_64__)
    if (runnable(path) == codec_path::accelerated) {
        encode_checks_accelerated(sector);
        return;
    }
#endif
    // The order matters: P is computed over the bytes from the header on, including the EDC just
    // stored, and Q covers the P parity as well.
    edc_compute_on(path, sector, SECTOR_EDC, sector + SECTOR_EDC);
    ecc_compute_p_on(path, sector + SECTOR_HEADER, sector + SECTOR_P_PARITY);
    ecc_compute_q_on(path, sector + SECTOR_HEADER, sector + SECTOR_Q_PARITY);
}

const char* codec_path_name(codec_path path)
{
    switch (path) {
    case codec_path::reference:
        return "reference";
    case codec_path::portable:
        return "portable";
    case codec_path::accelerated:
        return "accelerated";
    }
    return "unknown";
}
