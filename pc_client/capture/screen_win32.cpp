// Windows screen: display 0 is the first monitor EnumDisplayMonitors
// reports, sized by its current display mode (the monitor rectangle where
// the mode cannot be read); pixels are copied with GDI into a 32-bit
// top-down DIB kept between grabs. BitBlt without CAPTUREBLT leaves the
// mouse pointer out. Every GDI object is released on every path.
#ifndef NOMINMAX
#define NOMINMAX
#endif
#include <windows.h>

#include <new>
#include <vector>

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
    Result<Rect> displayBounds(int index) override {
        std::vector<HMONITOR> monitors;
        EnumDisplayMonitors(nullptr, nullptr, collectMonitor, reinterpret_cast<LPARAM>(&monitors));
        if (index < 0 || static_cast<size_t>(index) >= monitors.size()) return Result<Rect>{Rect{}, std::nullopt};
        MONITORINFOEXW mi{};
        mi.cbSize = sizeof mi;
        if (!GetMonitorInfoW(monitors[static_cast<size_t>(index)], &mi)) return Result<Rect>{Rect{}, std::nullopt};
        Rect r{mi.rcMonitor.left, mi.rcMonitor.top, mi.rcMonitor.right, mi.rcMonitor.bottom};
        DEVMODEW dm{};
        dm.dmSize = sizeof dm;
        if (EnumDisplaySettingsW(mi.szDevice, ENUM_CURRENT_SETTINGS, &dm))
            r = Rect{r.minX, r.minY, r.minX + static_cast<int64_t>(dm.dmPelsWidth),
                     r.minY + static_cast<int64_t>(dm.dmPelsHeight)};
        return Result<Rect>{r, std::nullopt};
    }

    Result<ScreenPixels> grab(const Rect& r) override {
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
        HDC mem = CreateCompatibleDC(screen);
        if (!mem) {
            ReleaseDC(nullptr, screen);
            return R::fail(Error("CreateCompatibleDC failed"));
        }
        HBITMAP bmp = CreateCompatibleBitmap(screen, w, h);
        if (!bmp) {
            DeleteDC(mem);
            ReleaseDC(nullptr, screen);
            return R::fail(Error("CreateCompatibleBitmap failed"));
        }
        HGDIOBJ old = SelectObject(mem, bmp);
        const char* failure = nullptr;
        if (!old || old == HGDI_ERROR) {
            failure = "SelectObject failed";
        } else {
            if (!BitBlt(mem, 0, 0, w, h, screen, static_cast<int>(r.minX), static_cast<int>(r.minY), SRCCOPY)) {
                failure = "BitBlt failed";
            }
            SelectObject(mem, old);  // a bitmap must not be selected into a DC for GetDIBits
            if (!failure) {
                BITMAPINFO bi{};
                bi.bmiHeader.biSize = sizeof bi.bmiHeader;
                bi.bmiHeader.biWidth = w;
                bi.bmiHeader.biHeight = -h;  // top-down rows
                bi.bmiHeader.biPlanes = 1;
                bi.bmiHeader.biBitCount = 32;
                bi.bmiHeader.biCompression = BI_RGB;
                if (GetDIBits(mem, bmp, 0, static_cast<UINT>(h), pixels_.data(), &bi, DIB_RGB_COLORS) != h)
                    failure = "GetDIBits failed";
            }
        }
        DeleteObject(bmp);
        DeleteDC(mem);
        ReleaseDC(nullptr, screen);
        if (failure) return R::fail(Error(failure));

        ScreenPixels px;
        px.width = w;
        px.height = h;
        px.data = pixels_.data();
        px.stride = static_cast<ptrdiff_t>(w) * 4;
        px.order = PixelOrder::BGRX;
        return R{px, std::nullopt};
    }

private:
    std::vector<uint8_t> pixels_;
};

}  // namespace

std::unique_ptr<Screen> openScreen() { return std::make_unique<GdiScreen>(); }

}  // namespace pc_client
