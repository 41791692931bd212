#include "support/scratch_dir.h"

#include "media/media.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>

void in_scratch_dir::SetUp()
{
    previous_cwd = std::filesystem::current_path().string();
    // A name nobody else has: create_directory says false for one that exists.
    std::random_device entropy;
    for (int round = 0; round < 100 && scratch.empty(); ++round) {
        const std::filesystem::path candidate =
            std::filesystem::temp_directory_path() / ("korvane-unit-" + std::to_string(entropy()));
        if (std::filesystem::create_directory(candidate)) scratch = candidate.string();
    }
    ASSERT_FALSE(scratch.empty());
    std::filesystem::current_path(scratch);
}

void in_scratch_dir::TearDown()
{
    std::filesystem::current_path(previous_cwd);
    std::error_code ignored;
    std::filesystem::remove_all(scratch, ignored);
}

std::vector<std::uint8_t> file_bytes(const std::string& path)
{
#ifdef _WIN32
    // fopen shares no deleting, so there it cannot read a file a run holds
    // (a run's temporary image is held with delete access); the file
    // layer's reader shares everything.
    std::error_code error;
    if (!std::filesystem::is_regular_file(path, error)) return {};
    const held_file file = open_file(path, open_as::read);
    return read_bytes_at(file, 0, length_of(file));
#else
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
#endif
}

void put_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path)
{
    std::error_code error;
    return std::filesystem::exists(std::filesystem::symlink_status(path, error));
}

held_file opened(const std::string& path)
{
    return open_file(path, open_as::update_if_allowed);
}

opened_image opened_as(const std::string& path, sector_layout layout)
{
    return {opened(path), layout};
}

std::string layout_name(sector_layout layout)
{
    return layout == sector_layout::raw_mode1_2352 ? "raw Mode 1" : "2048-byte";
}

std::ostream& operator<<(std::ostream& out, sector_layout layout)
{
    return out << layout_name(layout);
}
