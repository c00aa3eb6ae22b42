// pinframe driven through the stand-in host against the stand-in desktop.
#include "desktop.h"
#include "plugin_host.h"

namespace {

const char* const notFound = "Error: Unable to find window with specified name.";
const char* const usage = "Usage: pinframe(title), with the window title as text.";
const char* const noOutput = "Usage: pinframe(title) returns nothing; call it without an output.";
const RECT normalRect = {100, 50, 740, 530};

bool operator==(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

class Pinframe : public PluginHost {
  protected:
    Pinframe() : PluginHost(PINFRAME_PLUGIN) {}
    void SetUp() override {
        PluginHost::SetUp();
        desktopReset();
    }
    CallResult pin(const mxArray* title, int numOutputs = 0) { return call(numOutputs, {title}); }
};

TEST_F(Pinframe, EveryShowStateEndsNormalAndTopmostInPlace) {
    for (int state : {MINIMISED, MAXIMISED, HIDDEN, SHOWN_NORMAL}) {
        for (int topmost : {0, 1}) {
            desktopReset();
            const HWND other = desktopCreateWindow("Other", MINIMISED, normalRect, 0);
            const HWND window = desktopCreateWindow("Figure 1", state, normalRect, topmost);
            const CallResult r = pin(text("Figure 1"));
            ASSERT_FALSE(r.failed) << r.error;
            const DesktopWindow after = desktopWindowState(window);
            EXPECT_EQ(after.showState, SHOWN_NORMAL) << state;
            EXPECT_EQ(after.topmost, 1) << state;
            EXPECT_TRUE(after.rect == normalRect) << state;
            EXPECT_EQ(desktopWindowState(other).showState, MINIMISED);
            EXPECT_EQ(desktopWindowState(other).topmost, 0);
            // The same calls every time, also for a window already normal and topmost.
            EXPECT_EQ(std::string(desktopCallLog()), "FindWindowA (null) Figure 1\n"
                                                     "IsWindow\n"
                                                     "ShowWindow 1\n"
                                                     "GetWindowRect\n"
                                                     "SetWindowPos -1 100 50 0 0 1\n");
        }
    }
}

TEST_F(Pinframe, UnknownTitleFailsAndTouchesNothing) {
    const HWND window = desktopCreateWindow("Figure 1", MINIMISED, normalRect, 0);
    for (const char* title : {"Figure 2", "figure 1", "Figure 1 ", "Figure"}) {
        const CallResult r = pin(text(title));
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, notFound);
        EXPECT_EQ(desktopWindowState(window).showState, MINIMISED);
        EXPECT_EQ(desktopWindowState(window).topmost, 0);
    }
    EXPECT_EQ(std::string(desktopCallLog()).find("ShowWindow"), std::string::npos);
}

TEST_F(Pinframe, DestroyedWindowIsNotFound) {
    const HWND window = desktopCreateWindow("Gone", SHOWN_NORMAL, normalRect, 0);
    desktopDestroyWindow(window);
    EXPECT_EQ(pin(text("Gone")).error, notFound);
}

TEST_F(Pinframe, EmptyTitleIsSearchedLikeAnyOther) {
    EXPECT_EQ(pin(text("")).error, notFound);
    const HWND untitled = desktopCreateWindow("", HIDDEN, normalRect, 0);
    EXPECT_FALSE(pin(text("")).failed);
    EXPECT_EQ(desktopWindowState(untitled).showState, SHOWN_NORMAL);
}

TEST_F(Pinframe, MultiRowTextIsCutToTheColumnCount) {
    // The text read column-major, cut to as many characters as there are columns: the
    // host copies the whole text or nothing, so it must be given room for all of it.
    struct Case {
        std::vector<std::string> rows;
        const char* title;
    };
    const std::vector<Case> cases = {
        {{"ab", "cd"}, "ac"},                  // "acbd"
        {{"abc", "def", "ghi"}, "adg"},        // "adgbehcfi"
        {{"Fig", "ure", " 1 ", "xyz"}, "Fu "}, // more rows than columns: "Fu x..."
        {{"a", "b", "c"}, "a"},                // one column
    };
    for (const Case& c : cases) {
        desktopReset();
        const HWND window = desktopCreateWindow(c.title, MINIMISED, normalRect, 0);
        const CallResult r = pin(text(c.rows));
        ASSERT_FALSE(r.failed) << r.error << " " << c.title;
        EXPECT_EQ(desktopWindowState(window).topmost, 1) << c.title;
    }
}

TEST_F(Pinframe, RequestedOutputsAreRefusedBeforeAnyWindowIsTouched) {
    const HWND window = desktopCreateWindow("Figure 1", MINIMISED, normalRect, 0);
    for (int numOutputs : {1, 2}) {
        const CallResult r = pin(text("Figure 1"), numOutputs);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, noOutput);
        for (mxArray* out : r.outputs)
            EXPECT_EQ(out, nullptr);
    }
    EXPECT_EQ(std::string(desktopCallLog()), "");
    EXPECT_EQ(desktopWindowState(window).showState, MINIMISED);
    EXPECT_EQ(desktopWindowState(window).topmost, 0);
    // Without text the usage message comes first.
    EXPECT_EQ(call(1, {scalar(1)}).error, usage);
}

TEST_F(Pinframe, TitleHoldingANulFindsNoWindow) {
    // Windows bearing the text before the NUL, and the NUL-free rest, stay untouched.
    const HWND window = desktopCreateWindow("PinMe", MINIMISED, normalRect, 0);
    const HWND untitled = desktopCreateWindow("", MINIMISED, normalRect, 0);
    for (const std::string& title : {std::string("PinMe\0x", 7), std::string("PinMe\0", 6),
                                     std::string("\0", 1), std::string("\0PinMe", 6)}) {
        const CallResult r = pin(text(title));
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, notFound);
    }
    // Only the search runs (where the X11 layer judges the display); its result is dropped.
    EXPECT_EQ(std::string(desktopCallLog()), "FindWindowA (null) PinMe\n"
                                             "FindWindowA (null) PinMe\n"
                                             "FindWindowA (null) \n"
                                             "FindWindowA (null) \n");
    EXPECT_EQ(desktopWindowState(window).topmost, 0);
    EXPECT_EQ(desktopWindowState(untitled).topmost, 0);
    // Text of no rows and two columns holds no character: it is the empty title.
    const CallResult r = pin(array(mxCHAR_CLASS, {0, 2}));
    ASSERT_FALSE(r.failed) << r.error;
    EXPECT_EQ(desktopWindowState(untitled).topmost, 1);
}

TEST_F(Pinframe, CallsWithoutTextAreRefusedWithUsage) {
    desktopCreateWindow("1", SHOWN_NORMAL, normalRect, 0);
    for (const std::vector<const mxArray*>& inputs :
         {std::vector<const mxArray*>{}, {scalar(1)}, {doubles({0, 0})}}) {
        const CallResult r = call(0, inputs);
        EXPECT_TRUE(r.failed);
        EXPECT_EQ(r.error, usage);
    }
    EXPECT_EQ(std::string(desktopCallLog()), "");
    // Further inputs are not looked at.
    EXPECT_FALSE(call(0, {text("1"), scalar(2)}).failed);
}

} // namespace
