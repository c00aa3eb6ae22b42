// pinframe's Octave build against a real X server and EWMH window manager (run under
// scripts/with-xvfb --wm): real client windows of our own, pinned from octave-cli.
// GoogleTest before Xlib, whose None and Bool macros would break its declarations.
#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>
#include <sys/wait.h>
#include <vector>

namespace {

// These texts lack the "pinframe: " that begins the message Octave reports, so each test puts it
// in front when it builds the expected string.
const char* const notFound = "Error: Unable to find window with specified name.";
const char* const noOutput = "Usage: pinframe(title) returns nothing; call it without an output.";
const char* const noWindowManager =
    "Error: No EWMH window manager answers on this display, so no window can be found or pinned.";
const char* const noDisplay =
    "Error: No X display can be reached (DISPLAY is unset or refused the connection).";

struct Geometry {
    int x, y, width, height;
    bool operator==(const Geometry& o) const {
        return x == o.x && y == o.y && width == o.width && height == o.height;
    }
};

// GoogleTest prints a failed comparison through this operator: x 100, y 100, width 320 and height
// 240 come out as 320x240+100+100.
std::ostream& operator<<(std::ostream& out, const Geometry& g) {
    return out << g.width << "x" << g.height << "+" << g.x << "+" << g.y;
}

// The status is the exit code, or -1 when the pipe could not be opened or the shell did not exit
// normally; the output mixes standard output and standard error.
struct OctaveRun {
    int status;
    std::string output;
};

// Runs Octave code in octave-cli with the Octave build on the path.
OctaveRun runOctave(const std::string& code, const std::string& environment = "") {
    // The environment text stands before the command, so it may be an assignment such as
    // DISPLAY=:999 or a prefix command such as env -u DISPLAY. The code lands inside the shell's
    // double quotes, so it must hold no double quote, and a dollar sign or backtick would be
    // expanded by the shell; Octave's single-quoted strings pass through intact.
    const std::string command = environment +
                                " octave-cli --norc --no-history --quiet --eval \"addpath('" +
                                OCTAVE_MEX_DIR + "'); " + code + "\" 2>&1";
    OctaveRun run{-1, ""};
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe)
        return run;
    char buffer[512];
    // Reading to the end before pclose keeps the child from blocking on a full pipe. A line longer
    // than 511 characters arrives in pieces that the appending joins again.
    while (std::fgets(buffer, sizeof buffer, pipe))
        run.output += buffer;
    const int status = pclose(pipe);
    run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return run;
}

// What a pinframe call written as Octave code (`call`) ends with: "no error" or the message.
std::string callMessage(const std::string& call, const std::string& environment = "") {
    // The catch turns an Octave error into ordinary output, so the text tells both outcomes apart
    // and the exit status can be dropped. Since disp ends its line, expected strings end with a
    // newline.
    return runOctave("try, " + call + "; disp('no error'); catch err, disp(err.message); end",
                     environment)
        .output;
}

std::string pinframeMessage(const std::string& title, const std::string& environment = "") {
    // The title is pasted into a single-quoted Octave string, so an apostrophe in it would end the
    // string early.
    return callMessage("pinframe('" + title + "')", environment);
}

class PinframeX11 : public ::testing::Test {
  protected:
    void SetUp() override {
        // A null name means the display that DISPLAY names. This connection is separate from the
        // one octave-cli opens, so what the tests read has gone through the X server.
        display_ = XOpenDisplay(nullptr);
        ASSERT_NE(display_, nullptr) << "run under scripts/with-xvfb --wm";
    }
    void TearDown() override {
        for (Window w : windows_)
            XDestroyWindow(display_, w);
        // Closing the display also sends the destroy requests still buffered from the loop above.
        XCloseDisplay(display_);
    }

    // False creates an atom the server does not know yet, so asking for a property nobody has set
    // gives a valid atom and simply finds nothing.
    Atom atom(const char* name) { return XInternAtom(display_, name, False); }

    // A property of 32-bit items, as Xlib hands them back (longs); empty when absent.
    std::vector<long> longsOf(Window w, const char* property, Atom type) {
        Atom actualType;
        int format;
        unsigned long count = 0, remaining;
        unsigned char* data = nullptr;
        std::vector<long> items;
        XSync(display_, False);
        // The length counts 32-bit units, so at most 1024 items are read. A property of another
        // type than the one asked for returns no items, which leaves the result as empty as an
        // absent property does.
        if (XGetWindowProperty(display_, w, atom(property), 0, 1024, False, type, &actualType,
                               &format, &count, &remaining, &data) == Success &&
            data) {
            const long* values = reinterpret_cast<const long*>(data);
            items.assign(values, values + count);
        }
        if (data)
            XFree(data);
        return items;
    }
    std::vector<Atom> states(Window w) {
        const std::vector<long> items = longsOf(w, "_NET_WM_STATE", XA_ATOM);
        std::vector<Atom> result(items.begin(), items.end());
        // Sorting makes two readings comparable with == even if the window manager wrote the same
        // states in another order.
        std::sort(result.begin(), result.end());
        return result;
    }
    bool hasState(Window w, const char* name) {
        const std::vector<Atom> all = states(w);
        return std::find(all.begin(), all.end(), atom(name)) != all.end();
    }
    bool viewable(Window w) {
        XWindowAttributes attributes;
        // IsViewable needs the window and all its ancestors mapped, so a window whose frame alone
        // is unmapped does not count as viewable.
        return XGetWindowAttributes(display_, w, &attributes) && attributes.map_state == IsViewable;
    }
    Geometry geometry(Window w) {
        XSync(display_, False);
        XWindowAttributes attributes;
        XGetWindowAttributes(display_, w, &attributes);
        int x = 0, y = 0;
        Window child;
        // The x and y among the attributes are relative to the parent, which is a frame once the
        // window manager has reparented the window. Translating the point 0,0 to the root gives a
        // screen position that can be compared across states.
        XTranslateCoordinates(display_, w, DefaultRootWindow(display_), 0, 0, &x, &y, &child);
        return Geometry{x, y, attributes.width, attributes.height};
    }

    // Polls up to 1000 times with 10 ms between tries, so it gives up after ten seconds or a
    // little more. The condition is tested before the first pause, and the result must be checked
    // by the caller.
    template <class Done> bool waitFor(Done done) {
        for (int i = 0; i < 1000; ++i) {
            XSync(display_, False);
            if (done())
                return true;
            const timespec pause = {0, 10 * 1000 * 1000};
            nanosleep(&pause, nullptr);
        }
        return false;
    }

    // A viewable top-level window bearing `title` in WM_NAME and _NET_WM_NAME, managed by
    // the window manager when `managedByWm`.
    Window createWindow(const char* title, bool managedByWm = true) {
        const Window w = XCreateSimpleWindow(display_, DefaultRootWindow(display_), 100, 100, 320,
                                             240, 0, 0, 0xffffff);
        XStoreName(display_, w, title);
        XChangeProperty(display_, w, atom("_NET_WM_NAME"), atom("UTF8_STRING"), 8, PropModeReplace,
                        reinterpret_cast<const unsigned char*>(title), int(std::strlen(title)));
        XMapWindow(display_, w);
        // Recorded before the waiting starts, so TearDown destroys the window even if it never
        // becomes managed.
        windows_.push_back(w);
        // Listing, mapping and framing are separate steps of the window manager, so all three are
        // awaited before a caller measures the window. EXPECT is used because GoogleTest's ASSERT
        // macros need a function returning void.
        if (managedByWm)
            EXPECT_TRUE(waitFor([&] { return managed(w) && viewable(w) && hasFrameExtents(w); }))
                << title << " was not managed";
        else
            EXPECT_TRUE(waitFor([&] { return viewable(w); })) << title << " was not mapped";
        return w;
    }
    bool managed(Window w) {
        const std::vector<long> clients =
            longsOf(DefaultRootWindow(display_), "_NET_CLIENT_LIST", XA_WINDOW);
        return std::find(clients.begin(), clients.end(), long(w)) != clients.end();
    }
    // The client windows bottom to top, as the window manager stacks them.
    std::vector<long> stacking() {
        return longsOf(DefaultRootWindow(display_), "_NET_CLIENT_LIST_STACKING", XA_WINDOW);
    }
    // A later place in the list is nearer the top: with the order A, B, C, onTop(C, A) compares
    // places 2 and 0 and is true. A window missing from the list makes the answer false, so
    // waitFor goes on polling.
    bool onTop(Window w, Window other) {
        const std::vector<long> order = stacking();
        const auto at = std::find(order.begin(), order.end(), long(w));
        const auto otherAt = std::find(order.begin(), order.end(), long(other));
        return at != order.end() && otherAt != order.end() && at > otherAt;
    }
    bool hasFrameExtents(Window w) {
        return longsOf(w, "_NET_FRAME_EXTENTS", XA_CARDINAL).size() == 4;
    }
    // Asks the window manager to change one or two states, as EWMH prescribes for a mapped window;
    // writing the property directly would not do it. Action 1 adds the states, and a null second
    // name leaves that slot 0.
    void askState(Window w, long action, const char* first, const char* second) {
        XEvent event = {};
        event.xclient.type = ClientMessage;
        event.xclient.window = w;
        event.xclient.message_type = atom("_NET_WM_STATE");
        event.xclient.format = 32;
        event.xclient.data.l[0] = action;
        event.xclient.data.l[1] = long(atom(first));
        event.xclient.data.l[2] = second ? long(atom(second)) : 0;
        // Marks the request as coming from a normal application.
        event.xclient.data.l[3] = 1;
        // The event goes to the root window with the substructure masks because that is where a
        // window manager listens; sent to the client window, it would not reach it.
        XSendEvent(display_, DefaultRootWindow(display_), False,
                   SubstructureRedirectMask | SubstructureNotifyMask, &event);
        XFlush(display_);
    }
    void minimise(Window w) {
        XIconifyWindow(display_, w, DefaultScreen(display_));
        // The iconify call only sends a request, so the helper waits until the window is unmapped
        // and its state says hidden; a test going on earlier could pin a window that is still
        // shown.
        ASSERT_TRUE(waitFor([&] { return !viewable(w) && hasState(w, "_NET_WM_STATE_HIDDEN"); }));
    }
    void maximise(Window w) {
        // EWMH keeps the two directions as separate states, and one message can carry both, so the
        // window is maximised in a single change.
        askState(w, 1, "_NET_WM_STATE_MAXIMIZED_VERT", "_NET_WM_STATE_MAXIMIZED_HORZ");
        ASSERT_TRUE(waitFor([&] {
            return hasState(w, "_NET_WM_STATE_MAXIMIZED_VERT") &&
                   hasState(w, "_NET_WM_STATE_MAXIMIZED_HORZ");
        }));
    }
    // Reads the state at once, without waitFor, so the plugin has to have seen its changes take
    // effect before octave-cli ends. The normal geometry must be measured before the test
    // minimises or maximises the window.
    void expectPinned(Window w, const Geometry& normal) {
        EXPECT_TRUE(viewable(w));
        EXPECT_TRUE(hasState(w, "_NET_WM_STATE_ABOVE"));
        EXPECT_FALSE(hasState(w, "_NET_WM_STATE_HIDDEN"));
        EXPECT_FALSE(hasState(w, "_NET_WM_STATE_MAXIMIZED_VERT"));
        EXPECT_FALSE(hasState(w, "_NET_WM_STATE_MAXIMIZED_HORZ"));
        EXPECT_EQ(geometry(w), normal);
    }

    Display* display_ = nullptr;
    std::vector<Window> windows_;
};

TEST_F(PinframeX11, MinimisedWindowEndsShownAboveInPlace) {
    const Window w = createWindow("pinframe minimised");
    const Geometry normal = geometry(w);
    minimise(w);
    EXPECT_EQ(pinframeMessage("pinframe minimised"), "no error\n");
    expectPinned(w, normal);
}

TEST_F(PinframeX11, MaximisedWindowEndsNormalAboveInPlace) {
    const Window w = createWindow("pinframe maximised");
    const Geometry normal = geometry(w);
    maximise(w);
    // Proves that maximising really changed the geometry; otherwise the final comparison would
    // hold even if nothing had been restored.
    ASSERT_FALSE(geometry(w) == normal);
    EXPECT_EQ(pinframeMessage("pinframe maximised"), "no error\n");
    expectPinned(w, normal);
}

TEST_F(PinframeX11, NormalWindowGoesAboveWithoutMoving) {
    const Window w = createWindow("pinframe normal");
    const Geometry normal = geometry(w);
    EXPECT_EQ(pinframeMessage("pinframe normal"), "no error\n");
    expectPinned(w, normal);
    EXPECT_EQ(pinframeMessage("pinframe normal"), "no error\n"); // already above: no error
    expectPinned(w, normal);
}

TEST_F(PinframeX11, UnknownTitleLeavesEveryWindowAsItWas) {
    const Window minimised = createWindow("pinframe left alone");
    minimise(minimised);
    const Window normal = createWindow("pinframe untouched");
    // Both snapshots are taken once the two windows have settled, so creating the second cannot
    // show up as a difference.
    const std::vector<Atom> before[2] = {states(minimised), states(normal)};
    const Geometry normalGeometry = geometry(normal);
    // Besides a wholly unknown title, one has a trailing space and one a capital letter, so a
    // match that trimmed or ignored case would pin the second window and fail here.
    for (const char* title : {"pinframe nobody", "pinframe untouched ", "Pinframe untouched"})
        EXPECT_EQ(pinframeMessage(title), std::string("pinframe: ") + notFound + "\n");
    EXPECT_EQ(states(minimised), before[0]);
    EXPECT_EQ(states(normal), before[1]);
    EXPECT_EQ(geometry(normal), normalGeometry);
    EXPECT_FALSE(viewable(minimised));
}

TEST_F(PinframeX11, OfTwoWindowsOfOneTitleTheTopmostIsPinned) {
    // Each way of stacking two windows of one title: the newer on top, then the older.
    for (bool olderOnTop : {false, true}) {
        // Each round has a title of its own, because the windows of the first round still exist
        // during the second and would otherwise match as well.
        const std::string title = olderOnTop ? "pinframe twin older" : "pinframe twin newer";
        const Window older = createWindow(title.c_str());
        const Window newer = createWindow(title.c_str());
        const Window top = olderOnTop ? older : newer;
        const Window below = olderOnTop ? newer : older;
        XRaiseWindow(display_, top);
        // The raise is only a request to the window manager, so the test waits until the published
        // stacking order shows it before the plugin looks for the window.
        ASSERT_TRUE(waitFor([&] { return onTop(top, below); })) << title;
        EXPECT_EQ(pinframeMessage(title), "no error\n") << title;
        EXPECT_TRUE(hasState(top, "_NET_WM_STATE_ABOVE")) << title;
        EXPECT_FALSE(hasState(below, "_NET_WM_STATE_ABOVE")) << title;
    }
}

TEST_F(PinframeX11, MultiRowTitleIsReadColumnWise) {
    // ['ab'; 'cd'] reads "acbd"; its first two characters, "ac", are the title.
    const Window w = createWindow("ac");
    const Geometry normal = geometry(w);
    minimise(w);
    // A window bearing the whole column-wise text exists too, so a plugin that used all four
    // characters would pin this one and be caught.
    const Window other = createWindow("acbd");
    EXPECT_EQ(callMessage("pinframe(['ab'; 'cd'])"), "no error\n");
    expectPinned(w, normal);
    EXPECT_FALSE(hasState(other, "_NET_WM_STATE_ABOVE"));
    // Three rows: "adg" of "adgbehcfi".
    const Window three = createWindow("adg");
    EXPECT_EQ(callMessage("pinframe(['abc'; 'def'; 'ghi'])"), "no error\n");
    EXPECT_TRUE(hasState(three, "_NET_WM_STATE_ABOVE"));
}

TEST_F(PinframeX11, RefusedCallsLeaveTheWindowAsItWas) {
    const Window w = createWindow("PinMe");
    minimise(w);
    const std::vector<Atom> before = states(w);
    // A requested output, and a title that holds a NUL after the window's title.
    EXPECT_EQ(callMessage("x = pinframe('PinMe')"), std::string("pinframe: ") + noOutput + "\n");
    EXPECT_EQ(callMessage("pinframe(['PinMe' char(0) 'x'])"),
              std::string("pinframe: ") + notFound + "\n");
    // Here nothing follows the NUL, so a title cut at its first NUL would equal "PinMe" and match;
    // the error shows that the NUL counts as part of the title.
    EXPECT_EQ(callMessage("pinframe(['PinMe' char(0)])"),
              std::string("pinframe: ") + notFound + "\n");
    EXPECT_EQ(states(w), before);
    EXPECT_FALSE(viewable(w));
}

TEST_F(PinframeX11, NoDisplayGivesAClearErrorWhateverTheTitle) {
    // The display is judged before the title: one no window can bear (a NUL inside), one
    // of several rows, and the empty one get the same message.
    const std::string expected = std::string("pinframe: ") + noDisplay + "\n";
    for (const char* call : {"pinframe('anything')", "pinframe(['ab'; 'cd'])",
                             "pinframe(['PinMe' char(0)])", "pinframe('')"}) {
        // The two runs cover DISPLAY being unset and DISPLAY naming a server that does not answer.
        // Only the child's environment changes, so the fixture's own connection stays open.
        EXPECT_EQ(callMessage(call, "env -u DISPLAY"), expected) << call;
        EXPECT_EQ(callMessage(call, "DISPLAY=:999"), expected) << call;
    }
}

// Run under scripts/with-xvfb without --wm: a display with no window manager at all.
class PinframeX11NoWindowManager : public PinframeX11 {};

TEST_F(PinframeX11NoWindowManager, SaysThatNoWindowManagerAnswers) {
    // A running EWMH window manager sets this property on the root window, so an empty reading
    // confirms the condition the test depends on.
    ASSERT_TRUE(longsOf(DefaultRootWindow(display_), "_NET_SUPPORTING_WM_CHECK", XA_WINDOW).empty())
        << "a window manager runs";
    // With false only the mapping is awaited; nobody here would list or frame the window, so the
    // full wait would run out and fail.
    const Window w = createWindow("pinframe unmanaged", false);
    const std::string expected = std::string("pinframe: ") + noWindowManager + "\n";
    // The same message comes for a title that exists, one that does not and one holding a NUL, so
    // the missing window manager is reported ahead of any verdict on the title.
    EXPECT_EQ(pinframeMessage("pinframe unmanaged"), expected);
    EXPECT_EQ(pinframeMessage("pinframe nobody"), expected);
    EXPECT_EQ(callMessage("pinframe(['pinframe unmanaged' char(0)])"), expected);
    // The plugin must not have written the state property itself in place of the absent window
    // manager.
    EXPECT_TRUE(states(w).empty());
    EXPECT_TRUE(viewable(w));
}

} // namespace
