/*
 * Shows a picture in a topmost popup on Windows. The constructor copies the picture into a 32-bit
 * top-down DIB selected into a memory DC. It then starts a thread that creates the window, stores
 * the DC as a window property for the paint handler and pumps messages. It waits on the condition
 * variable until that thread reports the window handle, then polls a few screen pixels for up to
 * 20 seconds. The destructor posts WM_CLOSE and joins the thread before freeing the DC and bitmap
 * the paint handler reads.
 */
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "picture_window.h"

namespace testsupport {

using pc_client::Picture;

// A topmost popup window whose paint handler copies a DIB holding the
// picture. The window lives on a thread of its own that pumps its messages,
// so it repaints whatever the test thread is doing.
struct PictureWindow::Impl {
    // Written by the pump thread under mu; null means the window could not be created.
    HWND hwnd = nullptr;
    HDC memDc = nullptr;
    HBITMAP dib = nullptr;
    // The DC's original bitmap, selected back before DeleteDC so the DIB is no longer selected
    // when it is deleted.
    HGDIOBJ oldBitmap = nullptr;
    int w = 0, h = 0;
    std::thread pump;
    std::mutex mu;
    std::condition_variable cv;
    // Set even when creation fails, so the constructor's wait always ends.
    bool created = false;
    // Whether the sample pixels matched before the deadline; ok() requires it.
    bool shown = false;
};

namespace {

const wchar_t kClass[] = L"PcClientTestPictureWindow";

LRESULT CALLBACK windowProc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
    switch (msg) {
        case WM_PAINT: {
            PAINTSTRUCT ps;
            HDC dc = BeginPaint(hwnd, &ps);
            // The memory DC comes from the property the pump thread set before showing the window.
            auto* src = reinterpret_cast<HDC>(GetPropW(hwnd, L"memDc"));
            RECT r;
            GetClientRect(hwnd, &r);
            // The popup has no border, so its client area is the picture's size and the DIB is
            // copied from its origin.
            BitBlt(dc, 0, 0, r.right, r.bottom, src, 0, 0, SRCCOPY);
            EndPaint(hwnd, &ps);
            return 0;
        }
        case WM_ERASEBKGND:
            // Claiming the background is erased stops the system from filling it before the blit
            // covers it.
            return 1;
        case WM_DESTROY:
            RemovePropW(hwnd, L"memDc");
            // Ends the pump thread's GetMessageW loop, so the destructor's join returns.
            PostQuitMessage(0);
            return 0;
    }
    return DefWindowProcW(hwnd, msg, wp, lp);
}

void registerClass() {
    static std::once_flag once;
    // call_once registers the class once per process, even when windows are made from several
    // threads.
    std::call_once(once, [] {
        WNDCLASSW wc{};
        wc.lpfnWndProc = windowProc;
        wc.hInstance = GetModuleHandleW(nullptr);
        wc.lpszClassName = kClass;
        wc.hCursor = LoadCursor(nullptr, IDC_ARROW);
        RegisterClassW(&wc);
    });
}

// True when the screen shows `pic` at (x, y), judged by a few pixels.
bool onScreen(const Picture& pic, int x, int y) {
    HDC screen = GetDC(nullptr);
    if (!screen) return false;
    const int w = static_cast<int>(pic.bounds.width()), h = static_cast<int>(pic.bounds.height());
    bool same = true;
    // Samples the top-left, bottom-right, centre and top-right pixels; for a 1x1 picture all four
    // are (0, 0).
    for (auto [px, py] : {std::pair{0, 0}, std::pair{w - 1, h - 1}, std::pair{w / 2, h / 2}, std::pair{w - 1, 0}}) {
        const COLORREF c = GetPixel(screen, x + px, y + py);
        const uint8_t* p = pic.at(px, py);
        // GetPixel gives CLR_INVALID for points it cannot read, which counts as a mismatch.
        same = same && c != CLR_INVALID && GetRValue(c) == p[0] && GetGValue(c) == p[1] && GetBValue(c) == p[2];
    }
    ReleaseDC(nullptr, screen);
    return same;
}

}  // namespace

PictureWindow::PictureWindow(const Picture& pic, int x, int y) : impl_(std::make_unique<Impl>()) {
    Impl& m = *impl_;
    m.w = static_cast<int>(pic.bounds.width());
    m.h = static_cast<int>(pic.bounds.height());

    BITMAPINFO bi{};
    bi.bmiHeader.biSize = sizeof bi.bmiHeader;
    bi.bmiHeader.biWidth = m.w;
    bi.bmiHeader.biHeight = -m.h;  // top-down
    bi.bmiHeader.biPlanes = 1;
    bi.bmiHeader.biBitCount = 32;
    bi.bmiHeader.biCompression = BI_RGB;
    void* bits = nullptr;
    m.memDc = CreateCompatibleDC(nullptr);
    m.dib = CreateDIBSection(nullptr, &bi, DIB_RGB_COLORS, &bits, nullptr, 0);
    // Without the DC or bitmap no thread is started, so hwnd stays null and ok() is false.
    if (!m.memDc || !m.dib) return;
    auto* out = static_cast<uint8_t*>(bits);
    for (int py = 0; py < m.h; ++py)
        for (int px = 0; px < m.w; ++px) {
            const uint8_t* p = pic.at(px, py);
            uint8_t* q = out + (static_cast<size_t>(py) * m.w + px) * 4;
            // DIB pixels are stored as blue, green, red, unused, so red and blue swap places.
            q[0] = p[2];
            q[1] = p[1];
            q[2] = p[0];
            q[3] = 255;
        }
    m.oldBitmap = SelectObject(m.memDc, m.dib);
    registerClass();

    // Captures m by reference, which holds because the destructor joins this thread before impl_
    // goes.
    m.pump = std::thread([&m, x, y] {
        // The no-activate styles leave focus where it was, and the tool window style keeps it off
        // the taskbar.
        HWND hwnd = CreateWindowExW(WS_EX_TOPMOST | WS_EX_TOOLWINDOW | WS_EX_NOACTIVATE, kClass, L"picture", WS_POPUP,
                                    x, y, m.w, m.h, nullptr, nullptr, GetModuleHandleW(nullptr), nullptr);
        if (hwnd) {
            // Set before the window is shown, so the first WM_PAINT finds the memory DC.
            SetPropW(hwnd, L"memDc", m.memDc);
            ShowWindow(hwnd, SW_SHOWNOACTIVATE);
            UpdateWindow(hwnd);
        }
        {
            std::lock_guard lk(m.mu);
            m.hwnd = hwnd;
            m.created = true;
        }
        m.cv.notify_all();
        // Without a window there are no messages to pump, so the thread ends.
        if (!hwnd) return;
        MSG msg;
        // GetMessageW gives 0 on WM_QUIT and -1 on an error; both end the loop.
        while (GetMessageW(&msg, nullptr, 0, 0) > 0) {
            TranslateMessage(&msg);
            DispatchMessageW(&msg);
        }
    });
    {
        std::unique_lock lk(m.mu);
        // The predicate covers spurious wakeups and a notification sent before the wait started.
        m.cv.wait(lk, [&] { return m.created; });
    }
    if (!m.hwnd) return;
    // The window reaches the screen asynchronously (under Wine, through the
    // X server): wait until the screen shows it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    // Each pass stores its result in shown, so it stays false if the deadline passes first.
    while (!(m.shown = onScreen(pic, x, y)) && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
}

bool PictureWindow::ok() const {
    return impl_->hwnd != nullptr && impl_->shown;
}

PictureWindow::~PictureWindow() {
    Impl& m = *impl_;
    // DefWindowProcW turns WM_CLOSE into destroying the window, whose WM_DESTROY quits the pump
    // loop.
    if (m.hwnd) PostMessageW(m.hwnd, WM_CLOSE, 0, 0);
    if (m.pump.joinable()) m.pump.join();
    // Freed only after the join, so the paint handler can no longer be using them.
    if (m.memDc) {
        if (m.oldBitmap) SelectObject(m.memDc, m.oldBitmap);
        DeleteDC(m.memDc);
    }
    if (m.dib) DeleteObject(m.dib);
}

}  // namespace testsupport
