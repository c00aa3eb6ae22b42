// The small-region path's inner loops for AVX2 (built with -mavx2, without fused
// multiply-adds); run only where the processor has it.
#define SMALL_KERNELS_NS small_kernels_avx2
#define SMALL_KERNELS_NAME "avx2"
#include "small_kernels.inl"
