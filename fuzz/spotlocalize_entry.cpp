// spotlocalize's entry compiled into the fuzzer: renamed, as spotfit's is, so that the
// harness calls it by a name of its own.
#define mexFunction spotlocalizeMexFunction
#include "../localize/spotlocalize_internal.cpp"
