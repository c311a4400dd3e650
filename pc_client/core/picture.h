// Picture: an 8-bit RGBA raster, rows top to bottom, with integer bounds
// (minimum corner inclusive, maximum exclusive). A picture is never changed
// after it is made, so it is handed between tasks as PicturePtr and shared
// by whoever holds it.
#pragma once

#include <cstdint>
#include <memory>
#include <utility>
#include <vector>

namespace pc_client {

struct Rect {
    int64_t minX = 0, minY = 0, maxX = 0, maxY = 0;
    int64_t width() const { return maxX - minX; }
    int64_t height() const { return maxY - minY; }
    bool operator==(const Rect&) const = default;
};

// Allocates without clearing: a decoder or a grab writes every byte, and
// clearing a large picture first costs as much as filling it.
template <class T>
struct UninitializedAllocator {
    using value_type = T;
    UninitializedAllocator() = default;
    template <class U>
    UninitializedAllocator(const UninitializedAllocator<U>&) noexcept {}
    T* allocate(size_t n) { return std::allocator<T>{}.allocate(n); }
    void deallocate(T* p, size_t n) noexcept { std::allocator<T>{}.deallocate(p, n); }
    template <class U>
    void construct(U* p) noexcept {
        ::new (static_cast<void*>(p)) U;
    }
    template <class U, class... A>
    void construct(U* p, A&&... a) {
        ::new (static_cast<void*>(p)) U(std::forward<A>(a)...);
    }
    bool operator==(const UninitializedAllocator&) const = default;
};

using PixelBytes = std::vector<uint8_t, UninitializedAllocator<uint8_t>>;

struct Picture {
    Rect bounds;
    int64_t stride = 0;  // bytes per row
    PixelBytes pix;      // R, G, B, A per pixel; resize() leaves new bytes unset

    // A picture with bounds (0, 0)-(w, h), every byte 0.
    static Picture blank(int64_t w, int64_t h) {
        Picture p;
        p.bounds = Rect{0, 0, w, h};
        p.stride = w * 4;
        p.pix.assign(static_cast<size_t>(w * h * 4), 0);
        return p;
    }
    const uint8_t* at(int64_t x, int64_t y) const {
        return pix.data() + (y - bounds.minY) * stride + (x - bounds.minX) * 4;
    }
    uint8_t* at(int64_t x, int64_t y) { return pix.data() + (y - bounds.minY) * stride + (x - bounds.minX) * 4; }
};

using PicturePtr = std::shared_ptr<const Picture>;

}  // namespace pc_client
