// pinframe.mexw64 against a real window manager: a real window of our own, minimised,
// then pinned through the stand-in host; user32 itself says what became of it.
#include "plugin_host.h"

#include <windows.h>

namespace {

const char* const title = "pinframe test window";

class PinframeWindow : public PluginHost {
  protected:
    PinframeWindow() : PluginHost(PINFRAME_PLUGIN) {}

    void SetUp() override {
        PluginHost::SetUp();
        WNDCLASSA windowClass = {};
        windowClass.lpfnWndProc = DefWindowProcA;
        windowClass.hInstance = GetModuleHandleA(nullptr);
        windowClass.lpszClassName = "PinframeTestWindow";
        // The class outlives each test, so a later registration in the same process fails
        // harmlessly and CreateWindowExA finds the class already there; only the window handle is
        // asserted.
        RegisterClassA(&windowClass);
        window_ = CreateWindowExA(0, "PinframeTestWindow", title, WS_OVERLAPPEDWINDOW, 120, 80, 400,
                                  300, nullptr, nullptr, windowClass.hInstance, nullptr);
        ASSERT_NE(window_, nullptr);
        ShowWindow(window_, SW_SHOWNORMAL);
        pump();
        // Measured while the window is shown normal, because a minimised window reports a
        // rectangle that is not its normal place.
        GetWindowRect(window_, &normalRect_);
    }

    void TearDown() override {
        DestroyWindow(window_);
        PluginHost::TearDown();
    }

    static void pump() {
        MSG message;
        // Fifty rounds with a 10 ms sleep keep handling messages for at least half a second, so
        // those posted late are dispatched too; PeekMessageA returns at once when the queue is
        // empty.
        for (int i = 0; i < 50; ++i) {
            while (PeekMessageA(&message, nullptr, 0, 0, PM_REMOVE)) {
                TranslateMessage(&message);
                DispatchMessageA(&message);
            }
            Sleep(10);
        }
    }

    bool topmost() const { return (GetWindowLongA(window_, GWL_EXSTYLE) & WS_EX_TOPMOST) != 0; }

    HWND window_ = nullptr;
    RECT normalRect_ = {};
};

TEST_F(PinframeWindow, MinimisedWindowEndsNormalTopmostInPlace) {
    ShowWindow(window_, SW_MINIMIZE);
    pump();
    // Both starting conditions are asserted, since a window already restored or topmost would let
    // the later checks pass without the plugin doing anything.
    ASSERT_TRUE(IsIconic(window_));
    ASSERT_FALSE(topmost());
    const CallResult r = call(0, {text(title)});
    ASSERT_FALSE(r.failed) << r.error;
    pump();
    EXPECT_FALSE(IsIconic(window_));
    EXPECT_FALSE(IsZoomed(window_));
    EXPECT_TRUE(topmost());
    RECT after;
    GetWindowRect(window_, &after);
    EXPECT_EQ(after.left, normalRect_.left);
    EXPECT_EQ(after.top, normalRect_.top);
    EXPECT_EQ(after.right, normalRect_.right);
    EXPECT_EQ(after.bottom, normalRect_.bottom);
}

TEST_F(PinframeWindow, UnknownTitleChangesNothing) {
    ShowWindow(window_, SW_MINIMIZE);
    pump();
    const CallResult r = call(0, {text("no window has this title")});
    EXPECT_TRUE(r.failed);
    EXPECT_EQ(r.error, "Error: Unable to find window with specified name.");
    pump();
    // Still being minimised shows that the failed call did not restore this window on its way to
    // the error.
    EXPECT_TRUE(IsIconic(window_));
    EXPECT_FALSE(topmost());
}

} // namespace
