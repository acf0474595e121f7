// bench_smoke's one definition of the counting operator new and delete (CountingAllocator.h):
// the benchmark files linked beside it may each include that header.
#include "CountingAllocator.h"
