#pragma once
// Every codec path as a test parameter; a path this CPU lacks is skipped.
#include <gtest/gtest.h>

#include <string>

#include "sector/sector.h"

inline const auto ALL_CODEC_PATHS =
    ::testing::Values(codec_path::reference, codec_path::portable, codec_path::accelerated);

inline std::string path_test_name(const ::testing::TestParamInfo<codec_path>& info) {
    return codec_path_name(info.param);
}

class OnEachPath : public ::testing::TestWithParam<codec_path> {
protected:
    void SetUp() override {
        if (!codec_path_available(GetParam()))
            GTEST_SKIP() << codec_path_name(GetParam()) << " path not available on this CPU";
        init_codec_tables();
    }
};
