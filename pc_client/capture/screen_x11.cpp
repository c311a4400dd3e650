// X11 screen: display 0 is the first monitor XRandR reports (the whole root
// window where RandR reports none), read with XShmGetImage into one shared
// memory segment that is kept until the size changes (XGetSubImage where
// MIT-SHM is missing). A grab wanted smaller is sampled down by the server
// (XRender, nearest) where it samples exactly as asked, which is checked
// once per size, so only the sampled pixels are copied and cross to us.
// Where the server has the DAMAGE extension, a grab reads again only the
// rows drawn on since the previous one (nothing at all when nothing was
// drawn), and the whole rectangle once a second. The X
// connection is opened on first use and again after the server went away;
// X errors on it are turned into failure values instead of ending the
// process.
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <X11/extensions/XShm.h>
#include <X11/extensions/Xdamage.h>
#include <X11/extensions/Xfixes.h>
#include <X11/extensions/Xrandr.h>
#include <X11/extensions/Xrender.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

#include "screen.h"

namespace pc_client {

using sharing::Error;
using sharing::Result;

namespace {

// ---- error routing -----------------------------------------------------------
// Xlib's error handlers are process-wide. Errors and connection losses on
// the capture's own displays are recorded here; those of any other display
// (the window's) go to whatever handler was there before.

struct DisplayState {
    int lastError = 0;  // X error code of the last failed request, 0 if none
    bool dead = false;  // the connection to the server is gone
};

std::mutex gRouteMu;
std::unordered_map<Display*, DisplayState> gOurs;
XErrorHandler gPrevError = nullptr;
XIOErrorHandler gPrevIOError = nullptr;

int onXError(Display* d, XErrorEvent* e) {
    {
        std::lock_guard lk(gRouteMu);
        auto it = gOurs.find(d);
        if (it != gOurs.end()) {
            it->second.lastError = e->error_code;
            return 0;
        }
    }
    return gPrevError ? gPrevError(d, e) : 0;
}

int onXIOError(Display* d) {
    {
        std::lock_guard lk(gRouteMu);
        auto it = gOurs.find(d);
        if (it != gOurs.end()) {
            it->second.dead = true;
            return 0;
        }
    }
    return gPrevIOError ? gPrevIOError(d) : 0;
}

// Called after the IO error handler; returning (instead of exiting, which
// Xlib's default does) leaves the display marked dead and every later call
// on it a no-op, so the capture can drop it and reconnect.
void onXIOErrorExit(Display* d, void*) {
    std::lock_guard lk(gRouteMu);
    auto it = gOurs.find(d);
    if (it != gOurs.end()) it->second.dead = true;
}

// Keeps our handlers in place: another part of the process (the window
// toolkit) may swap the process-wide handler for a while and put back an
// older one.
void installHandlers() {
    XErrorHandler prev = XSetErrorHandler(onXError);
    if (prev != onXError) gPrevError = prev;
    XIOErrorHandler prevIO = XSetIOErrorHandler(onXIOError);
    if (prevIO != onXIOError) gPrevIOError = prevIO;
}

std::string displayName() {
    const char* n = std::getenv("DISPLAY");
    return n ? n : "";
}

// An image in a memory segment shared with the server.
struct ShmImage {
    XShmSegmentInfo seg{};
    XImage* img = nullptr;
    bool attached = false;
};

class X11Screen final : public Screen {
public:
    ~X11Screen() override { disconnect(); }

    Result<Rect> displayBounds(int index) override {
        if (auto err = connect()) return Result<Rect>::fail(*err);
        // While nothing at all happened on the screen, the layout is the
        // one found last: no request (a still screen then costs the server
        // nothing). It is asked again with every whole grab.
        if (auto err = takeEvents()) return Result<Rect>::fail(*err);
        if (layoutHolds() && boundsIndex_ == index) return *bounds_;
        auto found = queryBounds(index);
        bounds_.reset();
        if (found.ok()) {
            bounds_ = found.value;
            boundsIndex_ = index;
            layoutChanged_ = false;
        }
        return found;
    }

    Result<std::vector<Monitor>> monitors() override {
        if (auto err = connect()) return *err;
        auto root = rootSize();
        if (!root.ok()) return *root.err;
        return queryMonitors(root.value, true);
    }

    // RandR's monitors, or the whole root window when it reports none;
    // their names (a request each) only when asked.
    Result<std::vector<Monitor>> queryMonitors(const Rect& root, bool named) {
        std::vector<Monitor> out;
        if (randr_) {
            int n = 0;
            XRRMonitorInfo* mons = XRRGetMonitors(dpy_, root_, True, &n);
            for (int i = 0; mons && i < n; ++i) {
                char* name = named && mons[i].name != None ? XGetAtomName(dpy_, mons[i].name) : nullptr;
                out.push_back(Monitor{name ? name : "", Rect{mons[i].x, mons[i].y, mons[i].x + mons[i].width,
                                                             mons[i].y + mons[i].height}});
                if (name) XFree(name);
            }
            if (mons) XRRFreeMonitors(mons);
            if (auto err = checkConnection()) return *err;
        }
        if (out.empty()) out.push_back(Monitor{"", root});
        return out;
    }

    Result<Rect> queryBounds(int index) {
        // A core request first: it notices a lost server on Xlib's own,
        // well-trodden path (libXrandr mishandles its lock when the
        // connection breaks inside one of its requests).
        auto root = rootSize();
        if (!root.ok()) return Result<Rect>::fail(*root.err);
        rootKnown_ = root.value;
        auto all = queryMonitors(root.value, false);
        if (!all.ok()) return *all.err;
        if (index < 0 || static_cast<size_t>(index) >= all.value.size())
            return Error("no display " + std::to_string(index));
        return all.value[static_cast<size_t>(index)].bounds;
    }

    Result<ScreenPixels> grab(const Rect& want, bool withPointer, ScaleTo to) override {
        if (to.width > 0 && to.height > 0 && !withPointer)
            if (auto px = grabSmall(want, to)) return std::move(*px);
        smallKept_ = false;
        // The rows the pointer was drawn on last time hold the pointer, not
        // the screen: read them again (a whole grab reads them anyway).
        std::optional<RowRange> restored = std::exchange(pointerRows_, std::nullopt);
        if (restored && shm_ && full_.img && lastRect_ == want) {
            if (auto err = grabShmRows(want, *restored)) return *err;
        } else {
            restored.reset();
        }
        pointerShown_ = withPointer;
        auto px = grabScreen(want);
        if (!px.ok()) return px;
        if (withPointer) {
            pointerRows_ = drawPointer(want, px.value);
            if (pointerRows_ && px.value.data != reinterpret_cast<const uint8_t*>(full_.img->data))
                pointerRows_.reset();
        }
        if (!px.value.anyRow && (restored || pointerRows_)) {
            for (const auto& rows : {restored, pointerRows_})
                if (rows) px.value.changed.push_back(*rows);
            px.value.changed = joinRows(std::move(px.value.changed), 0);
        }
        return px;
    }

private:
    // Draws the pointer's image (XFixes) over `px`, which shows `r`, at the
    // pointer's place; the rows drawn on, if any.
    std::optional<RowRange> drawPointer(const Rect& r, ScreenPixels& px) {
        XFixesCursorImage* cur = fixes_ ? XFixesGetCursorImage(dpy_) : nullptr;
        if (!cur) return std::nullopt;
        const int64_t left = cur->x - cur->xhot - r.minX, top = cur->y - cur->yhot - r.minY;
        const int64_t x0 = std::max<int64_t>(left, 0), y0 = std::max<int64_t>(top, 0);
        const int64_t x1 = std::min<int64_t>(left + cur->width, px.width);
        const int64_t y1 = std::min<int64_t>(top + cur->height, px.height);
        std::optional<RowRange> rows;
        if (x0 < x1 && y0 < y1) {
            const int ri = px.order == PixelOrder::BGRX ? 2 : 0, bi = 2 - ri;
            auto* base = const_cast<uint8_t*>(px.data);
            for (int64_t y = y0; y < y1; ++y) {
                uint8_t* out = base + y * px.stride + x0 * 4;
                const unsigned long* in = cur->pixels + (y - top) * cur->width + (x0 - left);
                for (int64_t x = x0; x < x1; ++x, out += 4, ++in) {
                    // Premultiplied ARGB over the screen.
                    const uint32_t p = static_cast<uint32_t>(*in), a = p >> 24;
                    if (a == 0) continue;
                    const uint32_t keep = 255 - a;
                    out[ri] = static_cast<uint8_t>(((p >> 16) & 0xff) + (out[ri] * keep + 127) / 255);
                    out[1] = static_cast<uint8_t>(((p >> 8) & 0xff) + (out[1] * keep + 127) / 255);
                    out[bi] = static_cast<uint8_t>((p & 0xff) + (out[bi] * keep + 127) / 255);
                }
            }
            rows = RowRange{y0, y1};
        }
        XFree(cur);
        if (checkConnection()) return std::nullopt;
        return rows;
    }

    // Row ranges in order, those less than `gap` rows apart joined.
    static std::vector<RowRange> joinRows(std::vector<RowRange> rows, int64_t gap) {
        std::sort(rows.begin(), rows.end(), [](const RowRange& a, const RowRange& b) { return a.begin < b.begin; });
        std::vector<RowRange> out;
        for (const RowRange& r : rows) {
            if (!out.empty() && r.begin <= out.back().end + gap) out.back().end = std::max(out.back().end, r.end);
            else out.push_back(r);
        }
        return out;
    }

    // `want`, connected, if it lies on the root window (only that can be
    // read).
    Result<Rect> readable(const Rect& want) {
        if (auto err = connect()) return *err;
        if (want.width() <= 0 || want.height() <= 0) return Error("no display found");
        auto root = layoutHolds() && rootKnown_ ? Result<Rect>(*rootKnown_) : rootSize();
        if (!root.ok()) return *root.err;
        const Rect r{std::max(want.minX, int64_t{0}), std::max(want.minY, int64_t{0}),
                     std::min(want.maxX, root.value.maxX), std::min(want.maxY, root.value.maxY)};
        if (!(r == want)) return Error("display lies outside the X screen");
        return r;
    }

    // What was drawn on `r` since the last grab into an image that still
    // shows it (`kept`): nothing (then no request at all), the rows drawn
    // on, or everything (no damage reports, an image not kept, or the
    // whole grab is due). The damage is taken before reading, so whatever
    // is drawn meanwhile is reported again next time.
    struct Drawn {
        bool nothing = false;
        bool whole = true;
        std::vector<RowRange> rows;
    };
    Result<Drawn> drawnSince(const Rect& r, bool kept) {
        if (damage_ && kept && !damaged_ && !wholeDue()) return Drawn{true, false, {}};
        if (!damage_) return Drawn{};
        std::vector<RowRange> rows = takeDamage(r);
        if (auto err = checkConnection()) return *err;
        return Drawn{false, !kept || wholeDue(), std::move(rows)};
    }

    // The grab sampled down to `to` by the server (XRender, nearest) into a
    // pixmap in a segment shared with us: only the sampled pixels are
    // copied, once, and the server never copies the whole rectangle.
    // Damage is followed as for whole-size grabs, in rows of the small
    // picture. Nothing when the server cannot do it, or does not sample
    // exactly as ScaleTo says: the caller then grabs at the full size.
    std::optional<Result<ScreenPixels>> grabSmall(const Rect& want, const ScaleTo& to) {
        using R = Result<ScreenPixels>;
        if (auto err = connect()) return R::fail(*err);
        if (!render_ || !shm_ || !shmPixmaps_) return std::nullopt;
        auto onRoot = readable(want);
        if (!onRoot.ok()) return R::fail(*onRoot.err);
        const Rect r = onRoot.value;
        const int64_t w = r.width(), h = r.height();
        if (to.width > w || to.height > h) return std::nullopt;
        if (!samplesExactly(w, h, to)) return std::nullopt;
        if (!scaler_ || !(scaler_->r == r) || !(scaler_->to == to)) {
            dropScaler();
            if (auto err = ensureShm(small_, static_cast<int>(to.width), static_cast<int>(to.height))) {
                if (!shm_) return std::nullopt;
                return R::fail(*err);
            }
            if (auto err = makeScaler(r, to)) return R::fail(*err);
            if (!scaler_) return std::nullopt;
        }
        if (auto err = takeEvents()) return R::fail(*err);
        pointerShown_ = false;
        pointerRows_.reset();
        auto drawn = drawnSince(r, smallKept_);
        if (!drawn.ok()) return R::fail(*drawn.err);
        if (drawn.value.nothing) {
            ScreenPixels px = toPixels(small_.img);
            px.anyRow = false;
            return px;
        }
        const auto now = std::chrono::steady_clock::now();
        const bool whole = drawn.value.whole;
        // The whole-size image no longer follows the screen.
        lastRect_ = Rect{};
        smallKept_ = false;
        std::vector<RowRange> rows;
        if (whole) {
            rows.push_back({0, to.height});
        } else {
            // Small rows y whose source row y * h / to.height was drawn on.
            for (const RowRange& b : drawn.value.rows) {
                const RowRange y{(b.begin * to.height + h - 1) / h, (b.end * to.height + h - 1) / h};
                if (y.begin < y.end) rows.push_back(y);
            }
        }
        clearError();
        for (const RowRange& y : rows)
            XRenderComposite(dpy_, PictOpSrc, scaler_->from, None, scaler_->into, 0, static_cast<int>(y.begin), 0, 0, 0,
                             static_cast<int>(y.begin), static_cast<unsigned>(to.width),
                             static_cast<unsigned>(y.end - y.begin));
        // The pixmap lies in our shared segment: the server has written the
        // picture there once a round trip returns.
        XSync(dpy_, False);
        if (auto err = checkConnection()) return R::fail(*err);
        if (lastError() != 0) {
            // The server refused the sampling after all: whole-size grabs
            // for the rest of this connection.
            render_ = false;
            dropScaler();
            return std::nullopt;
        }
        smallKept_ = true;
        if (whole) wholeAt_ = now + kWholeGrabEvery;
        ScreenPixels px = toPixels(small_.img);
        px.anyRow = whole;
        if (!whole) px.changed = std::move(rows);
        return px;
    }

    // The transform that samples `w` x `h` down to `to`: small pixel
    // (x, y) reads (x * w / to.width, y * h / to.height) of the picture
    // moved by (dx, dy). The server reads the pixel whose square holds the
    // point the transform gives for the small pixel's centre; the scale is
    // rounded up and the point set a little past the exact position, so
    // that rounding in the server's fixed-point steps cannot land it on the
    // pixel before. Whether it lands on the right one is checked.
    static XTransform samplingTransform(int64_t w, int64_t h, const ScaleTo& to, int64_t dx, int64_t dy) {
        const int64_t sx = (w * 65536 + to.width - 1) / to.width, sy = (h * 65536 + to.height - 1) / to.height;
        constexpr int64_t past = 8;  // in 1/65536 of a pixel
        XTransform t{};
        t.matrix[0][0] = static_cast<XFixed>(sx);
        t.matrix[0][2] = static_cast<XFixed>(past - sx / 2 + dx * 65536);
        t.matrix[1][1] = static_cast<XFixed>(sy);
        t.matrix[1][2] = static_cast<XFixed>(past - sy / 2 + dy * 65536);
        t.matrix[2][2] = XDoubleToFixed(1);
        return t;
    }

    // Whether the server samples a `w` x `h` picture down to `to` exactly
    // as ScaleTo says; asked once per size, on pictures of our own: a row
    // whose pixels hold their column numbers and a column whose pixels hold
    // their row numbers, sampled down with the grabs' transform.
    bool samplesExactly(int64_t w, int64_t h, const ScaleTo& to) {
        const std::array<int64_t, 4> key{w, h, to.width, to.height};
        for (const auto& [k, ok] : probed_)
            if (k == key) return ok;
        const bool ok = probeAxis(w, h, to, true) && probeAxis(w, h, to, false);
        if (checkConnection()) return false;
        probed_.push_back({key, ok});
        return ok;
    }

    bool probeAxis(int64_t w, int64_t h, const ScaleTo& to, bool columns) {
        const int64_t n = columns ? w : h, m = columns ? to.width : to.height;
        const unsigned srcW = static_cast<unsigned>(columns ? n : 1), srcH = static_cast<unsigned>(columns ? 1 : n);
        const unsigned dstW = static_cast<unsigned>(columns ? m : 1), dstH = static_cast<unsigned>(columns ? 1 : m);
        ::Screen* scr = DefaultScreenOfDisplay(dpy_);
        const unsigned depth = static_cast<unsigned>(DefaultDepthOfScreen(scr));
        XRenderPictFormat* fmt = XRenderFindVisualFormat(dpy_, DefaultVisualOfScreen(scr));
        if (!fmt) return false;
        clearError();
        const Pixmap src = XCreatePixmap(dpy_, root_, srcW, srcH, depth),
                     dst = XCreatePixmap(dpy_, root_, dstW, dstH, depth);
        std::vector<uint32_t> numbers(static_cast<size_t>(n));
        for (int64_t i = 0; i < n; ++i) numbers[static_cast<size_t>(i)] = static_cast<uint32_t>(i);
        XImage* put = XCreateImage(dpy_, DefaultVisualOfScreen(scr), depth, ZPixmap, 0,
                                   reinterpret_cast<char*>(numbers.data()), srcW, srcH, 32, 0);
        bool ok = false;
        if (put) {
            GC gc = XCreateGC(dpy_, src, 0, nullptr);
            XPutImage(dpy_, src, gc, put, 0, 0, 0, 0, srcW, srcH);
            XFreeGC(dpy_, gc);
            put->data = nullptr;
            XDestroyImage(put);
            const ::Picture from = XRenderCreatePicture(dpy_, src, fmt, 0, nullptr);
            const ::Picture into = XRenderCreatePicture(dpy_, dst, fmt, 0, nullptr);
            XTransform t = samplingTransform(w, h, to, 0, 0);
            XRenderSetPictureTransform(dpy_, from, &t);
            XRenderSetPictureFilter(dpy_, from, const_cast<char*>(FilterNearest), nullptr, 0);
            XRenderComposite(dpy_, PictOpSrc, from, None, into, 0, 0, 0, 0, 0, 0, dstW, dstH);
            XRenderFreePicture(dpy_, from);
            XRenderFreePicture(dpy_, into);
            XImage* got = XGetImage(dpy_, dst, 0, 0, dstW, dstH, AllPlanes, ZPixmap);
            if (got) {
                ok = lastError() == 0;
                for (int64_t i = 0; ok && i < m; ++i) {
                    const unsigned long p =
                        XGetPixel(got, columns ? static_cast<int>(i) : 0, columns ? 0 : static_cast<int>(i));
                    ok = static_cast<int64_t>(p & 0xffffff) == i * n / m;
                }
                XDestroyImage(got);
            }
        }
        XFreePixmap(dpy_, src);
        XFreePixmap(dpy_, dst);
        XSync(dpy_, False);
        return ok && lastError() == 0;
    }

    // The server-side pictures that sample `r` down to `to`; none (and no
    // more tries on this connection) when the server would not make them.
    sharing::Failure makeScaler(const Rect& r, const ScaleTo& to) {
        dropScaler();
        ::Screen* scr = DefaultScreenOfDisplay(dpy_);
        XRenderPictFormat* fmt = XRenderFindVisualFormat(dpy_, DefaultVisualOfScreen(scr));
        if (!fmt) {
            render_ = false;
            return std::nullopt;
        }
        clearError();
        Scaler sc{r, to, 0, 0, 0};
        sc.pixmap =
            XShmCreatePixmap(dpy_, root_, small_.img->data, &small_.seg, static_cast<unsigned>(to.width),
                             static_cast<unsigned>(to.height), static_cast<unsigned>(DefaultDepthOfScreen(scr)));
        XRenderPictureAttributes pa{};
        pa.subwindow_mode = IncludeInferiors;  // what the windows show, as a grab of the root reads it
        sc.from = XRenderCreatePicture(dpy_, root_, fmt, CPSubwindowMode, &pa);
        sc.into = XRenderCreatePicture(dpy_, sc.pixmap, fmt, 0, nullptr);
        XTransform t = samplingTransform(r.width(), r.height(), to, r.minX, r.minY);
        XRenderSetPictureTransform(dpy_, sc.from, &t);
        XRenderSetPictureFilter(dpy_, sc.from, const_cast<char*>(FilterNearest), nullptr, 0);
        scaler_ = sc;
        XSync(dpy_, False);
        if (auto err = checkConnection()) return err;
        if (lastError() != 0) {
            render_ = false;
            dropScaler();
        }
        return std::nullopt;
    }

    void dropScaler() {
        if (!scaler_) return;
        if (scaler_->from) XRenderFreePicture(dpy_, scaler_->from);
        if (scaler_->into) XRenderFreePicture(dpy_, scaler_->into);
        if (scaler_->pixmap) XFreePixmap(dpy_, scaler_->pixmap);
        scaler_.reset();
        smallKept_ = false;
    }

    Result<ScreenPixels> grabScreen(const Rect& want) {
        using R = Result<ScreenPixels>;
        auto onRoot = readable(want);
        if (!onRoot.ok()) return R::fail(*onRoot.err);
        const Rect r = onRoot.value;
        const int w = static_cast<int>(r.width()), h = static_cast<int>(r.height());

        const bool kept = full_.img && full_.img->width == w && full_.img->height == h && lastRect_ == r;
        if (auto err = takeEvents()) return R::fail(*err);
        auto drawn = drawnSince(r, kept && shm_);
        if (!drawn.ok()) return R::fail(*drawn.err);
        if (drawn.value.nothing) {
            ScreenPixels px = toPixels(full_.img);
            px.anyRow = false;
            return px;
        }
        const auto now = std::chrono::steady_clock::now();
        const bool whole = drawn.value.whole;

        XImage* img = nullptr;
        if (shm_) {
            // A failed attach turns shm_ off; the plain path below then serves.
            if (auto err = ensureShm(full_, w, h); err && shm_) return R::fail(*err);
        }
        if (shm_ && !whole) {
            for (const RowRange& band : drawn.value.rows)
                if (auto err = grabShmRows(r, band)) return R::fail(*err);
            ScreenPixels px = toPixels(full_.img);
            px.anyRow = false;
            px.changed = std::move(drawn.value.rows);
            return px;
        }
        if (shm_) {
            clearError();
            Bool ok =
                XShmGetImage(dpy_, root_, full_.img, static_cast<int>(r.minX), static_cast<int>(r.minY), AllPlanes);
            if (auto err = checkConnection()) return R::fail(*err);
            if (!ok) return R::fail(Error("XShmGetImage failed"));
            img = full_.img;
            lastRect_ = r;
            wholeAt_ = now + kWholeGrabEvery;
        } else {
            if (!full_.img || full_.img->width != w || full_.img->height != h) {
                dropImage();
                full_.img = XGetImage(dpy_, root_, static_cast<int>(r.minX), static_cast<int>(r.minY), w, h, AllPlanes,
                                      ZPixmap);
            } else if (!XGetSubImage(dpy_, root_, static_cast<int>(r.minX), static_cast<int>(r.minY), w, h, AllPlanes,
                                     ZPixmap, full_.img, 0, 0)) {
                dropImage();
            }
            if (auto err = checkConnection()) return R::fail(*err);
            if (!full_.img) return R::fail(Error("XGetImage failed"));
            img = full_.img;
        }
        return toPixels(img);
    }

public:
    std::optional<DrawingWait> drawingWait(std::chrono::steady_clock::time_point until) override {
        // A pointer that moves draws nothing the server reports.
        if (!dpy_ || !damage_ || !(full_.img || small_.img) || pointerShown_) return std::nullopt;
        if (takeEvents() || damaged_ || layoutChanged_ || wholeDue()) return std::nullopt;
        wholeAt_ = std::min(wholeAt_, until);
        // Every report sent so far has been read: the descriptor becomes
        // readable with the next one.
        return DrawingWait{ConnectionNumber(dpy_), wholeAt_};
    }

private:
    sharing::Failure connect() {
        if (dpy_) return std::nullopt;
        const std::string name = displayName();
        Display* d = XOpenDisplay(nullptr);
        if (!d) return Error("cannot open display \"" + name + "\"");
        {
            std::lock_guard lk(gRouteMu);
            installHandlers();
            gOurs[d] = DisplayState{};
        }
        XSetIOErrorExitHandler(d, onXIOErrorExit, nullptr);
        dpy_ = d;
        root_ = DefaultRootWindow(d);
        int er, maj = 0, min = 0;
        randr_ = XRRQueryExtension(d, &randrEvent_, &er) && XRRQueryVersion(d, &maj, &min) && (maj > 1 || min >= 5);
        if (randr_)
            XRRSelectInput(d, root_, RRScreenChangeNotifyMask | RRCrtcChangeNotifyMask | RROutputChangeNotifyMask);
        int shmMaj, shmMin;
        Bool pix;
        shm_ = XShmQueryVersion(d, &shmMaj, &shmMin, &pix);
        shmPixmaps_ = shm_ && pix && XShmPixmapFormat(d) == ZPixmap;
        int fixesEv, fixesEr;
        fixes_ = XFixesQueryExtension(d, &fixesEv, &fixesEr);
        int renderEv, renderEr, renderMaj = 0, renderMin = 0;
        // Transforms and filters came with XRender 0.6; the sampled picture
        // is read as 32-bit pixels of a 24-bit visual.
        render_ = XRenderQueryExtension(d, &renderEv, &renderEr) && XRenderQueryVersion(d, &renderMaj, &renderMin) &&
                  (renderMaj > 0 || renderMin >= 6) && DefaultDepth(d, DefaultScreen(d)) == 24;
        if (XDamageQueryExtension(d, &damageEvent_, &er) && fixes_) {
            // Each report carries the rectangle newly drawn on since the
            // damage was last emptied, so taking it needs no round trip.
            damage_ = XDamageCreate(d, root_, XDamageReportDeltaRectangles);
        }
        return std::nullopt;
    }

    void disconnect() {
        if (!dpy_) return;
        if (damage_) {
            XDamageDestroy(dpy_, damage_);
            damage_ = 0;
        }
        lastRect_ = Rect{};
        bounds_.reset();
        rootKnown_.reset();
        drawnRows_.clear();
        damaged_ = false;
        pointerRows_.reset();
        dropScaler();
        probed_.clear();
        dropShm(small_);
        dropImage();
        XCloseDisplay(dpy_);
        std::lock_guard lk(gRouteMu);
        gOurs.erase(dpy_);
        dpy_ = nullptr;
    }

    // After a lost connection the display is dropped; the next call opens a
    // new one.
    sharing::Failure checkConnection() {
        bool dead;
        {
            std::lock_guard lk(gRouteMu);
            dead = gOurs[dpy_].dead;
        }
        if (!dead) return std::nullopt;
        std::string name = displayName();
        disconnect();
        return Error("lost the connection to display \"" + name + "\"");
    }

    void clearError() {
        std::lock_guard lk(gRouteMu);
        installHandlers();
        gOurs[dpy_].lastError = 0;
    }

    int lastError() {
        std::lock_guard lk(gRouteMu);
        return gOurs[dpy_].lastError;
    }

    bool wholeDue() const { return std::chrono::steady_clock::now() >= wholeAt_; }

    // The layout found last still holds: the server reports layout changes
    // (RandR; without it, any drawing counts as one), and the layout is
    // asked again with every whole grab regardless.
    bool layoutHolds() const {
        return damage_ && bounds_ && !layoutChanged_ && (randr_ || !damaged_) && !wholeDue();
    }

    // Reads whatever events the server has sent, without waiting: a damage
    // report says what was drawn since the damage was last emptied, a RandR
    // one that the monitor layout may have changed.
    sharing::Failure takeEvents() {
        if (!damage_) return std::nullopt;
        // One read; the queue is then emptied without further I/O (only
        // damage and RandR reports were asked for on this connection).
        int queued = XEventsQueued(dpy_, QueuedAfterReading);
        if (auto err = checkConnection()) return err;
        XEvent ev;
        for (; queued > 0; --queued) {
            XNextEvent(dpy_, &ev);
            if (ev.type == damageEvent_ + XDamageNotify) {
                const XRectangle& a = reinterpret_cast<const XDamageNotifyEvent&>(ev).area;
                damaged_ = true;
                if (drawnRows_.size() >= kMostReports) {
                    // A storm of small drawings: keep one range over them all.
                    RowRange all{drawnRows_.front()};
                    for (const RowRange& x : drawnRows_)
                        all = {std::min(all.begin, x.begin), std::max(all.end, x.end)};
                    drawnRows_.assign(1, all);
                }
                drawnRows_.push_back({a.y, int64_t{a.y} + a.height});
            } else if (randr_ && (ev.type == randrEvent_ + RRScreenChangeNotify || ev.type == randrEvent_ + RRNotify)) {
                layoutChanged_ = true;
            }
        }
        return std::nullopt;
    }

    // Empties the damage recorded so far and returns the rows of `r` it
    // touched (relative to r), merged into a few bands: a band per grab
    // request, so bands closer than kBandGap rows are joined and more than
    // kMostBands become one. Emptying is one request without a reply: a
    // report the server sent before it and we have not read yet comes with
    // the next grab, which then reads those rows again.
    std::vector<RowRange> takeDamage(const Rect& r) {
        XDamageSubtract(dpy_, damage_, None, None);
        XFlush(dpy_);
        damaged_ = false;
        std::vector<RowRange> rows;
        for (const RowRange& d : drawnRows_) {
            const int64_t y0 = std::max(d.begin, r.minY), y1 = std::min(d.end, r.maxY);
            if (y0 < y1) rows.push_back({y0 - r.minY, y1 - r.minY});
        }
        drawnRows_.clear();
        std::vector<RowRange> bands = joinRows(std::move(rows), kBandGap);
        if (bands.size() > kMostBands) bands = {{bands.front().begin, bands.back().end}};
        return bands;
    }

    // Reads rows `band` of `r` into the same rows of the kept image: an
    // image header over that part of the shared segment, so the server
    // writes straight into place.
    sharing::Failure grabShmRows(const Rect& r, const RowRange& band) {
        ::Screen* s = DefaultScreenOfDisplay(dpy_);
        XImage* part =
            XShmCreateImage(dpy_, DefaultVisualOfScreen(s), static_cast<unsigned>(DefaultDepthOfScreen(s)), ZPixmap,
                            full_.img->data + band.begin * full_.img->bytes_per_line, &full_.seg,
                            static_cast<unsigned>(full_.img->width), static_cast<unsigned>(band.end - band.begin));
        if (!part) return Error("XShmCreateImage failed");
        clearError();
        const Bool ok = XShmGetImage(dpy_, root_, part, static_cast<int>(r.minX), static_cast<int>(r.minY + band.begin),
                                     AllPlanes);
        part->data = nullptr;
        XDestroyImage(part);
        if (auto err = checkConnection()) return err;
        if (!ok) return Error("XShmGetImage failed");
        return std::nullopt;
    }

    Result<Rect> rootSize() {
        Window rootRet;
        int x, y;
        unsigned w = 0, h = 0, bw, depth;
        if (!XGetGeometry(dpy_, root_, &rootRet, &x, &y, &w, &h, &bw, &depth)) {
            if (auto err = checkConnection()) return Result<Rect>::fail(*err);
            return Result<Rect>::fail(Error("XGetGeometry failed"));
        }
        return Rect{0, 0, w, h};
    }

    // A `w` x `h` image in a segment shared with the server, kept while its
    // size holds.
    sharing::Failure ensureShm(ShmImage& m, int w, int h) {
        if (m.img && m.img->width == w && m.img->height == h) return std::nullopt;
        dropShm(m);
        ::Screen* s = DefaultScreenOfDisplay(dpy_);
        XImage* img = XShmCreateImage(dpy_, DefaultVisualOfScreen(s), static_cast<unsigned>(DefaultDepthOfScreen(s)),
                                      ZPixmap, nullptr, &m.seg, static_cast<unsigned>(w), static_cast<unsigned>(h));
        if (!img) return Error("XShmCreateImage failed");
        const size_t size = static_cast<size_t>(img->bytes_per_line) * static_cast<size_t>(h);
        m.seg.shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
        if (m.seg.shmid < 0) {
            int e = errno;
            XDestroyImage(img);
            return sharing::systemError(e);
        }
        void* addr = shmat(m.seg.shmid, nullptr, 0);
        if (addr == reinterpret_cast<void*>(-1)) {
            int e = errno;
            shmctl(m.seg.shmid, IPC_RMID, nullptr);
            XDestroyImage(img);
            return sharing::systemError(e);
        }
        m.seg.shmaddr = img->data = static_cast<char*>(addr);
        m.seg.readOnly = False;
        clearError();
        XShmAttach(dpy_, &m.seg);
        XSync(dpy_, False);
        // Removed at once: the segment lives until both sides detach, and is
        // never left behind if the process dies.
        shmctl(m.seg.shmid, IPC_RMID, nullptr);
        if (auto err = checkConnection()) {
            shmdt(addr);
            img->data = nullptr;
            XDestroyImage(img);
            return err;
        }
        if (lastError() != 0) {
            // The server cannot share memory with us (a remote display):
            // fall back to plain GetImage for the rest of this connection.
            shmdt(addr);
            img->data = nullptr;
            XDestroyImage(img);
            shm_ = false;
            return Error("XShmAttach failed");
        }
        m.img = img;
        m.attached = true;
        return std::nullopt;
    }

    void dropImage() {
        lastRect_ = Rect{};
        dropShm(full_);
    }

    void dropShm(ShmImage& m) {
        if (!m.img) return;
        if (m.attached) {
            XShmDetach(dpy_, &m.seg);
            XSync(dpy_, False);
            shmdt(m.seg.shmaddr);
            m.img->data = nullptr;
            m.attached = false;
        }
        XDestroyImage(m.img);
        m.img = nullptr;
    }

    ScreenPixels toPixels(XImage* img) {
        ScreenPixels px;
        px.width = img->width;
        px.height = img->height;
        const bool lsb32 = img->bits_per_pixel == 32 && img->byte_order == LSBFirst;
        if (lsb32 && img->red_mask == 0xff0000 && img->green_mask == 0xff00 && img->blue_mask == 0xff) {
            px.data = reinterpret_cast<const uint8_t*>(img->data);
            px.stride = img->bytes_per_line;
            px.order = PixelOrder::BGRX;
            return px;
        }
        if (lsb32 && img->red_mask == 0xff && img->green_mask == 0xff00 && img->blue_mask == 0xff0000) {
            px.data = reinterpret_cast<const uint8_t*>(img->data);
            px.stride = img->bytes_per_line;
            px.order = PixelOrder::RGBX;
            return px;
        }
        // Any other visual: convert through the masks into our own buffer.
        convert_.resize(static_cast<size_t>(img->width) * static_cast<size_t>(img->height) * 4);
        auto chan = [](unsigned long p, unsigned long mask) -> uint8_t {
            if (!mask) return 0;
            int shift = 0;
            while (!((mask >> shift) & 1)) ++shift;
            unsigned long v = (p & mask) >> shift, max = mask >> shift;
            return static_cast<uint8_t>(v * 255 / max);
        };
        uint8_t* out = convert_.data();
        for (int y = 0; y < img->height; ++y)
            for (int x = 0; x < img->width; ++x, out += 4) {
                unsigned long p = XGetPixel(img, x, y);
                out[0] = chan(p, img->blue_mask);
                out[1] = chan(p, img->green_mask);
                out[2] = chan(p, img->red_mask);
                out[3] = 255;
            }
        px.data = convert_.data();
        px.stride = static_cast<ptrdiff_t>(img->width) * 4;
        px.order = PixelOrder::BGRX;
        return px;
    }

    Display* dpy_ = nullptr;
    Window root_ = 0;
    bool randr_ = false;
    bool shm_ = false;
    bool fixes_ = false;  // XFixes: the pointer's image can be read
    bool pointerShown_ = false;             // the last grab drew the pointer
    std::optional<RowRange> pointerRows_;  // where it drew it into full_
    ShmImage full_;  // the whole rectangle, as the server shows it
    // Sampling down by the server, where it has XRender and samples exactly.
    struct Scaler {
        Rect r;
        ScaleTo to;
        Pixmap pixmap;  // to.width x to.height, in small_'s segment: the sampled picture
        ::Picture from, into;  // the root window through the sampling transform; the pixmap
    };
    bool render_ = false;
    bool shmPixmaps_ = false;  // MIT-SHM pixmaps in our segments, of the image layout
    std::optional<Scaler> scaler_;  // for the rectangle and size last asked
    std::vector<std::pair<std::array<int64_t, 4>, bool>> probed_;  // (w, h, to) -> samples exactly
    ShmImage small_;          // the sampled picture, read from the pixmap
    bool smallKept_ = false;  // small_ shows scaler_'s rectangle as of the last grab
    // Damage tracking of the root window, where the server has it.
    static constexpr int64_t kBandGap = 16;
    static constexpr size_t kMostBands = 8;
    static constexpr size_t kMostReports = 1024;
    int damageEvent_ = 0;
    Damage damage_ = 0;
    bool damaged_ = false;              // a damage report came since the damage was last taken
    std::vector<RowRange> drawnRows_;   // the rows those reports drew on, in root coordinates
    int randrEvent_ = 0;
    bool layoutChanged_ = false;  // a RandR report came since the layout was last asked
    std::optional<Rect> bounds_;  // the layout last asked, for display `boundsIndex_`
    std::optional<Rect> rootKnown_;  // the root window's size, asked with it
    int boundsIndex_ = 0;
    Rect lastRect_{};  // the rectangle of the last whole grab into full_
    std::chrono::steady_clock::time_point wholeAt_{};  // the next whole grab
    std::vector<uint8_t> convert_;
};

}  // namespace

void waitForDrawing(const DrawingWait& w, std::chrono::steady_clock::time_point until,
                    const sharing::StopSignal& stop) {
    // A pipe that giving `stop` writes to, so one poll waits for both.
    int fds[2];
    if (pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        stop.waitUntil(std::min(until, w.due));
        return;
    }
    struct Pipe {
        int r, w;
        Pipe(int rd, int wr) : r(rd), w(wr) {}
        Pipe(const Pipe&) = delete;
        Pipe& operator=(const Pipe&) = delete;
        ~Pipe() {
            close(r);
            close(w);
        }
    };
    auto p = std::make_shared<Pipe>(fds[0], fds[1]);
    const auto reg = stop.whenGiven([p] {
        const char c = 1;
        [[maybe_unused]] auto n = write(p->w, &c, 1);
    });
    const auto end = std::min(until, w.due);
    pollfd pfd[2] = {{w.fd, POLLIN, 0}, {p->r, POLLIN, 0}};
    for (;;) {
        const auto left = std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        if (left.count() <= 0) return;
        const int n = poll(pfd, 2, static_cast<int>(std::min<int64_t>(left.count(), 60000)));
        if (n != 0 && !(n < 0 && errno == EINTR)) return;
    }
}

std::unique_ptr<Screen> openScreen() { return std::make_unique<X11Screen>(); }

}  // namespace pc_client
