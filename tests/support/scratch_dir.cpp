#include "support/scratch_dir.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>

void in_scratch_dir::SetUp()
{
    previous_cwd = std::filesystem::current_path().string();
    std::string pattern = (std::filesystem::temp_directory_path() / "korvane-unit-XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    scratch = pattern;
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
    std::ifstream in(path, std::ios::binary);
    return std::vector<std::uint8_t>(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

void put_file(const std::string& path, const std::vector<std::uint8_t>& bytes)
{
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path)
{
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

held_file opened(const std::string& path)
{
    return open_file(path, open_as::update_if_allowed);
}
