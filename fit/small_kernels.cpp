// Which build of the small-region path's loops runs: the best level the processor has,
// chosen once.
#include "small_kernels.h"

#include <atomic>

namespace small_kernels_baseline {
extern const SmallKernels table;
}
#if SPOTCOST_X86_LEVELS
namespace small_kernels_avx2 {
extern const SmallKernels table;
}
namespace small_kernels_avx512 {
extern const SmallKernels table;
}
#endif

namespace {

struct Levels {
    const SmallKernels* level[3];
    int32_t count = 0;
    Levels() {
        // The baseline needs no processor check, so count is at least 1 and count - 1 is a valid
        // index.
        level[count++] = &small_kernels_baseline::table;
#if SPOTCOST_X86_LEVELS
        __builtin_cpu_init();
        if (__builtin_cpu_supports("avx2")) {
            level[count++] = &small_kernels_avx2::table;
            // Tested only once AVX2 is found, so the entries stay in ascending order with the best
            // last.
            if (__builtin_cpu_supports("avx512f"))
                level[count++] = &small_kernels_avx512::table;
        }
#endif
    }
};

const Levels& levels() {
    static const Levels found; // once, on first use (thread-safe)
    return found;
}

std::atomic<int32_t> chosen(-1); // -1: the best

} // namespace

int32_t numSmallKernelLevels() {
    return levels().count;
}

const SmallKernels& smallKernelLevel(int32_t index) {
    // The index is not checked: it must lie in 0 to count - 1, and -1 is not accepted here.
    return *levels().level[index];
}

bool selectSmallKernels(int32_t index) {
    // With two levels, -1, 0 and 1 pass; 2 is refused and the earlier choice stands.
    if (index < -1 || index >= levels().count)
        return false;
    chosen.store(index);
    return true;
}

const SmallKernels& smallKernels() {
    const Levels& all = levels();
    // Relaxed order suffices, since the index publishes no other data: levels() has already built
    // the table.
    const int32_t index = chosen.load(std::memory_order_relaxed);
    return *all.level[index < 0 ? all.count - 1 : index];
}
