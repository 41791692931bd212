#include <cstdio>
#include <cstdlib>

#include "image/image.h"

void fail(const char* message)
{
    std::puts(message);
    std::exit(1);
}
