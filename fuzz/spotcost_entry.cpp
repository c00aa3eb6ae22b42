// spotcost's entry compiled into the fuzzer, with the way back to a freshly loaded
// plug-in (what unloading and loading it again does) that each input starts from.
#include "../spotcost/spotcost.cpp"

void spotcostFuzzReset() {
    std::free(state.data);
    std::free(state.peakTable);
    state = initialFitState();
}
