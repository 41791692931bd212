#include <cstdio>
#include <string>
#include <vector>

#include "cli/cli.h"

namespace {

int run(int argc, char** argv)
{
    prepare_process();
    if (!print_banner()) return 1;
    if (argc != 4) {
        print_usage();
        return 1;
    }
    // The one place a failure is caught: every handle of the run is closed
    // on the way here, and a partial korvane.$ stays for the user to see.
    try {
        replace_file(argv[1], argv[2], argv[3]);
    } catch (const failure& caught) {
        std::puts(message_text(caught.message));
        return 1;
    }
    std::puts("\nDone");
    return 0;
}

}  // namespace

#ifdef _WIN32
// The C start-up expands wildcards in the arguments, as on a Unix shell.
extern "C" {
int _dowildcard = -1;
}

// The arguments come as UTF-16, so names in any language reach the files.
int wmain(int argc, wchar_t** argv)
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(utf8_from_wide(argv[i]));
    std::vector<char*> pointers;
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return run(argc, pointers.data());
}
#else
int main(int argc, char** argv)
{
    return run(argc, argv);
}
#endif
