#include <cstdio>
#include <cstdlib>

#include "cli/cli.h"

bool print_banner()
{
    std::printf("\nKORVANE version %s\nTiny tool to replace data files in a MODE0/MODE1 CD image\n\n", VERSION_STRING);
    // Out before any file is opened, so output that cannot be written at all
    // stops the run while nothing is changed.
    return std::fflush(stdout) == 0 && !std::ferror(stdout);
}

void print_usage()
{
    std::puts(
        "Usage: KORVANE imagename filename newfile\n"
        "\n"
        "- 'imagename' is the name of the CD image in BIN/ISO/MDF/IMG format\n"
        "- 'filename' is the file in the CD image with the data to be replaced\n"
        "- 'newfile' is the file with the new data\n"
        "\n"
        "* 'imagename' must be a valid MODE0/MODE1 image\n"
        "* 'filename' can use either the slash or backslash\n"
        "* 'newfile' can be different size as 'filename'\n"
        "* the tool update all EDC/ECC changed in MODE1 images\n"
        "* the tool do not change cuesheet files\n"
        "* do not use the tool to change digital audio\n"
        "\n"
        "Examples:\n"
        "> KORVANE CD1.iso Data\\Bin/demo.bin newdemo.bin\n"
        "> KORVANE game.mdf /MOVIE/END/1.MOV e:\\work\\subtitled.mov");
}
