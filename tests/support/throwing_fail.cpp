#include "image/image.h"
#include "support/throwing_fail.h"

void fail(const char* message)
{
    throw failure{message};
}
