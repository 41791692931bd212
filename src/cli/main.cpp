#include <cstdio>

#include "cli/cli.h"

int main(int argc, char** argv)
{
    prepare_process();
    print_banner();
    if (argc != 4) print_usage();
    replace_file(argv[1], argv[2], argv[3]);
    std::puts("\nDone");
    return 0;
}
