// Windows screen: the displays are the monitors EnumDisplayMonitors
// reports, in its order, named by their devices and sized by their current
// display mode (the monitor rectangle where
// the mode cannot be read); pixels are copied with GDI into a 32-bit
// top-down DIB kept between grabs. The memory DC and its screen-sized bitmap
// are kept too (allocating and clearing a bitmap of the whole screen each
// frame cost as much as the copy itself); they are made again when the size
// changes and released after any failure and with the Screen. BitBlt
// without CAPTUREBLT leaves the mouse pointer out. Grabs come one at a time
// (the capture's lock).
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <new>
#include <string_view>
#include <vector>

#include "core/utf8_win32.h"
#include "screen.h"

namespace pc_client {

using sharing::Error;
using sharing::Result;

namespace {

BOOL CALLBACK collectMonitor(HMONITOR m, HDC, LPRECT, LPARAM out) {
    reinterpret_cast<std::vector<HMONITOR>*>(out)->push_back(m);
    return TRUE;
}

class GdiScreen final : public Screen {
public:
    Result<std::vector<Monitor>> monitors() override {
        std::vector<HMONITOR> handles;
        EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&handles));
        std::vector<Monitor> out;
        for (HMONITOR h : handles) {
            MONITORINFOEXW mi{};
            mi.cbSize = sizeof mi;
            if (!GetMonitorInfoW(h, &mi)) return sharing::systemError(static_cast<int>(GetLastError()));
            Rect r{mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right, mi.rcMonitor.bottom};
            // The mode's own size: rcMonitor is scaled for a program that
            // is not DPI-aware.
            DEVMODEW dm{};
            dm.dmSize = sizeof dm;
            if (EnumDisplaySettingsW(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm))
                r = Rect{r.minX, r.minY, r.minX + static_cast<int64_t>(dm.dmPelsWidth),
                         r.minY + static_cast<int64_t>(dm.dmPelsHeight)};
            // "\\.\DISPLAY2" reads as "DISPLAY2".
            std::wstring_view name(mi.szDevice);
            if (name.rfind(L"\\\\.\\", 0) == 0) name.remove_prefix(4);
            out.push_back(Monitor{sharing::utf8FromWide(name), r});
        }
        if (out.empty()) return Error("no display found");
        return out;
    }

    Result<Rect> displayBounds(int index) override {
        auto all = monitors();
        if (!all.ok()) return *all.err;
        if (index < 0 || static_cast<size_t>(index) >= all.value.size())
            return Error("no display " + std::to_string(index));
        return all.value[static_cast<size_t>(index)].bounds;
    }

    Result<ScreenPixels> grab(const Rect& r, bool withPointer, ScaleTo) override {
        using R = Result<ScreenPixels>;
        const int w = static_cast<int>(r.width()), h = static_cast<int>(r.height());
        if (w <= 0 || h <= 0) return R::fail(Error("no display found"));
        try {
            pixels_.resize(static_cast<size_t>(w) * static_cast<size_t>(h) * 4);
        } catch (const std::bad_alloc&) {
            return R::fail(Error("creating the picture failed"));
        }

        HDC screen = GetDC(nullptr);
        if (!screen) return R::fail(Error("GetDC failed"));
        const char* failure = keepBitmap(screen, w, h);
        if (!failure) {
            HGDIOBJ old = SelectObject(mem_, bmp_);
            if (!old || old == HGDI_ERROR) {
                failure = "SelectObject failed";
            } else {
                if (!BitBlt(mem_, 0, 0, w, h, screen, static_cast<int>(r.minX), static_cast<int>(r.minY), SRCCOPY))
                    failure = "BitBlt failed";
                else if (withPointer)
                    drawPointer(r);
                SelectObject(mem_, old);  // a bitmap must not be selected into a DC for GetDIBits
            }
            if (!failure) {
                BITMAPINFO bi{};
                bi.bmiHeader.biSize = sizeof bi.bmiHeader;
                bi.bmiHeader.biWidth = w;
                bi.bmiHeader.biHeight = -h;  // top-down rows
                bi.bmiHeader.biPlanes = 1;
                bi.bmiHeader.biBitCount = 32;
                bi.bmiHeader.biCompression = BI_RGB;
                if (GetDIBits(mem_, bmp_, 0, static_cast<UINT>(h), pixels_.data(), &bi, DIB_RGB_COLORS) != h)
                    failure = "GetDIBits failed";
            }
        }
        ReleaseDC(nullptr, screen);
        if (failure) {
            release();
            return R::fail(Error(failure));
        }

        ScreenPixels px;
        px.width = w;
        px.height = h;
        px.data = pixels_.data();
        px.stride = static_cast<ptrdiff_t>(w) * 4;
        px.order = PixelOrder::BGRX;
        return px;
    }

    ~GdiScreen() override { release(); }

private:
    // Draws the pointer, where it shows, onto the memory DC (which shows
    // `r`): its own drawing, masks and all, so the stream shows what the
    // screen does without the flicker CAPTUREBLT would bring.
    void drawPointer(const Rect& r) {
        CURSORINFO ci{};
        ci.cbSize = sizeof ci;
        if (!GetCursorInfo(&ci) || !(ci.flags & CURSOR_SHOWING) || !ci.hCursor) return;
        ICONINFO ii{};
        if (!GetIconInfo(ci.hCursor, &ii)) return;
        DrawIconEx(mem_, ci.ptScreenPos.x - static_cast<int>(ii.xHotspot) - static_cast<int>(r.minX),
                   ci.ptScreenPos.y - static_cast<int>(ii.yHotspot) - static_cast<int>(r.minY), ci.hCursor, 0, 0, 0,
                   nullptr, DI_NORMAL);
        if (ii.hbmMask) DeleteObject(ii.hbmMask);
        if (ii.hbmColor) DeleteObject(ii.hbmColor);
    }

    // A memory DC holding a w x h bitmap compatible with the screen; the
    // failure text when one cannot be made.
    const char* keepBitmap(HDC screen, int w, int h) {
        if (!mem_ && !(mem_ = CreateCompatibleDC(screen))) return "CreateCompatibleDC failed";
        if (bmp_ && (bw_ != w || bh_ != h)) {
            DeleteObject(bmp_);
            bmp_ = nullptr;
        }
        if (!bmp_) {
            if (!(bmp_ = CreateCompatibleBitmap(screen, w, h))) return "CreateCompatibleBitmap failed";
            bw_ = w;
            bh_ = h;
        }
        return nullptr;
    }
    void release() {
        if (bmp_) DeleteObject(bmp_);
        if (mem_) DeleteDC(mem_);
        bmp_ = nullptr;
        mem_ = nullptr;
    }

    std::vector<uint8_t> pixels_;
    HDC mem_ = nullptr;
    HBITMAP bmp_ = nullptr;
    int bw_ = 0, bh_ = 0;
};

}  // namespace

// GDI reports no drawing: drawingWait() never gives anything to wait on.
void waitForDrawing(const DrawingWait&, std::chrono::steady_clock::time_point, const sharing::StopSignal&) {}

std::unique_ptr<Screen> openScreen() { return std::make_unique<GdiScreen>(); }

}  // namespace pc_client
