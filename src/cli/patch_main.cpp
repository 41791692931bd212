// korvane-patch: the companion command. Options before operands, "--" ends
// them; data on standard output, errors on standard error, status 1 on any
// failure. The work itself goes through the same code as korvane's.
#include <cstdio>
#include <cstring>
#include <optional>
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
        "Usage: korvane-patch [OPTIONS] [--] IMAGE PATH NEWFILE [PATH NEWFILE]...\n"
        "       korvane-patch [OPTIONS] --from LIST [--] IMAGE\n"
        "       korvane-patch --list [--csv] [--] IMAGE\n"
        "\n"
        "Replaces each file PATH inside the CD image IMAGE with the contents of\n"
        "its NEWFILE in one run, with one rebuild at most; the image comes out as\n"
        "from korvane run once per entry, in order. Every entry is checked before\n"
        "anything is written. Progress and errors go to standard error.\n"
        "\n"
        "Options:\n"
        "  --from LIST  the entries from LIST: one PATH, a tab and NEWFILE a line,\n"
        "             # comments; a relative NEWFILE is taken from LIST's folder\n"
        "  --dry-run  print what the patch would do, tab separated, and change nothing:\n"
        "             each entry's change is filled (it was empty), emptied, grown or\n"
        "             shrunk (in sectors), or same (its sector count kept)\n"
        "  --map FILE  write a CSV of every record's old and new LBA and length\n"
        "  --verify   read the new image back before it is installed\n"
        "  --cue FILE  after a resize, move the INDEX times of the cue sheet FILE\n"
        "  --list     print every file and directory of the image's primary tree,\n"
        "             in tree order, with its LBA, sector count, length, Rock Ridge\n"
        "             and Joliet names, a file's form (2: Form 2, as its XA attributes\n"
        "             say; 1: another file of a Mode 2 image) and its UDF name\n"
        "  --csv      with --list: CSV, with the header line\n"
        "    path,type,lba,sectors,length,rock_ridge_name,joliet_name,form,udf_name\n"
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
    if (std::fflush(stdout) != 0 || std::ferror(stdout) || standard_output_closed()) {
        report_error(nullptr, message_text(message_id::file_write));
        return 1;
    }
    return 0;
}

// One file replaced through korvane's own phases: the image gets the same
// bytes as from korvane IMAGE PATH NEWFILE, its lines on standard error
// about the entry.
int replace_entry(const char* image_path, patch_events& events)
{
    events.about(0);
    const patch_entry& entry = events.entries().front();
    replace_file(image_path, entry.path.c_str(), entry.new_data.c_str(), events,
                 [&](const char* line) { events.say_progress(line); });
    return 0;
}

// The entries of a patch list, or the exit status of a list that is not
// one; fails when it cannot be read.
std::optional<std::vector<patch_entry>> read_list(const char* list_path)
{
    patch_list list = parse_patch_list(read_whole_file(list_path), list_path);
    if (list.bad_line != 0) {
        const std::string where = std::string(list_path) + ":" + std::to_string(list.bad_line);
        report_error(where.c_str(), message_text(message_id::list_line_not_parsed));
        return std::nullopt;
    }
    return std::move(list.entries);
}

// An option that takes a value: "--map FILE" or "--map=FILE". Sets
// missing when the value is not there.
bool option_value(const char* name, int argc, char** argv, int& at, std::string& value, bool& missing)
{
    const std::size_t length = std::strlen(name);
    if (std::strncmp(argv[at], name, length) != 0) return false;
    if (argv[at][length] == '=') {
        value = argv[at] + length + 1;
    } else if (argv[at][length] != '\0') {
        return false;
    } else if (at + 1 >= argc) {
        missing = true;
    } else {
        value = argv[++at];
    }
    if (value.empty()) missing = true;
    return true;
}

// The command line as the options left it.
struct command_line {
    bool list = false;
    bool csv = false;
    std::string from;
    patch_options options;
    std::vector<const char*> operands;
};

// Reads the options; an exit status when the run ends there (--help,
// --version, a wrong option).
std::optional<int> read_options(int argc, char** argv, command_line& line)
{
    int at = 1;
    for (; at < argc; ++at) {
        const char* argument = argv[at];
        if (std::strcmp(argument, "--") == 0) {
            ++at;
            break;
        }
        if (argument[0] != '-' || argument[1] == '\0') break;
        bool missing = false;
        if (std::strcmp(argument, "--help") == 0) {
            print_help();
            return finish_output();
        }
        if (std::strcmp(argument, "--version") == 0) {
            std::fputs("korvane-patch " KORVANE_PROJECT_VERSION "\n", stdout);
            return finish_output();
        }
        if (std::strcmp(argument, "--list") == 0)
            line.list = true;
        else if (std::strcmp(argument, "--csv") == 0)
            line.csv = true;
        else if (std::strcmp(argument, "--dry-run") == 0)
            line.options.dry_run = true;
        else if (std::strcmp(argument, "--verify") == 0)
            line.options.verify = true;
        else if (!option_value("--from", argc, argv, at, line.from, missing) &&
                 !option_value("--map", argc, argv, at, line.options.map_path, missing) &&
                 !option_value("--cue", argc, argv, at, line.options.cue_path, missing))
            return usage_error(std::string("unknown option '") + argument + "'");
        if (missing) return usage_error(std::string("option '") + argument + "' needs a value");
    }
    line.operands.assign(argv + at, argv + argc);
    return std::nullopt;
}

// The entries the operands or the list give; an exit status when there are none.
std::optional<int> read_entries(const command_line& line, std::vector<patch_entry>& entries)
{
    const std::vector<const char*>& operands = line.operands;
    if (!line.from.empty()) {
        if (operands.size() != 1) return usage_error("--from LIST takes one operand, the image");
        std::optional<std::vector<patch_entry>> listed = read_list(line.from.c_str());
        if (!listed) return 1;
        entries = std::move(*listed);
        if (entries.empty()) return usage_error("the patch list holds no entry");
        return std::nullopt;
    }
    if (operands.size() < 3 || operands.size() % 2 == 0)
        return usage_error("expected IMAGE PATH NEWFILE [PATH NEWFILE]..., or --list IMAGE");
    for (std::size_t k = 1; k + 1 < operands.size(); k += 2)
        entries.push_back({operands[k], operands[k + 1], ""});
    return std::nullopt;
}

// What a failure is about: the patch list being read, the image being
// listed, or the run of entries (told as its events last heard).
struct failure_subject {
    enum class kind { list, listing, run } what = kind::run;
    const char* path = nullptr;
};

int run_command(int argc, char** argv, std::vector<patch_entry>& entries, patch_events& events,
                failure_subject& subject)
{
    command_line line;
    if (const std::optional<int> status = read_options(argc, argv, line)) return *status;
    const patch_options& options = line.options;
    if (line.csv && !line.list) return usage_error("--csv goes with --list");
    if (line.list) {
        if (!line.from.empty() || options.dry_run || options.verify || !options.map_path.empty() ||
            !options.cue_path.empty())
            return usage_error("--list takes no other option but --csv");
        if (line.operands.size() != 1) return usage_error("--list takes one operand, the image");
        subject = {failure_subject::kind::listing, line.operands[0]};
        return list_image(line.operands[0], line.csv ? listing_format::csv : listing_format::text);
    }
    subject = {failure_subject::kind::list, line.from.c_str()};
    if (const std::optional<int> status = read_entries(line, entries)) return *status;
    subject = {failure_subject::kind::run, line.operands[0]};
    const bool plain = !options.dry_run && !options.verify && options.map_path.empty() && options.cue_path.empty();
    if (entries.size() == 1 && plain) return replace_entry(line.operands[0], events);
    return run_patch(line.operands[0], entries, options, events);
}

int run(int argc, char** argv)
{
    prepare_front_end("korvane-patch: Interrupted\n", true);
    std::vector<patch_entry> entries;
    patch_events events(entries);
    failure_subject subject;
    // The one place a failure is caught: every handle of the run is closed
    // on the way here, and a partial korvane.$ stays for the user to see.
    try {
        return run_command(argc, argv, entries, events, subject);
    } catch (const failure& caught) {
        switch (subject.what) {
        case failure_subject::kind::list:
            report_error(subject.path, message_text(caught.message));
            break;
        case failure_subject::kind::listing: {
            const std::string reason = reason_text(caught);
            if (!reason.empty()) report_error(subject.path, reason.c_str());
            report_error(subject.path, message_text(caught.message));
            break;
        }
        case failure_subject::kind::run:
            events.tell_failure(subject.path, caught);
            break;
        }
        return 1;
    }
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
