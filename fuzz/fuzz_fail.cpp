// The fuzz build's failure helper. The tool's own prints a line and exits;
// this one unwinds to the fuzz target so that one process can run many
// inputs, with every destructor on the way run (no buffer is leaked).
#include "fuzz_failure.h"
#include "image/image.h"

void fail(const char* message)
{
    throw fuzz_failure{message};
}
