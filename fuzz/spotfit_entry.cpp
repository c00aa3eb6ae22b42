// spotfit's entry compiled into the fuzzer beside spotcost's: renamed, so that both
// plug-ins' entries live in one program, as two plug-ins live in one host.
#define mexFunction spotfitMexFunction
#include "../fit/spotfit.cpp"
