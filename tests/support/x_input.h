// Test fixture: a person at the X server. Moves the pointer, clicks, drags
// and types through the XTEST extension, so every event reaches the window
// through the server, GLFW and ImGui like real input. Also finds top-level
// windows and asks them to close as a window manager's close button does.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct _XDisplay;

namespace testsupport {

class XInput {
public:
    XInput();  // connects to $DISPLAY
    ~XInput();
    bool ok() const { return dpy_ != nullptr; }

    void click(int x, int y);
    void move(int x, int y);
    // Two clicks in quick succession at one place.
    void doubleClick(int x, int y);
    // Presses and releases one key, by its keysym name ("F11", "Escape").
    void press(const char* keysym) { key(keysym); }
    void drag(int x0, int y0, int x1, int y1);
    // Types ASCII text into whatever has the focus (the window under the pointer).
    void type(const std::string& text);
    void selectAll();  // Ctrl+A

    // The top-level window whose _NET_WM_PID is `pid` (0 if none).
    unsigned long findWindowOfPid(int pid);
    // The viewable top-level window whose _NET_WM_NAME is `name` (0 if none).
    unsigned long findWindowNamed(const std::string& name);
    std::string windowName(unsigned long w);  // _NET_WM_NAME, UTF-8
    // Where the window's top-left corner is on the screen.
    bool windowOrigin(unsigned long w, int& x, int& y);
    // What the window shows: 0xRRGGBB per pixel, row by row.
    std::vector<uint32_t> windowPixels(unsigned long w, int& width, int& height);
    bool windowSize(unsigned long w, int& width, int& height);
    // Sends WM_DELETE_WINDOW, as a window manager's close button does.
    void askToClose(unsigned long w);

private:
    void key(const char* keysym, bool shift = false);
    void clickHere();
    template <class Match>
    unsigned long findTopLevel(Match match);
    ::_XDisplay* dpy_ = nullptr;
};

}  // namespace testsupport
