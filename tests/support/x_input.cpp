/*
 * Drives an X server through the XTEST extension on one Display connection, opened at
 * construction. Every synthetic event is flushed at once and followed by a 30 ms pause, so the
 * window's frame loop sees each press, release and motion in a frame of its own. The lookups walk
 * only the root window's direct children, take the first viewable one a predicate accepts, and
 * read its window properties. A process-wide error handler, installed by the first XInput,
 * swallows BadWindow so that windows closing during a walk do not end the test.
 */
#include "x_input.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XTest.h>
#include <X11/keysym.h>

#include <chrono>
#include <thread>

namespace testsupport {

namespace {
void pause() { std::this_thread::sleep_for(std::chrono::milliseconds(30)); }  // lets the window's loop see each event
}  // namespace

namespace {
// Other programs' windows come and go between listing them and asking for
// their properties; such a request fails with BadWindow, which is no fault.
// Every other error goes to the handler that was there before.
XErrorHandler previousHandler = nullptr;
// Also returns 0 when there was no earlier handler, so such errors are ignored rather than left to
// Xlib's default handler, which exits the process.
int ignoreVanishedWindows(Display* d, XErrorEvent* e) {
    if (e->error_code == BadWindow || !previousHandler) return 0;
    return previousHandler(d, e);
}
}  // namespace

XInput::XInput() {
    // The static initializer runs once per process. A second XInput would otherwise save this very
    // handler as previousHandler and chain it to itself.
    static const bool installed = [] {
        previousHandler = XSetErrorHandler(ignoreVanishedWindows);
        return true;
    }();
    (void)installed;
    // A null dpy_ (no $DISPLAY or no server) is reported only through ok(); the other methods use
    // dpy_ without checking it.
    dpy_ = XOpenDisplay(nullptr);
}
XInput::~XInput() {
    if (dpy_) XCloseDisplay(dpy_);
}

void XInput::move(int x, int y) {
    XTestFakeMotionEvent(dpy_, -1, x, y, CurrentTime);
    XFlush(dpy_);
}

// Presses and releases the left button, each change in a frame of its own
// as a hand makes them: the window reads the button's state once a frame.
void XInput::clickHere() {
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XFlush(dpy_);
    pause();
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XFlush(dpy_);
    pause();
}

void XInput::click(int x, int y) {
    move(x, y);
    pause();
    clickHere();
}

void XInput::doubleClick(int x, int y) {
    move(x, y);
    pause();
    clickHere();
    clickHere();
}

void XInput::drag(int x0, int y0, int x1, int y1) {
    XTestFakeMotionEvent(dpy_, -1, x0, y0, CurrentTime);
    XFlush(dpy_);
    pause();
    XTestFakeButtonEvent(dpy_, 1, True, CurrentTime);
    XFlush(dpy_);
    pause();
    // Ten steps, each in its own frame, so the window sees the pointer move while the button is
    // down. From (0,0) to (100,50) the pointer passes (10,5), (20,10) … and ends at (100,50).
    for (int i = 1; i <= 10; ++i) {
        XTestFakeMotionEvent(dpy_, -1, x0 + (x1 - x0) * i / 10, y0 + (y1 - y0) * i / 10, CurrentTime);
        XFlush(dpy_);
        pause();
    }
    XTestFakeButtonEvent(dpy_, 1, False, CurrentTime);
    XFlush(dpy_);
    pause();
}

void XInput::key(const char* keysym, bool shift) {
    const KeyCode shiftCode = XKeysymToKeycode(dpy_, XK_Shift_L);
    // An unknown name gives NoSymbol from XStringToKeysym, and its keycode is then 0.
    const KeyCode code = XKeysymToKeycode(dpy_, XStringToKeysym(keysym));
    // Shift goes down before the key and comes up after it, so the key is read as shifted.
    if (shift) XTestFakeKeyEvent(dpy_, shiftCode, True, CurrentTime);
    XTestFakeKeyEvent(dpy_, code, True, CurrentTime);
    XFlush(dpy_);
    pause();  // a held key is seen by the window's next frame
    XTestFakeKeyEvent(dpy_, code, False, CurrentTime);
    if (shift) XTestFakeKeyEvent(dpy_, shiftCode, False, CurrentTime);
    XFlush(dpy_);
    pause();
}

void XInput::type(const std::string& text) {
    for (char c : text) {
        // Punctuation has keysym names unlike the character itself, so the few that are needed are
        // mapped here, and the colon is sent with Shift held. Letters and digits are their own
        // keysym names, and capitals get Shift.
        if (c == '.') key("period");
        else if (c == ' ') key("space");
        else if (c == ':') key("colon", true);
        else if (c == '\n') key("Return");
        else key(std::string(1, c).c_str(), c >= 'A' && c <= 'Z');
    }
}

void XInput::selectAll() {
    const KeyCode ctrl = XKeysymToKeycode(dpy_, XK_Control_L);
    const KeyCode a = XKeysymToKeycode(dpy_, XK_a);
    // Ctrl is held through a frame of its own before a is pressed, so the window sees the modifier
    // down when the key arrives.
    XTestFakeKeyEvent(dpy_, ctrl, True, CurrentTime);
    XFlush(dpy_);
    pause();
    XTestFakeKeyEvent(dpy_, a, True, CurrentTime);
    XFlush(dpy_);
    pause();
    XTestFakeKeyEvent(dpy_, a, False, CurrentTime);
    XTestFakeKeyEvent(dpy_, ctrl, False, CurrentTime);
    XFlush(dpy_);
    pause();
}

template <class Match>
unsigned long XInput::findTopLevel(Match match) {
    Window root, parent, *kids = nullptr;
    unsigned n = 0;
    unsigned long found = 0;
    if (!XQueryTree(dpy_, DefaultRootWindow(dpy_), &root, &parent, &kids, &n)) return 0;
    // Children come in stacking order from bottom to top. The first match wins, and a matching
    // window that is not viewable is passed over.
    for (unsigned i = 0; i < n && !found; ++i) {
        XWindowAttributes a;
        if (match(kids[i]) && XGetWindowAttributes(dpy_, kids[i], &a) && a.map_state == IsViewable) found = kids[i];
    }
    if (kids) XFree(kids);
    return found;
}

unsigned long XInput::findWindowOfPid(int pid) {
    const Atom pidAtom = XInternAtom(dpy_, "_NET_WM_PID", False);
    return findTopLevel([&](Window w) {
        Atom type;
        int format;
        unsigned long items, after;
        unsigned char* data = nullptr;
        // Asks for one 32-bit CARDINAL. Xlib returns format-32 data as an array of long, hence the
        // unsigned long read.
        const bool same = XGetWindowProperty(dpy_, w, pidAtom, 0, 1, False, XA_CARDINAL, &type, &format, &items, &after,
                                             &data) == Success &&
                          data && items == 1 && static_cast<int>(*reinterpret_cast<unsigned long*>(data)) == pid;
        if (data) XFree(data);
        return same;
    });
}

unsigned long XInput::findWindowNamed(const std::string& name) {
    return findTopLevel([&](Window w) { return windowName(w) == name; });
}

bool XInput::windowOrigin(unsigned long w, int& x, int& y) {
    Window child;
    // Translating the window's (0,0) into root coordinates gives its corner on the screen. The
    // result is false when the window is on another screen.
    return XTranslateCoordinates(dpy_, w, DefaultRootWindow(dpy_), 0, 0, &x, &y, &child);
}

std::vector<uint32_t> XInput::windowPixels(unsigned long w, int& width, int& height) {
    std::vector<uint32_t> out;
    if (!windowSize(w, width, height)) return out;
    XImage* img =
        XGetImage(dpy_, w, 0, 0, static_cast<unsigned>(width), static_cast<unsigned>(height), AllPlanes, ZPixmap);
    if (!img) return out;
    out.resize(static_cast<size_t>(width) * height);
    for (int y = 0; y < height; ++y)
        for (int x = 0; x < width; ++x) out[static_cast<size_t>(y) * width + x] = XGetPixel(img, x, y) & 0xffffff;
    XDestroyImage(img);
    return out;
}

std::string XInput::windowName(unsigned long w) {
    const Atom name = XInternAtom(dpy_, "_NET_WM_NAME", False), utf8 = XInternAtom(dpy_, "UTF8_STRING", False);
    Atom type;
    int format;
    unsigned long items, after;
    unsigned char* data = nullptr;
    std::string out;
    // The length is counted in 32-bit units, so 1024 allows up to 4096 bytes. With 8-bit data,
    // items is the byte count, and a missing property leaves the string empty.
    if (XGetWindowProperty(dpy_, w, name, 0, 1024, False, utf8, &type, &format, &items, &after, &data) == Success &&
        data)
        out.assign(reinterpret_cast<char*>(data), items);
    if (data) XFree(data);
    return out;
}

bool XInput::windowSize(unsigned long w, int& width, int& height) {
    XWindowAttributes a;
    if (!XGetWindowAttributes(dpy_, w, &a)) return false;
    width = a.width;
    height = a.height;
    return true;
}

void XInput::askToClose(unsigned long w) {
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = w;
    e.xclient.message_type = XInternAtom(dpy_, "WM_PROTOCOLS", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = static_cast<long>(XInternAtom(dpy_, "WM_DELETE_WINDOW", False));
    e.xclient.data.l[1] = CurrentTime;
    // With an empty event mask, the event goes only to the client that created the window.
    XSendEvent(dpy_, w, False, NoEventMask, &e);
    XFlush(dpy_);
}

}  // namespace testsupport
