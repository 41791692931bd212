// Putting the rebuilt image in the old one's place. The old image is never
// gone before the new one carries its name: one rename() replaces it.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <string>

#include "cli/cli.h"
#include "image/image.h"

namespace {

std::string directory_of(const std::string& path)
{
    std::string::size_type slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

// Copies from into the open descriptor to; on failure returns the message of
// the failing step so the caller can clean up before failing.
const char* copy_into(const char* from, int to, byte_buffer& block)
{
    int in = ::open(from, O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (in < 0) return "File open error";
    const char* error = nullptr;
    while (error == nullptr) {
        ssize_t got = ::read(in, block.data(), block.size());
        if (got < 0 && errno == EINTR) continue;
        if (got < 0) error = "File read error";
        if (got <= 0) break;
        for (ssize_t put = 0; put < got && error == nullptr;) {
            ssize_t n = ::write(to, block.data() + put, static_cast<std::size_t>(got - put));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) error = "File write error";
            else put += n;
        }
    }
    ::close(in);
    return error;
}

// The working directory is on another file system than the image: the new
// image first becomes a file beside the old one, then replaces it.
void install_across_devices(const replace_plan& plan, mode_t mode)
{
    // Taken before the copy exists, so that running out of memory leaves
    // nothing behind.
    byte_buffer block = allocate_zeroed(CHUNK_SECTORS * std::uint64_t{RAW_SECTOR_SIZE}, 1);
    std::string copy = directory_of(plan.image_path) + "/.korvane.XXXXXX";
    int fd = ::mkstemp(copy.data());
    if (fd < 0) fail("File create error");
    ::fchmod(fd, mode);
    const char* error = copy_into(plan.target_path.c_str(), fd, block);
    if (::close(fd) != 0 && error == nullptr) error = "File close error";
    if (error != nullptr) {
        ::unlink(copy.c_str());
        fail(error);
    }
    if (::rename(copy.c_str(), plan.image_path.c_str()) != 0) {
        ::unlink(copy.c_str());
        fail("Rename file error");
    }
    if (::unlink(plan.target_path.c_str()) != 0) fail("Remove file error");
}

}  // namespace

void install_new_image(replace_plan& plan)
{
    std::puts("- removing old image");
    std::puts("- renaming temporal image");
    std::fflush(stdout);

    // The new image keeps the old one's permissions.
    mode_t mode = 0666;
    struct stat old_image;
    if (::stat(plan.image_path.c_str(), &old_image) == 0) mode = old_image.st_mode & 07777;
    int temporary = ::open(plan.target_path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (temporary >= 0) {
        ::fchmod(temporary, mode);
        ::close(temporary);
    }

    if (::rename(plan.target_path.c_str(), plan.image_path.c_str()) == 0) return;
    if (errno != EXDEV) fail("Rename file error");
    install_across_devices(plan, mode);
}
