// The five window-manager operations pinframe uses, under user32's names.
// Windows builds take them from user32 itself; elsewhere a window layer of ours
// implements them with the same meaning.
#ifndef PINFRAME_WINDOW_LAYER_H
#define PINFRAME_WINDOW_LAYER_H

#if defined(_WIN32)
#include <windows.h>
#else
#include <cstdint>

#define WINDOW_LAYER_API extern "C" __attribute__((visibility("default")))

typedef struct WindowTag* HWND;
typedef int BOOL;
typedef unsigned int UINT;
typedef struct {
    int32_t left, top, right, bottom;
} RECT;

#define SW_SHOWNORMAL 1
#define SWP_NOSIZE 0x0001
#define HWND_TOPMOST (reinterpret_cast<HWND>(intptr_t(-1)))

// Handle of the top-level window whose title equals windowName, or null.
WINDOW_LAYER_API HWND FindWindowA(const char* className, const char* windowName);
// Nonzero when the handle names an existing window (null never does).
WINDOW_LAYER_API BOOL IsWindow(HWND window);
WINDOW_LAYER_API BOOL ShowWindow(HWND window, int showCommand);
WINDOW_LAYER_API BOOL GetWindowRect(HWND window, RECT* rect);
WINDOW_LAYER_API BOOL SetWindowPos(HWND window, HWND insertAfter, int x, int y, int width,
                                   int height, UINT flags);
#endif

#endif
