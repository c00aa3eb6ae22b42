// Entry of spotcost: three inputs submit data, one input evaluates a parameter vector.
#include "fit_state.h"

#include "../host/mex.h"

#include <cstdlib>

namespace {

FitState state = initialFitState();

// Hands the heap blocks back when the host unloads the plug-in.
struct ReleaseOnUnload {
    ~ReleaseOnUnload() {
        std::free(state.data);
        std::free(state.peakTable);
    }
} releaseOnUnload;

} // namespace

void mexFunction(int numOutputs, mxArray* outputs[], int numInputs, const mxArray* inputs[]) {
    if (numInputs != 1 && numInputs != 3) {
        mexPrintf("Nr of parameters: %d\n", numInputs);
        mexErrMsgTxt("1 or 3 inputs required");
    }
    if (numInputs == 1)
        evaluateFit(state, numOutputs, outputs, inputs[0]);
    else
        submitData(state, numOutputs, inputs[0], inputs[1], inputs[2]);
}
