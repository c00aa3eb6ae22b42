// MemAvailable of /proc/meminfo, read by the tests on their own to check the plug-in's figure.
#ifndef TESTS_PROC_MEMINFO_H
#define TESTS_PROC_MEMINFO_H

#include <cstdint>
#include <fstream>
#include <string>

// In bytes; 0 where it is missing.
inline uint64_t memAvailableOfProc() {
    std::ifstream meminfo("/proc/meminfo");
    const std::string name = "MemAvailable:";
    for (std::string line; std::getline(meminfo, line);)
        if (line.compare(0, name.size(), name) == 0)
            return std::stoull(line.substr(name.size())) * 1024;
    return 0;
}

#endif
