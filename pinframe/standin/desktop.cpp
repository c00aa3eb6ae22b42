// Stand-in desktop: top-level windows with a title, a show state, a rectangle and a
// topmost flag; exact title match; null and destroyed handles are not windows.
#include "desktop.h"

#include <cstdint>
#include <map>
#include <string>

namespace {

struct Window {
    std::string title;
    DesktopWindow state;
};

const RECT screen = {0, 0, 1920, 1080};
// Ordered by handle, and handles only grow, so a walk through the map goes from the oldest window
// to the newest.
std::map<intptr_t, Window> windows;
// Starts above zero, so a null handle matches no entry.
intptr_t nextHandle = 0x100;
std::string callLog;

Window* find(HWND handle) {
    const auto it = windows.find(reinterpret_cast<intptr_t>(handle));
    return it == windows.end() ? nullptr : &it->second;
}

void logCall(const std::string& line) {
    callLog += line + "\n";
}

} // namespace

// Where several windows share the title, the oldest one is returned. className is logged but does
// not narrow the search.
HWND FindWindowA(const char* className, const char* windowName) {
    logCall(std::string("FindWindowA ") + (className ? className : "(null)") + " " + windowName);
    for (const auto& [handle, window] : windows)
        if (window.title == windowName)
            return reinterpret_cast<HWND>(handle);
    return nullptr;
}

BOOL IsWindow(HWND handle) {
    logCall("IsWindow");
    return find(handle) != nullptr;
}

BOOL ShowWindow(HWND handle, int showCommand) {
    logCall("ShowWindow " + std::to_string(showCommand));
    Window* window = find(handle);
    if (!window)
        return 0;
    // Taken before the state changes, since the result tells the earlier visibility; a minimised
    // window counts as visible.
    const bool wasVisible = window->state.showState != HIDDEN;
    if (showCommand == SW_SHOWNORMAL) {
        window->state.showState = SHOWN_NORMAL;
        window->state.rect = window->state.normalRect;
    }
    return wasVisible;
}

BOOL GetWindowRect(HWND handle, RECT* rect) {
    logCall("GetWindowRect");
    Window* window = find(handle);
    if (!window)
        return 0;
    *rect = window->state.rect;
    return 1;
}

BOOL SetWindowPos(HWND handle, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
    logCall("SetWindowPos " + std::to_string(reinterpret_cast<intptr_t>(insertAfter)) + " " +
            std::to_string(x) + " " + std::to_string(y) + " " + std::to_string(width) + " " +
            std::to_string(height) + " " + std::to_string(flags));
    Window* window = find(handle);
    if (!window)
        return 0;
    RECT& r = window->state.rect;
    // The size has to be read before r is overwritten. With SWP_NOSIZE, {100, 50, 500, 350} moved
    // to (10, 20) becomes {10, 20, 410, 320}.
    const int32_t w = (flags & SWP_NOSIZE) ? r.right - r.left : width;
    const int32_t h = (flags & SWP_NOSIZE) ? r.bottom - r.top : height;
    r = RECT{x, y, x + w, y + h};
    // Other values of insertAfter leave the flag as it was.
    if (insertAfter == HWND_TOPMOST)
        window->state.topmost = 1;
    return 1;
}

HWND desktopCreateWindow(const char* title, int showState, RECT normalRect, int topmost) {
    // Both rectangles start as normalRect; the branches below replace only the current one, so
    // ShowWindow can bring the normal one back.
    Window window{title, DesktopWindow{showState, normalRect, normalRect, topmost}};
    if (showState == MAXIMISED)
        window.state.rect = screen;
    else if (showState == MINIMISED)
        window.state.rect = RECT{-32000, -32000, -31840, -31972};
    const intptr_t handle = nextHandle++;
    windows[handle] = window;
    return reinterpret_cast<HWND>(handle);
}

void desktopDestroyWindow(HWND handle) {
    windows.erase(reinterpret_cast<intptr_t>(handle));
}

// nextHandle keeps counting, so a handle from before the reset never names a later window.
void desktopReset(void) {
    windows.clear();
    callLog.clear();
}

DesktopWindow desktopWindowState(HWND handle) {
    Window* window = find(handle);
    // A showState of -1 lies outside ShowState and marks an unknown handle.
    return window ? window->state : DesktopWindow{-1, {}, {}, 0};
}

// The pointer holds only until the next logged call or reset changes the string.
const char* desktopCallLog(void) {
    return callLog.c_str();
}
