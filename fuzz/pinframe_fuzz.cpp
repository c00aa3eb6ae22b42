// Coverage-guided fuzzing of pinframe through the stand-in host and the stand-in
// desktop. Each input is a sequence of steps: windows made (titles drawn from a small
// alphabet so that they collide) and destroyed, and calls with any inputs and outputs.
// After each call the outcome is the one the README gives, the window found is the one
// user32's rules give (on the stand-in desktop: the oldest of that title), and only it
// changed; a refusal before the search touches no window operation at all, one after it
// only the search.
#include "desktop.h"
#include "fuzz_input.h"

namespace {

const char* const usageError = "Usage: pinframe(title), with the window title as text.";
const char* const noOutputError =
    "Usage: pinframe(title) returns nothing; call it without an output.";
const char* const notFoundError = "Error: Unable to find window with specified name.";

enum { maxSteps = 32 };

struct ModelWindow {
    HWND handle;
    std::string title;
    DesktopWindow state;
};

bool sameRect(const RECT& a, const RECT& b) {
    return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}

bool sameState(const DesktopWindow& a, const DesktopWindow& b) {
    return a.showState == b.showState && sameRect(a.rect, b.rect) &&
           sameRect(a.normalRect, b.normalRect) && a.topmost == b.topmost;
}

// Titles from a few characters, so that calls find windows and windows share titles.
char titleChar(InputBytes& in, bool withNul) {
    static const char alphabet[] = {'a', 'b', 'F', ' ', '1', char(0xe9)};
    const uint8_t b = in.byte();
    return withNul && b % 16 == 15 ? '\0' : alphabet[b % 6];
}

std::string titleText(InputBytes& in, bool withNul) {
    std::string text;
    for (int length = in.byte() % 5; length > 0; --length)
        text += titleChar(in, withNul);
    return text;
}

// The first input: mostly one row of text, else several rows or none, else any array.
mxArray* titleArray(ArrayPool& pool, InputBytes& in) {
    const uint8_t b = in.byte();
    if (b < 160) {
        const std::string text = titleText(in, true);
        return charArray(pool, 1, int(text.size()), text);
    }
    if (b < 224) {
        const int rows = b % 3;
        const int columns = in.byte() % 4;
        std::string codes;
        for (int i = 0; i < rows * columns; ++i)
            codes += titleChar(in, true);
        return charArray(pool, rows, columns, codes);
    }
    return anyArray(pool, in);
}

struct Session {
    ArrayPool pool;
    std::vector<ModelWindow> windows; // oldest first, as the stand-in desktop searches
    int callNumber = 0;
};

void expectWindowsAsModelled(const Session& session) {
    for (const ModelWindow& window : session.windows)
        if (!sameState(desktopWindowState(window.handle), window.state))
            fuzzFault("call %d: window \"%s\" is not as it should be", session.callNumber,
                      window.title.c_str());
}

void pin(Session& session, InputBytes& in) {
    ++session.callNumber;
    const uint8_t outputChoice = in.byte();
    const int numOutputs = outputChoice < 200 ? 0 : outputChoice % 3;
    const uint8_t inputChoice = in.byte();
    const int numInputs = inputChoice < 200 ? 1 : inputChoice % 4;
    std::vector<const mxArray*> inputs;
    for (int i = 0; i < numInputs; ++i)
        inputs.push_back(i == 0 ? titleArray(session.pool, in) : anyArray(session.pool, in));

    // What should happen: a refusal before the search, or a search and its result.
    const char* error = nullptr;
    bool searches = false;
    ModelWindow* found = nullptr;
    std::string searched;
    if (numInputs < 1 || mxGetClassID(inputs[0]) != mxCHAR_CLASS) {
        error = usageError;
    } else if (numOutputs > 0) {
        error = noOutputError;
    } else {
        // The search runs whatever the title (the X11 layer judges the display there); a
        // title holding a NUL finds no window.
        const std::string chars = charsOf(inputs[0]);
        const std::string title = chars.substr(0, mxGetN(inputs[0]));
        searches = true;
        searched = title;
        for (ModelWindow& window : session.windows)
            if (!found && title.find('\0') == std::string::npos && window.title == title)
                found = &window;
        if (!found)
            error = notFoundError;
    }

    const std::string logBefore = desktopCallLog();
    std::vector<mxArray*> slots(size_t(numOutputs > 1 ? numOutputs : 1), nullptr);
    standinClearPrinted();
    const bool failed =
        standinCall(mexFunction, numOutputs, slots.data(), numInputs, inputs.data()) != 0;
    const int call = session.callNumber;
    traceCall(call, numInputs, numOutputs, failed, standinLastError());
    for (mxArray* slot : slots)
        if (slot)
            fuzzFault("call %d: pinframe assigned an output", call);
    if (standinLiveBlocks() != 0)
        fuzzFault("call %d: call-scoped memory outlived the call", call);
    if (std::string(standinPrinted()) != "")
        fuzzFault("call %d: printed \"%s\"", call, standinPrinted());
    if (failed != (error != nullptr) || (error && standinLastError() != std::string(error)))
        fuzzFault("call %d: ended with \"%s\", expected \"%s\"", call, standinLastError(),
                  error ? error : "");
    if (!searches && desktopCallLog() != logBefore)
        fuzzFault("call %d: a refusal before the search used the window layer", call);
    if (searches && !found) {
        // The search for the title as far as its first NUL, and at most the check of the
        // handle found; no window operation.
        const std::string calls = std::string(desktopCallLog()).substr(logBefore.size());
        const std::string search =
            "FindWindowA (null) " + searched.substr(0, searched.find('\0')) + "\n";
        if (calls != search && calls != search + "IsWindow\n")
            fuzzFault("call %d: a title not found went past the search", call);
    }
    if (found) {
        found->state.showState = SHOWN_NORMAL;
        found->state.rect = found->state.normalRect;
        found->state.topmost = 1;
    }
    expectWindowsAsModelled(session);
}

void createWindow(Session& session, InputBytes& in) {
    const std::string title = titleText(in, false);
    const int showState = in.byte() % 4;
    const int topmost = in.byte() % 2;
    const int32_t left = int8_t(in.byte()) * 8;
    const int32_t top = int8_t(in.byte()) * 8;
    const RECT normal = {left, top, left + 1 + in.byte() * 4, top + 1 + in.byte() * 4};
    const HWND handle = desktopCreateWindow(title.c_str(), showState, normal, topmost);
    session.windows.push_back(ModelWindow{handle, title, desktopWindowState(handle)});
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    desktopReset();
    Session session;
    InputBytes in{data, size};
    for (int steps = 0; steps < maxSteps && !in.done(); ++steps) {
        const uint8_t step = in.byte();
        if (step % 4 == 0) {
            createWindow(session, in);
        } else if (step % 4 == 1 && !session.windows.empty()) {
            const size_t which = in.byte() % session.windows.size();
            desktopDestroyWindow(session.windows[which].handle);
            session.windows.erase(session.windows.begin() + long(which));
        } else {
            pin(session, in);
        }
        session.pool.clear();
    }
    session.pool.clear();
    if (standinLiveArrays() != 0)
        fuzzFault("%d arrays outlived the calls that made them", standinLiveArrays());
    return 0;
}
