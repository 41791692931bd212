// korvane-patch: the companion command. Options before operands, "--" ends
// them; data on standard output, errors on standard error, status 1 on any
// failure. The work itself goes through the same code as korvane's.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "cli/cli.h"
#include "cli/patch.h"

#ifndef KORVANE_PROJECT_VERSION
#error "KORVANE_PROJECT_VERSION comes from the CMake project version"
#endif

namespace {

void print_help()
{
    std::fputs(
        "Usage: korvane-patch [--] IMAGE PATH NEWFILE\n"
        "       korvane-patch --list [--csv] [--] IMAGE\n"
        "\n"
        "Replaces the file PATH inside the CD image IMAGE with the contents of\n"
        "NEWFILE, as korvane does; progress and errors go to standard error.\n"
        "\n"
        "Options:\n"
        "  --list     print every file and directory of the image's primary tree,\n"
        "             in tree order, with its LBA, sector count and length\n"
        "  --csv      with --list: CSV, with the header line\n"
        "             path,type,lba,sectors,length,rock_ridge_name,joliet_name\n"
        "  --help     print this text and exit\n"
        "  --version  print the version and exit\n"
        "  --         end of the options\n"
        "\n"
        "Paths are printed as korvane takes them.\n",
        stdout);
}

// A wrong command line: said on standard error, with where to look.
int usage_error(const std::string& text)
{
    report_error(nullptr, text.c_str());
    std::fputs("Try 'korvane-patch --help' for more information.\n", stderr);
    return 1;
}

// Text printed as the answer to --help or --version: the run fails when it
// cannot be written.
int finish_output()
{
    if (std::fflush(stdout) != 0 || std::ferror(stdout)) {
        report_error(nullptr, message_text(message_id::file_write));
        return 1;
    }
    return 0;
}

// The entry a progress line or failure is about, as the user named it.
const char* entry_path = nullptr;

// korvane's progress lines, their "- " dropped, on standard error.
void progress_to_standard_error(const char* line)
{
    if (line[0] == '-' && line[1] == ' ') line += 2;
    report_error(entry_path, line);
}

// One file replaced through korvane's own phases: the image gets the same
// bytes as from korvane IMAGE PATH NEWFILE.
int replace_entry(const char* image_path, const char* path, const char* new_data_path)
{
    entry_path = path;
    set_progress_sink(progress_to_standard_error);
    try {
        replace_file(image_path, path, new_data_path);
    } catch (const failure& caught) {
        report_error(path, message_text(caught.message));
        return 1;
    }
    return 0;
}

int run(int argc, char** argv)
{
    prepare_process();
    bool list = false;
    bool csv = false;
    int at = 1;
    for (; at < argc; ++at) {
        const char* argument = argv[at];
        if (std::strcmp(argument, "--") == 0) {
            ++at;
            break;
        }
        if (argument[0] != '-' || argument[1] == '\0') break;
        if (std::strcmp(argument, "--help") == 0) {
            print_help();
            return finish_output();
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::fputs("korvane-patch " KORVANE_PROJECT_VERSION "\n", stdout);
            return finish_output();
        }
        if (std::strcmp(argument, "--list") == 0)
            list = true;
        else if (std::strcmp(argument, "--csv") == 0)
            csv = true;
        else
            return usage_error(std::string("unknown option '") + argument + "'");
    }
    const std::vector<const char*> operands(argv + at, argv + argc);
    if (csv && !list) return usage_error("--csv goes with --list");
    if (!list) {
        if (operands.size() != 3) return usage_error("expected IMAGE PATH NEWFILE, or --list IMAGE");
        return replace_entry(operands[0], operands[1], operands[2]);
    }
    if (operands.size() != 1) return usage_error("--list takes one operand, the image");
    return list_image(operands[0], csv ? listing_format::csv : listing_format::text);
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
