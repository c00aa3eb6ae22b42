// Window layer for X11 desktops with an EWMH window manager: the five operations of the
// topmost command, in user32's terms. Handles are X window ids of top-level client
// windows. One display connection serves one command call: FindWindowA opens it (closing
// one that an earlier call ended by an error left open) and SetWindowPos closes it.
#include "../window_layer.h"

#include "../../host/mex.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <cstring>
#include <ctime>

namespace {

Display* display = nullptr;
bool requestFailed = false;
XErrorHandler previousHandler = nullptr;

int recordError(Display*, XErrorEvent*) {
    requestFailed = true; // a window that went away: reported through the results
    return 0;
}

void closeDisplay() {
    if (display) {
        XCloseDisplay(display);
        display = nullptr;
        XSetErrorHandler(previousHandler);
    }
}

struct CloseOnUnload {
    ~CloseOnUnload() { closeDisplay(); }
} closeOnUnload;

Atom atom(const char* name) {
    return XInternAtom(display, name, False);
}

Window windowOf(HWND handle) {
    return Window(reinterpret_cast<uintptr_t>(handle));
}

// A property of 32-bit items (returned as longs by Xlib); count 0 when absent.
unsigned long readLongs(Window window, Atom property, Atom type, long* out, unsigned long max) {
    Atom actualType;
    int format;
    unsigned long count = 0, remaining;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(display, window, property, 0, long(max), False, type, &actualType,
                           &format, &count, &remaining, &data) != Success ||
        format != 32 || !data) {
        if (data)
            XFree(data);
        return 0;
    }
    std::memcpy(out, data, count * sizeof(long));
    XFree(data);
    return count;
}

// The title: _NET_WM_NAME when set, else WM_NAME. Compared exactly with `wanted`.
bool titleEquals(Window window, const char* wanted) {
    Atom actualType;
    int format;
    unsigned long count = 0, remaining;
    unsigned char* data = nullptr;
    bool equal = false;
    if (XGetWindowProperty(display, window, atom("_NET_WM_NAME"), 0, 4096, False,
                           atom("UTF8_STRING"), &actualType, &format, &count, &remaining,
                           &data) == Success &&
        data && format == 8) {
        equal = count == std::strlen(wanted) && std::memcmp(data, wanted, count) == 0;
        XFree(data);
        return equal;
    }
    if (data)
        XFree(data);
    char* name = nullptr;
    if (XFetchName(display, window, &name) && name) {
        equal = std::strcmp(name, wanted) == 0;
        XFree(name);
    }
    return equal;
}

bool hasState(Window window, Atom state) {
    long states[32];
    const unsigned long count = readLongs(window, atom("_NET_WM_STATE"), XA_ATOM, states, 32);
    for (unsigned long i = 0; i < count; ++i)
        if (Atom(states[i]) == state)
            return true;
    return false;
}

// A state change asked of the window manager, as EWMH prescribes: a client message to
// the root window. action: 0 remove, 1 add.
void requestState(Window window, long action, Atom first, Atom second) {
    XEvent event = {};
    event.xclient.type = ClientMessage;
    event.xclient.window = window;
    event.xclient.message_type = atom("_NET_WM_STATE");
    event.xclient.format = 32;
    event.xclient.data.l[0] = action;
    event.xclient.data.l[1] = long(first);
    event.xclient.data.l[2] = long(second);
    event.xclient.data.l[3] = 1; // from a normal application
    XSendEvent(display, DefaultRootWindow(display), False,
               SubstructureRedirectMask | SubstructureNotifyMask, &event);
}

// Waits, briefly, for the window manager to carry out a request.
template <class Done> void waitFor(Done done) {
    XSync(display, False);
    for (int i = 0; i < 200 && !done(); ++i) {
        const timespec pause = {0, 10 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        XSync(display, False);
    }
}

bool viewable(Window window) {
    XWindowAttributes attributes;
    return XGetWindowAttributes(display, window, &attributes) && attributes.map_state == IsViewable;
}

// True when an EWMH window manager runs: the root window names its check window, and
// that window names itself.
bool windowManagerAnswers() {
    long check = 0;
    long self = 0;
    return readLongs(DefaultRootWindow(display), atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW,
                     &check, 1) == 1 &&
           readLongs(Window(check), atom("_NET_SUPPORTING_WM_CHECK"), XA_WINDOW, &self, 1) == 1 &&
           self == check;
}

} // namespace

// Of several windows bearing the title, the topmost in the window manager's stacking
// order, as user32's FindWindowA takes the first in Z order.
HWND FindWindowA(const char*, const char* windowName) {
    closeDisplay();
    display = XOpenDisplay(nullptr);
    if (!display)
        mexErrMsgTxt("Error: No X display can be reached (DISPLAY is unset or refused the "
                     "connection).");
    previousHandler = XSetErrorHandler(recordError);
    if (!windowManagerAnswers()) {
        closeDisplay();
        mexErrMsgTxt("Error: No EWMH window manager answers on this display, so no window can "
                     "be found or pinned.");
    }
    // Bottom to top; the plain client list (in mapping order) where no stacking is given.
    long clients[4096];
    const Window root = DefaultRootWindow(display);
    unsigned long count =
        readLongs(root, atom("_NET_CLIENT_LIST_STACKING"), XA_WINDOW, clients, 4096);
    if (count == 0)
        count = readLongs(root, atom("_NET_CLIENT_LIST"), XA_WINDOW, clients, 4096);
    for (unsigned long i = count; i-- > 0;)
        if (titleEquals(Window(clients[i]), windowName))
            return reinterpret_cast<HWND>(uintptr_t(clients[i]));
    return nullptr;
}

BOOL IsWindow(HWND handle) {
    if (!display || !handle)
        return 0;
    requestFailed = false;
    XWindowAttributes attributes;
    const Status found = XGetWindowAttributes(display, windowOf(handle), &attributes);
    XSync(display, False);
    return found && !requestFailed;
}

BOOL ShowWindow(HWND handle, int showCommand) {
    if (!display || !handle || showCommand != SW_SHOWNORMAL)
        return 0;
    const Window window = windowOf(handle);
    const bool wasVisible = viewable(window);
    const Atom hidden = atom("_NET_WM_STATE_HIDDEN");
    const Atom maxVert = atom("_NET_WM_STATE_MAXIMIZED_VERT");
    const Atom maxHorz = atom("_NET_WM_STATE_MAXIMIZED_HORZ");
    // Mapping de-iconifies a minimised window and shows a hidden one.
    XMapRaised(display, window);
    if (hasState(window, maxVert) || hasState(window, maxHorz))
        requestState(window, 0, maxVert, maxHorz);
    waitFor([&] {
        return viewable(window) && !hasState(window, hidden) && !hasState(window, maxVert) &&
               !hasState(window, maxHorz);
    });
    // Window managers may animate the restore: wait until the frame has stayed put for
    // a few looks in a row.
    RECT last = {};
    GetWindowRect(handle, &last);
    int stillLooks = 0;
    waitFor([&] {
        const timespec pause = {0, 20 * 1000 * 1000};
        nanosleep(&pause, nullptr);
        RECT now = {};
        GetWindowRect(handle, &now);
        const bool still = now.left == last.left && now.top == last.top &&
                           now.right == last.right && now.bottom == last.bottom;
        stillLooks = still ? stillLooks + 1 : 0;
        last = now;
        return stillLooks >= 3;
    });
    return wasVisible;
}

BOOL GetWindowRect(HWND handle, RECT* rect) {
    if (!display || !handle)
        return 0;
    const Window window = windowOf(handle);
    XWindowAttributes attributes;
    int x = 0, y = 0;
    Window child;
    if (!XGetWindowAttributes(display, window, &attributes) ||
        !XTranslateCoordinates(display, window, DefaultRootWindow(display), 0, 0, &x, &y, &child))
        return 0;
    long extents[4] = {0, 0, 0, 0}; // left, right, top, bottom
    readLongs(window, atom("_NET_FRAME_EXTENTS"), XA_CARDINAL, extents, 4);
    *rect = RECT{int32_t(x - extents[0]), int32_t(y - extents[2]),
                 int32_t(x + attributes.width + extents[1]),
                 int32_t(y + attributes.height + extents[3])};
    return 1;
}

BOOL SetWindowPos(HWND handle, HWND insertAfter, int x, int y, int width, int height, UINT flags) {
    if (!display || !handle) {
        closeDisplay();
        return 0;
    }
    const Window window = windowOf(handle);
    RECT now;
    if (GetWindowRect(handle, &now) && (now.left != x || now.top != y))
        XMoveWindow(display, window, x, y); // the frame's corner, with north-west gravity
    if (!(flags & SWP_NOSIZE) && width > 0 && height > 0)
        XResizeWindow(display, window, unsigned(width), unsigned(height));
    if (insertAfter == HWND_TOPMOST) {
        const Atom above = atom("_NET_WM_STATE_ABOVE");
        requestState(window, 1, above, None);
        waitFor([&] { return hasState(window, above); });
    }
    XSync(display, False);
    closeDisplay();
    return 1;
}
