// Batches of fits over worker threads: a fixed partition of the regions into blocks decided
// before the workers start; each block writes only its regions' slots, so every thread count
// gives the same doubles.
#include "engine.h"

#include "region.h"
#include "workers.h"

#include <algorithm>
#include <atomic>
#include <memory>
#include <new>
#include <thread>
#include <vector>

#if defined(_WIN32)
#include <windows.h>
#else
#include <sched.h>
#endif

// Asks for the process's affinity mask first, since it can allow fewer cores than the machine has;
// the hardware count is the fallback when the mask can't be read or is empty.
int32_t availableCores() {
#if defined(_WIN32)
    DWORD_PTR processMask = 0, systemMask = 0;
    if (GetProcessAffinityMask(GetCurrentProcess(), &processMask, &systemMask) && processMask) {
        int32_t count = 0;
        // Each pass clears the lowest set bit, so the passes count the cores: 1011 becomes 1010,
        // 1000, then 0, which gives 3.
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
    // hardware_concurrency may return 0 when the count is unknown, hence the floor of 1.
    const unsigned hardware = std::thread::hardware_concurrency();
    return hardware > 0 ? int32_t(hardware) : 1;
}

namespace {

// Builds a view of region k: the pointers lead into the problem's arrays, which must outlive it. A
// lone region of 512 x 512 points gets at most 8 threads (2^18 >> 15), one below 2^16 points gets
// 1.
RegionData regionData(const FitProblem& problem, const FitOptions& options, int32_t k) {
    RegionData region;
    region.data = problem.data + int64_t(k) * problem.regionStride;
    for (int d = 0; d < 3; ++d)
        region.sizes[d] = problem.gridSizes[d];
    // The first size is widened so that the whole product is 64-bit; 2048 x 2048 x 1024 is 2^32
    // and would overflow 32 bits.
    region.numPoints = int64_t(problem.gridSizes[0]) * problem.gridSizes[1] * problem.gridSizes[2];
    region.method = problem.method;
    region.fitDims = problem.fitDims;
    region.numParams = problem.numParams;
    region.background =
        problem.background ? problem.background + int64_t(k) * problem.regionStride : nullptr;
    // A single region takes the threads for its evaluations, one for each 2^15 points at
    // most (starting a worker costs about what 2^15 points do); a batch shares regions out.
    region.threads = problem.numRegions == 1
                         ? int32_t(std::max<int64_t>(
                               1, std::min<int64_t>(options.threads, region.numPoints >> 15)))
                         : 1;
    return region;
}

// Finds region k's masks or bounds. Null passes through as "not given"; with 6 parameters per
// region, region 2's column starts at value 12, while shared values start at 0 for every region.
template <class T> const T* column(const T* values, bool perRegion, int32_t numParams, int32_t k) {
    if (!values)
        return nullptr;
    return perRegion ? values + int64_t(k) * numParams : values;
}

RegionSettings regionSettings(const FitProblem& problem, const FitOptions& options, int32_t k) {
    const int32_t n = problem.numParams;
    RegionSettings settings;
    settings.maxIterations = options.maxIterations;
    settings.functionTolerance = options.functionTolerance;
    settings.stepTolerance = options.stepTolerance;
    settings.fixed = column(options.fixed, options.fixedPerRegion, n, k);
    settings.lower = column(options.lower, options.lowerPerRegion, n, k);
    settings.upper = column(options.upper, options.upperPerRegion, n, k);
    settings.printLine = problem.numRegions == 1 ? options.printLine : nullptr;
    settings.printContext = options.printContext;
    settings.modelError = options.modelError;
    // A frame is fitted on the calling thread, which polls between its iterations; a
    // batch polls between regions (fitBlock).
    settings.interrupted = problem.numRegions == 1 ? options.interrupted : nullptr;
    settings.interruptContext = options.interruptContext;
    return settings;
}

// Reads the first mask column only, even with fixedPerRegion set, and so relies on every column
// leaving the same number free. The count sets the size of each region's cov slot.
int32_t countFree(const FitProblem& problem, const FitOptions& options) {
    int32_t count = 0;
    for (int32_t i = 0; i < problem.numParams; ++i)
        count += !(options.fixed && options.fixed[i]);
    return count;
}

void fitOne(const FitProblem& problem, const FitOptions& options, const FitResults& results,
            int32_t numFree, FitScratch& scratch, int32_t k) {
    // Kept in 64 bits so that the offsets k * n below can't overflow.
    const int64_t n = problem.numParams;
    const RegionData region = regionData(problem, options, k);
    const RegionSettings settings = regionSettings(problem, options, k);
    RegionSlots slots;
    slots.params = results.params ? results.params + k * n : nullptr;
    slots.stderrs = results.stderrs ? results.stderrs + k * n : nullptr;
    // With 4 free parameters a region takes 16 doubles, so region 3 starts at 48.
    slots.cov = results.cov ? results.cov + k * int64_t(numFree) * numFree : nullptr;
    slots.iterations = results.iterations ? results.iterations + k : nullptr;
    slots.evaluations = results.evaluations ? results.evaluations + k : nullptr;
    slots.exitflag = results.exitflag ? results.exitflag + k : nullptr;
    slots.err = results.err ? results.err + k : nullptr;
    slots.deviance = results.deviance ? results.deviance + k : nullptr;
    slots.dof = results.dof ? results.dof + k : nullptr;
    slots.pValue = results.pValue ? results.pValue + k : nullptr;
    slots.residualVariance = results.residualVariance ? results.residualVariance + k : nullptr;
    const double* start = problem.start + k * n;
    ErrorPath& path = scratchPath(scratch, region);
    // The check runs before any fitting and picks the one function that fills this region's slots.
    const int32_t fault = checkRegion(region, settings, start, path, scratchParams(scratch));
    if (fault != 0)
        faultRegion(region, settings, start, fault, slots);
    else
        fitRegion(region, settings, start, scratch, slots);
}

// Fits regions first .. last - 1; false when memory ran out or the fit was interrupted.
// The calling thread (worker 0) polls for an interruption before each region and raises
// stop for the other workers, which look at it before each of theirs.
bool fitBlock(const FitProblem& problem, const FitOptions& options, const FitResults& results,
              int32_t numFree, int32_t first, int32_t last, int32_t worker,
              std::atomic<bool>& stop) {
    FitScratch* scratch = nullptr;
    bool complete = true;
    try {
        if (first < last) {
            scratch = newFitScratch(regionData(problem, options, first));
            for (int32_t k = first; k < last; ++k) {
                // No poll once stopped: the blocks left each end at their first region.
                if (!stop && problem.numRegions > 1 && worker == 0 && options.interrupted &&
                    options.interrupted(options.interruptContext))
                    stop = true;
                if (stop)
                    throw FitInterrupted();
                fitOne(problem, options, results, numFree, *scratch, k);
            }
        }
    } catch (const FitInterrupted&) {
        stop = true;
        complete = false;
    } catch (...) { // std::bad_alloc: nothing else is thrown
        complete = false;
    }
    deleteFitScratch(scratch);
    return complete;
}

} // namespace

bool fitRegions(const FitProblem& problem, const FitOptions& options, const FitResults& results) {
    const int32_t numRegions = problem.numRegions;
    if (numRegions <= 0)
        return true;
    const int32_t numFree = countFree(problem, options);
    const int32_t threads = std::max(1, std::min(options.threads, numRegions));
    // Block t holds regions numRegions * t / numBlocks up to the next block's first; a block
    // is one task, whichever worker runs it. Several blocks a thread, taken as workers
    // become free, so that a worker the machine's other work slows takes fewer; every
    // region's result is its own, the same doubles however the blocks fall.
    const int32_t numBlocks = threads == 1 ? 1 : std::min(numRegions, 16 * threads);
    std::vector<char> complete;
    try {
        complete.assign(size_t(numBlocks), 0);
    } catch (const std::bad_alloc&) {
        return false;
    }
    const auto first = [&](int32_t t) { return int32_t(int64_t(numRegions) * t / numBlocks); };
    std::atomic<bool> stop(false);
    try {
        runTasks(threads, numBlocks, [&](int32_t t, int32_t worker) {
            complete[size_t(t)] =
                fitBlock(problem, options, results, numFree, first(t), first(t + 1), worker, stop);
        });
    } catch (const std::bad_alloc&) { // the task runner's own bookkeeping
        return false;
    }
    return std::find(complete.begin(), complete.end(), 0) == complete.end();
}

// Runs the same check as fitOne, but with a path and parameter buffer of its own, so it needs no
// FitScratch and writes no results.
int32_t regionFault(const FitProblem& problem, const FitOptions& options, int32_t region) {
    try {
        const RegionData data = regionData(problem, options, region);
        const std::unique_ptr<ErrorPath> path(newErrorPath(data));
        std::vector<double> p(size_t(problem.numParams));
        return checkRegion(data, regionSettings(problem, options, region),
                           problem.start + int64_t(region) * problem.numParams, *path, p.data());
    } catch (const std::bad_alloc&) {
        // Running out of memory is reported as a fault code, so callers get a nonzero value and
        // not an exception.
        return exitStartInvalid;
    }
}
