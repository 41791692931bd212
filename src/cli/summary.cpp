#include <cstdio>

#include "cli/cli.h"

void print_summary(std::int32_t delta)
{
    std::fputs("- the new image has ", stdout);
    if (delta > 0)
        std::printf("%d more", delta);
    else if (delta < 0)
        std::printf("%lld fewer", -static_cast<long long>(delta));
    else
        std::fputs("the same", stdout);
    std::fputs(" sector", stdout);
    if (delta != 1 && delta != -1) std::fputc('s', stdout);
    std::fputs(delta == 0 ? " as" : " than", stdout);
    std::fputs(" the original image\n", stdout);
    if (delta != 0) std::fputs("- maybe you need to hand update the cuesheet file (if exist and needed)\n", stdout);
}
