// Stand-in libmex: runs a plug-in's entry for one call, captures what it prints and
// ends the call on mexErrMsgTxt with a long jump, never returning to the plug-in.
#define STANDIN_BUILDING
#include "standin.h"

#include <csetjmp>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

std::jmp_buf callEnd;
bool inCall = false;
std::string lastError;
std::string printed;
std::string warned;

} // namespace

extern "C" {

void mexErrMsgTxt(const char* message) {
    lastError = message ? message : "";
    if (!inCall)
        std::abort();
    std::longjmp(callEnd, 1);
}

int mexPrintf(const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    const int length = std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    printed += buffer;
    return length;
}

void mexWarnMsgIdAndTxt(const char* id, const char* format, ...) {
    char buffer[4096];
    va_list args;
    va_start(args, format);
    std::vsnprintf(buffer, sizeof buffer, format, args);
    va_end(args);
    warned += id ? id : "";
    warned += ": ";
    warned += buffer;
    warned += "\n";
}

// The host functions plug-ins call: builtin('subsref', CELL, S) with S.type '()' and
// S.subs one index array (the batch form's messages). Anything else ends the call with an
// error, as a host does for a function it cannot run.
int mexCallMATLAB(int numOutputs, mxArray* outputs[], int numInputs, mxArray* inputs[],
                  const char* name) {
    char function[16] = "";
    const mxArray* subscript = numInputs == 3 ? inputs[2] : nullptr;
    const mxArray* type = subscript ? mxGetField_700(subscript, 0, "type") : nullptr;
    const mxArray* subs = subscript ? mxGetField_700(subscript, 0, "subs") : nullptr;
    char typeText[4] = "";
    mxArray* result = nullptr;
    if (name && std::string(name) == "builtin" && numOutputs == 1 &&
        mxGetString_700(inputs[0], function, int(sizeof function)) == 0 &&
        std::string(function) == "subsref" && type &&
        mxGetString_700(type, typeText, int(sizeof typeText)) == 0 &&
        std::string(typeText) == "()" && subs && mxGetClassID(subs) == mxCELL_CLASS &&
        mxGetNumberOfElements(subs) == 1 && mxGetCell_700(subs, 0))
        result = standinIndexCell(inputs[1], mxGetCell_700(subs, 0));
    if (!result)
        mexErrMsgTxt("stand-in host: mexCallMATLAB runs builtin('subsref', CELL, S) only");
    outputs[0] = result;
    return 0;
}

} // extern "C"

int standinCall(MexEntry entry, int numOutputs, mxArray** outputs, int numInputs,
                const mxArray** inputs) {
    const int numSlots = numOutputs > 1 ? numOutputs : 1;
    for (int i = 0; i < numSlots; ++i)
        outputs[i] = nullptr;
    lastError.clear();
    standinBeginCall();
    inCall = true;
    // Whatever the entry leaves on the stack is abandoned on an error, as a host does.
    if (setjmp(callEnd) != 0) {
        inCall = false;
        standinEndCall(nullptr, 0);
        for (int i = 0; i < numSlots; ++i)
            outputs[i] = nullptr;
        return 1;
    }
    entry(numOutputs, outputs, numInputs, inputs);
    inCall = false;
    standinEndCall(outputs, numSlots);
    return 0;
}

const char* standinLastError(void) {
    return lastError.c_str();
}
const char* standinPrinted(void) {
    return printed.c_str();
}
void standinClearPrinted(void) {
    printed.clear();
}
const char* standinWarned(void) {
    return warned.c_str();
}
void standinClearWarned(void) {
    warned.clear();
}
