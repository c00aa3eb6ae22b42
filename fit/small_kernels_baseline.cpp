// The small-region path's inner loops at the baseline instruction set of the build.
#define SMALL_KERNELS_NS small_kernels_baseline
#define SMALL_KERNELS_NAME "baseline"
#include "small_kernels.inl"
