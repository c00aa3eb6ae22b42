// Test-side controls of the stand-in desktop, a window layer of our own for machines
// without a window manager. Never part of a deliverable.
#ifndef PINFRAME_STANDIN_DESKTOP_H
#define PINFRAME_STANDIN_DESKTOP_H

#include "../window_layer.h"

enum ShowState { SHOWN_NORMAL, MINIMISED, MAXIMISED, HIDDEN };

struct DesktopWindow {
    int showState;
    RECT rect;       // where the window is now
    RECT normalRect; // where it returns when shown normally
    int topmost;
};

WINDOW_LAYER_API HWND desktopCreateWindow(const char* title, int showState, RECT normalRect,
                                          int topmost);
WINDOW_LAYER_API void desktopDestroyWindow(HWND window);
WINDOW_LAYER_API void desktopReset(void); // no windows, empty log
WINDOW_LAYER_API DesktopWindow desktopWindowState(HWND window);
// Every window operation called so far, one line each, e.g. "ShowWindow 1".
WINDOW_LAYER_API const char* desktopCallLog(void);

#endif
