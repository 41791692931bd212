#pragma once
// Every codec variant as a test parameter; one this CPU lacks is skipped.
#include <gtest/gtest.h>

#include <string>

#include "sector/sector.h"

inline const auto ALL_CODEC_VARIANTS =
    ::testing::Values(codec_variant::reference, codec_variant::portable, codec_variant::accelerated);

inline std::string variant_test_name(const ::testing::TestParamInfo<codec_variant>& info)
{
    return codec_variant_name(info.param);
}

class OnEachVariant : public ::testing::TestWithParam<codec_variant> {
protected:
    void SetUp() override
    {
        if (!codec_variant_available(GetParam()))
            GTEST_SKIP() << codec_variant_name(GetParam()) << " variant not available on this CPU";
    }
};
