/*
 * Turns the message into an exception that failure_of can catch.
 */
#include "support/throwing_fail.h"
#include "image/image.h"

void fail(const char* message)
{
    throw failure{message};
}
