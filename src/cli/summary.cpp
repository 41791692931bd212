#include <string>

#include "cli/cli.h"

void print_summary(std::int32_t delta, bool cue_sheet_kept, const progress_line& print)
{
    std::string line = "- the new image has ";
    if (delta > 0)
        line += std::to_string(delta) + " more";
    else if (delta < 0)
        line += std::to_string(-static_cast<long long>(delta)) + " fewer";
    else
        line += "the same";
    line += " sector";
    if (delta != 1 && delta != -1) line += 's';
    line += delta == 0 ? " as" : " than";
    line += " the original image";
    print(line.c_str());
    if (delta != 0 && !cue_sheet_kept) print("- maybe you need to hand update the cuesheet file (if exist and needed)");
}
