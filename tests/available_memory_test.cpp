// The system's figure of the memory it can give now, as spotcost reads it.
#include "../spotcost/available_memory.h"

#include <gtest/gtest.h>

#include <algorithm>

#if defined(_WIN32)
#include <windows.h>
#else
#include "proc_meminfo.h"
#endif

namespace {

TEST(AvailableMemory, IsWhatTheSystemSays) {
    const uint64_t figure = availableMemoryBytes();
#if defined(_WIN32)
    // The available physical memory: some, and no more than the machine has.
    MEMORYSTATUSEX status;
    status.dwLength = sizeof status;
    ASSERT_TRUE(GlobalMemoryStatusEx(&status));
    EXPECT_GT(figure, 0u);
    EXPECT_LE(figure, uint64_t(status.ullTotalPhys));
#else
    // MemAvailable, read again around it: other processes move it a little meanwhile.
    const uint64_t before = memAvailableOfProc();
    const uint64_t after = memAvailableOfProc();
    const uint64_t low = std::min({before, after, figure});
    const uint64_t high = std::max({before, after, figure});
    ASSERT_GT(low, 0u) << "no MemAvailable in /proc/meminfo";
    EXPECT_LE(high - low, low / 8) << figure;
#endif
}

} // namespace
