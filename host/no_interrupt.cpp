// Interruption for hosts that offer none to MEX files (MATLAB documents no way to see
// Ctrl-C from one; the stand-in host has none): never pending.
#include "mex.h"

extern "C" {

int hostInterruptPending(void) {
    return 0;
}

void hostInterrupt(void) {
    mexErrMsgTxt("Interrupted.");
}

} // extern "C"
