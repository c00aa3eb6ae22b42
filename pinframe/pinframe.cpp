// pinframe(title): shows the top-level window bearing that title normally and makes it
// topmost where it is, at its size.
#include "window_layer.h"

#include "../host/args.h"

#include <climits>
#include <cstring>

namespace {

const char* const notFoundMessage = "Error: Unable to find window with specified name.";

} // namespace

// Every check runs before the window layer is touched: a refused call changes no window.
void mexFunction(int numOutputs, mxArray*[], int numInputs, const mxArray* inputs[]) {
    if (numInputs < 1 || !isCharArray(inputs[0]))
        mexErrMsgTxt("Usage: pinframe(title), with the window title as text.");
    if (numOutputs > 0)
        mexErrMsgTxt("Usage: pinframe(title) returns nothing; call it without an output.");
    // The title is the first N characters, N the column count (all of them for one row).
    const size_t numColumns = mxGetN(inputs[0]);
    if (numColumns >= size_t(INT_MAX))
        mexErrMsgTxt(notFoundMessage); // longer than any window title can be
    const size_t values = numberOfValues(inputs[0]);
    const size_t titleLength = values < numColumns ? values : numColumns;
    // Room for the N characters and a terminator; the host reclaims it when the call ends.
    const int length = int(numColumns) + 1;
    char* title = static_cast<char*>(mxCalloc(size_t(length), 1));
    mxGetString_700(inputs[0], title, length);
    // A title holding a NUL is no window's title (and would be cut at the NUL).
    if (std::memchr(title, '\0', titleLength))
        mexErrMsgTxt(notFoundMessage);
    HWND window = FindWindowA(nullptr, title);
    if (!IsWindow(window))
        mexErrMsgTxt(notFoundMessage);
    ShowWindow(window, SW_SHOWNORMAL);
    RECT rect;
    GetWindowRect(window, &rect);
    SetWindowPos(window, HWND_TOPMOST, rect.left, rect.top, 0, 0, SWP_NOSIZE);
}
