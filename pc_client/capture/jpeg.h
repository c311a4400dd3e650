// JPEG encoding and decoding over libjpeg-turbo.
//
// The encoder writes one baseline stream in a fixed layout that every peer
// receives: SOI, one DQT (length 132: tables 0 and 1), SOF0 (length 17,
// components 1/2/3 sampled 2x2/1x1/1x1), one DHT (length 418: the four
// typical tables DC0, AC0, DC1, AC1), SOS (length 12), one interleaved
// scan without restart markers, EOI; no APP or COM segment. Colour
// conversion and 4:2:0 averaging are ours (ycbcr.h); the library does the
// DCT and entropy coding from raw planes. Each thread keeps its own
// working buffers; the bytes returned are fresh and never changed again.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"
#include "core/frame_bytes.h"
#include "core/picture.h"
#include "screen.h"

namespace pc_client {

// Pictures this wide or high cannot be written (SOF0 holds 16-bit sizes).
constexpr int64_t kJpegSideLimit = 65536;

// Yields the rows of a picture to encode: row(y, scratch) returns `width`
// pixels of 4 bytes in the source's order, either its own memory or written
// into `scratch` (room for at least `width` pixels).
class RowSource {
public:
    virtual ~RowSource() = default;
    virtual int64_t width() const = 0;
    virtual int64_t height() const = 0;
    virtual PixelOrder order() const = 0;
    virtual const uint8_t* row(int64_t y, uint8_t* scratch) const = 0;
};

sharing::Result<sharing::FrameBytes> encodeJpeg(const RowSource& src, int64_t quality);

// Encodes pictures of one size and quality one after another, keeping the
// last picture's quantised DCT coefficients: when only a few 16-row bands
// changed, only those are converted and transformed again, and the whole
// scan is entropy-coded from the kept coefficients (the layout has no
// restart markers, so the coding itself is always whole). The bytes are
// exactly those encodeJpeg gives for the same rows. Used by one task at a
// time; not tied to a thread.
class BandEncoder {
public:
    BandEncoder();
    ~BandEncoder();
    BandEncoder(const BandEncoder&) = delete;
    BandEncoder& operator=(const BandEncoder&) = delete;

    // `src` at `quality`, where `changed` flags the 16-row bands that differ
    // from the picture `last` (the previous result, or encodeJpeg's of the
    // same size and quality). With most bands changed, or nothing to go
    // from, the whole picture is encoded as encodeJpeg does.
    sharing::Result<sharing::FrameBytes> encode(const RowSource& src, int64_t quality, const std::vector<bool>& changed,
                                                const sharing::FrameBytes& last);
    // The next call must not build on what is kept (the picture it would
    // start from is not the last one this encoder made or was told of).
    void forget();

private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The quantisation tables for `quality` (clamped to 1..100), in natural
// (row-major) order: index 0 luminance, 1 chrominance.
std::array<std::array<uint8_t, 64>, 2> quantTables(int64_t quality);

// Decoders refuse pictures with more pixels than this: a 16-MiB frame could
// otherwise declare 65535 x 65535 pixels and cost gigabytes to decode.
constexpr int64_t kMaxDecodePixels = int64_t{8192} * 8192;

// The most pixels one byte of a frame can stand for: the shortest possible
// coding of a flat 8x8 block is 2 bits per component, so no real picture
// comes near 256 pixels per byte; twice that leaves room for headers.
constexpr int64_t kMaxPixelsPerByte = 512;

// Decodes one complete JPEG stream into an RGBA picture with bounds from
// (0, 0). Failures: a damaged or cut stream (also one the library would
// only warn about); anything but 8-bit sequential Huffman-coded grey or
// YCbCr in one scan (progressive, arithmetic, 12-bit, CMYK, several
// scans); a picture over kMaxDecodePixels or over kMaxPixelsPerByte times
// the stream's size. No picture is allocated before the stream passes.
sharing::Result<PicturePtr> decodeJpeg(std::span<const uint8_t> data);

}  // namespace pc_client
