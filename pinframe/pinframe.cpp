// pinframe(title): shows the top-level window bearing that title normally and makes it
// topmost where it is, at its size.
#include "window_layer.h"

#include "../host/args.h"

void mexFunction(int, mxArray*[], int numInputs, const mxArray* inputs[]) {
    if (numInputs < 1 || !isCharArray(inputs[0]))
        mexErrMsgTxt("Usage: pinframe(title), with the window title as text.");
    // Room for the N columns of the first row-worth of text and a terminator;
    // the host reclaims the buffer when the call ends.
    const int length = int(mxGetN(inputs[0])) + 1;
    char* title = static_cast<char*>(mxCalloc(size_t(length), 1));
    mxGetString_700(inputs[0], title, length);
    HWND window = FindWindowA(nullptr, title);
    if (!IsWindow(window))
        mexErrMsgTxt("Error: Unable to find window with specified name.");
    ShowWindow(window, SW_SHOWNORMAL);
    RECT rect;
    GetWindowRect(window, &rect);
    SetWindowPos(window, HWND_TOPMOST, rect.left, rect.top, 0, 0, SWP_NOSIZE);
}
