/*
 * Queries the system afresh on each call and reports failure as unknownAvailableMemory, the
 * largest uint64_t, so no size compared against it can exceed it.
 */
#include "available_memory.h"

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdio>
#endif

uint64_t availableMemoryBytes() {
#if defined(_WIN32)
    MEMORYSTATUSEX status;
    // GlobalMemoryStatusEx fails unless dwLength is set beforehand.
    status.dwLength = sizeof status;
    if (!GlobalMemoryStatusEx(&status))
        return unknownAvailableMemory;
    return uint64_t(status.ullAvailPhys);
#else
    // One line "MemAvailable:   24316152 kB" among others; kernels before 3.14 lack it.
    std::FILE* meminfo = std::fopen("/proc/meminfo", "r");
    if (!meminfo)
        return unknownAvailableMemory;
    uint64_t bytes = unknownAvailableMemory;
    char line[256];
    while (std::fgets(line, sizeof line, meminfo)) {
        unsigned long long kilobytes = 0;
        if (std::sscanf(line, "MemAvailable: %llu kB", &kilobytes) == 1) {
            // Keeps the product from wrapping: 24316152 kB becomes 24899739648 bytes, while a
            // figure too large to convert stays unknown.
            if (kilobytes < unknownAvailableMemory / 1024)
                bytes = uint64_t(kilobytes) * 1024;
            break;
        }
    }
    std::fclose(meminfo);
    return bytes;
#endif
}
