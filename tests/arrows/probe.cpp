// Compiled with one module's include roots only: a header of a module it
// does not link must not be found.
#include KORVANE_PROBE_HEADER
