#include "job/events.h"

job_events& silent_events()
{
    static job_events silent;
    return silent;
}
