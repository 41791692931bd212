#pragma once
// Each test that touches files runs in a fresh directory of its own as the
// working directory, so relative names (and korvane.$) stay inside it.
#include <gtest/gtest.h>

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "media/media.h"

class in_scratch_dir : public ::testing::Test {
protected:
    void SetUp() override;
    void TearDown() override;
    std::string scratch;  // absolute path of the test's directory

private:
    std::string previous_cwd;
};

std::vector<std::uint8_t> file_bytes(const std::string& path);
void put_file(const std::string& path, const std::vector<std::uint8_t>& bytes);
bool exists(const std::string& path);  // without following a final link

// path held for reading and, where allowed, writing, as a run holds its image.
held_file opened(const std::string& path);

// An image file held for one call, with the layout its sectors are stored in.
struct opened_image {
    held_file file;
    sector_layout layout;
    operator sector_file() const { return {file, layout}; }
};
opened_image opened_as(const std::string& path, sector_layout layout);

// Layouts named in test traces and failure reports.
std::string layout_name(sector_layout layout);
std::ostream& operator<<(std::ostream& out, sector_layout layout);
