#include <cstdio>
#include <string>

#include "cli/cli.h"

namespace {

int run(int argc, char** argv)
{
    prepare_front_end("Interrupted\n");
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
        const std::string reason = reason_text(caught);
        if (!reason.empty()) std::puts(("- " + reason).c_str());
        std::puts(message_text(caught.message));
        return 1;
    }
    std::puts("\nDone");
    return 0;
}

}  // namespace

#ifdef _WIN32
int wmain(int argc, wchar_t** argv)
{
    return run_on_utf8_arguments(argc, argv, run);
}
#else
int main(int argc, char** argv)
{
    return run(argc, argv);
}
#endif
