// availableMemoryBytes for the test build spotcost_small_machine: a machine that can give
// 64 MiB now, whatever the one running the tests has.
#include "../spotcost/available_memory.h"

uint64_t availableMemoryBytes() {
    return uint64_t(64) << 20;
}
