// Batches of fits over worker threads.
#include "engine.h"

#include <thread>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

int32_t availableCores() {
#if defined(_WIN32)
    DWORD_PTR processMask = 0, systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask) {
        int32_t count = 0;
        for (; processMask; processMask &= processMask - 1)
            ++count;
        return count;
    }
#else
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        const int count = CPU_COUNT(&set);
        if (count > 0)
            return count;
    }
#endif
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? int32_t(hardware) : 1;
}

bool fitRegions(const FitProblem&, const FitOptions&, const FitResults&) { return false; }

int32_t regionFault(const FitProblem&, const FitOptions&, int32_t) { return 0; }
