// Runs the fuzz target once on each input file named on the command line,
// without libFuzzer: a breach of the target's checks aborts, a sanitizer
// report (in a sanitizer build) ends the process, so a clean exit means every
// input passed.
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv);
extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

bool read_input(const char* path, std::vector<std::uint8_t>& bytes)
{
    FILE* in = std::fopen(path, "rb");
    if (in == nullptr) return false;
    bytes.clear();
    std::uint8_t chunk[65536];
    std::size_t n;
    while ((n = std::fread(chunk, 1, sizeof chunk, in)) > 0)
        bytes.insert(bytes.end(), chunk, chunk + n);
    const bool ok = std::ferror(in) == 0;
    std::fclose(in);
    return ok;
}

}  // namespace

int main(int argc, char** argv)
{
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s INPUT...\n", argv[0]);
        return 2;
    }
    // The target rewrites its argument list; it gets only the program name.
    const std::vector<std::string> inputs(argv + 1, argv + argc);
    int target_argc = 1;
    char* target_args[] = {argv[0], nullptr};
    char** target_argv = target_args;
    LLVMFuzzerInitialize(&target_argc, &target_argv);

    std::vector<std::uint8_t> bytes;
    for (const std::string& input : inputs) {
        if (!read_input(input.c_str(), bytes)) {
            std::fprintf(stderr, "cannot read %s\n", input.c_str());
            return 1;
        }
        std::fprintf(stderr, "replaying %s (%zu bytes)\n", input.c_str(), bytes.size());
        LLVMFuzzerTestOneInput(bytes.data(), bytes.size());
    }
    std::fprintf(stderr, "%zu inputs passed\n", inputs.size());
    return 0;
}
