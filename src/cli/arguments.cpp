// The entry point's arguments on Windows, where they come as UTF-16.
#ifdef _WIN32
#include <string>
#include <vector>

#include "cli/cli.h"

// The C start-up expands wildcards in the arguments, as on a Unix shell.
extern "C" {
int _dowildcard = -1;
}

int run_on_utf8_arguments(int argc, wchar_t** argv, int (*entry)(int, char**))
{
    std::vector<std::string> arguments;
    for (int i = 0; i < argc; ++i)
        arguments.push_back(utf8_argument(argv[i]));
    std::vector<char*> pointers;
    pointers.reserve(arguments.size() + 1);
    for (std::string& argument : arguments)
        pointers.push_back(argument.data());
    pointers.push_back(nullptr);
    return entry(argc, pointers.data());
}
#endif
