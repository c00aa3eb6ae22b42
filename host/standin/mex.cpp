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
