// The small-region path's inner loops for AVX-512 (built with -mavx512f and
// -ffp-contract=off: no fused multiply-adds); run only where the processor has it.
#define SMALL_KERNELS_NS small_kernels_avx512
#define SMALL_KERNELS_NAME "avx512"
#include "small_kernels.inl"
