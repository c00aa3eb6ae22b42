// pinframe(title): shows the top-level window bearing that title normally and makes it
// topmost where it is, at its size.
#include "window_layer.h"

#include "../host/args.h"

#include <climits>
#include <cstring>

namespace {

const char* const notFoundMessage = "Error: Unable to find window with specified name.";

} // namespace

// No window changes unless one bearing the title has been found; the checks of the
// inputs run before the window layer is used at all.
void mexFunction(int numOutputs, mxArray*[], int numInputs, const mxArray* inputs[]) {
    if (numInputs < 1 || !isCharArray(inputs[0]))
        mexErrMsgTxt("Usage: pinframe(title), with the window title as text.");
    if (numOutputs > 0)
        mexErrMsgTxt("Usage: pinframe(title) returns nothing; call it without an output.");
    // The title is the first N characters read column-wise, N the column count (all of
    // them for one row). The host copies the whole text or, where it does not fit, nothing
    // (GNU Octave) or a cut (MATLAB): room for every character and a terminator, in a block
    // the host reclaims when the call ends. Text of 2^31 - 1 characters or more cannot be
    // copied through the host's interface and is longer than any window title.
    const size_t numColumns = mxGetN(inputs[0]);
    const size_t numChars = numberOfValues(inputs[0]);
    const size_t titleLength = numChars < numColumns ? numChars : numColumns;
    const bool readable = numChars < size_t(INT_MAX);
    char* title = static_cast<char*>(mxCalloc(readable ? numChars + 1 : 1, 1));
    if (readable) {
        mxGetString_700(inputs[0], title, int(numChars) + 1);
        title[titleLength] = '\0';
    }
    // A title holding a NUL is no window's title (and would be cut at the NUL).
    const bool bearable = readable && !std::memchr(title, '\0', titleLength);
    // The search runs even for a title no window can bear, its result then dropped: the X11
    // layer reaches the display there, and an unreachable display is reported as such
    // whatever the title.
    HWND window = FindWindowA(nullptr, title);
    if (!bearable || !IsWindow(window))
        mexErrMsgTxt(notFoundMessage);
    ShowWindow(window, SW_SHOWNORMAL);
    RECT rect;
    GetWindowRect(window, &rect);
    SetWindowPos(window, HWND_TOPMOST, rect.left, rect.top, 0, 0, SWP_NOSIZE);
}
