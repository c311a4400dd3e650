// Test helper: walks the marker segments of a JPEG stream.
#pragma once

#include <array>
#include <cstdint>
#include <vector>

namespace testsupport {

struct Segment {
    uint8_t marker;
    size_t offset;                 // of the 0xFF byte
    std::vector<uint8_t> body;     // after the length field; empty for SOI/EOI
    size_t length = 0;             // the length field (0 for SOI/EOI)
};

// Segments up to and including SOS; `scanEnd` is where EOI starts (or the
// size when missing). Returns false on a malformed header.
inline bool walkJpeg(const std::vector<uint8_t>& d, std::vector<Segment>& segs, size_t& scanEnd) {
    size_t i = 0;
    segs.clear();
    if (d.size() < 4 || d[0] != 0xFF || d[1] != 0xD8) return false;
    segs.push_back({0xD8, 0, {}, 0});
    i = 2;
    for (;;) {
        if (i + 4 > d.size() || d[i] != 0xFF) return false;
        Segment s{d[i + 1], i, {}, (size_t{d[i + 2]} << 8) | d[i + 3]};
        if (i + 2 + s.length > d.size()) return false;
        s.body.assign(d.begin() + static_cast<long>(i + 4), d.begin() + static_cast<long>(i + 2 + s.length));
        i += 2 + s.length;
        segs.push_back(s);
        if (s.marker == 0xDA) break;
    }
    scanEnd = d.size() >= 2 ? d.size() - 2 : d.size();
    return true;
}

// The segments every frame starts with, in order: SOI, DQT (both tables),
// SOF0, DHT (four tables), SOS; with their length fields.
struct SegmentShape {
    uint8_t marker;
    size_t length;
};
inline constexpr std::array<SegmentShape, 5> kFrameSegments = {
    {{0xD8, 0}, {0xDB, 132}, {0xC0, 17}, {0xC4, 418}, {0xDA, 12}}};

// SOF0's body for a w x h frame: 8-bit, components 1/2/3 sampled 2x2/1x1/1x1
// with quantisation tables 0/1/1.
inline std::vector<uint8_t> sof0Body(int w, int h) {
    return {8, uint8_t(h >> 8), uint8_t(h), uint8_t(w >> 8), uint8_t(w), 3, 1, 0x22, 0, 2, 0x11, 1, 3, 0x11, 1};
}

}  // namespace testsupport
