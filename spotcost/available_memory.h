// How much memory the machine can give the process now, asked of the operating system.
// No host calls: the plug-ins use it to refuse outputs the machine cannot hold, since a
// host that runs out of memory half-way through copying them is killed with its session.
#ifndef SPOTCOST_AVAILABLE_MEMORY_H
#define SPOTCOST_AVAILABLE_MEMORY_H

#include <cstdint>

// What availableMemoryBytes returns when the system gives no figure.
constexpr uint64_t unknownAvailableMemory = UINT64_MAX;

// Linux: MemAvailable of /proc/meminfo (what can be had without swapping, the page
// cache that can be dropped counted in). Windows: the available physical memory.
uint64_t availableMemoryBytes();

#endif
