#include <string>

#include "cli/cli.h"

void print_summary(std::int32_t delta, bool cue_sheet_kept, const progress_line& line)
{
    std::string text = "- the new image has ";
    if (delta > 0)
        text += std::to_string(delta) + " more";
    else if (delta < 0)
        text += std::to_string(-static_cast<long long>(delta)) + " fewer";
    else
        text += "the same";
    text += " sector";
    if (delta != 1 && delta != -1) text += 's';
    text += delta == 0 ? " as" : " than";
    text += " the original image";
    line(text.c_str());
    if (delta != 0 && !cue_sheet_kept) line("- maybe you need to hand update the cuesheet file (if exist and needed)");
}
