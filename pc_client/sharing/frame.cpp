#include "frame.h"

#include <algorithm>

namespace sharing {

namespace {

constexpr size_t kFirstReadChunk = 64 * 1024;

// Fills `buf` completely. The stream ending before the first byte gives
// "EOF", after some but not all bytes "unexpected EOF".
Failure readFull(Reader& r, std::span<uint8_t> buf) {
    size_t got = 0;
    while (got < buf.size()) {
        ReadResult rr = r.readSome(buf.subspan(got));
        if (rr.err) return rr.err;
        if (rr.n == 0) return Error(got == 0 ? "EOF" : "unexpected EOF");
        got += rr.n;
    }
    return std::nullopt;
}

}  // namespace

std::array<uint8_t, 4> frameHeader(uint32_t n) {
    return {static_cast<uint8_t>(n >> 24), static_cast<uint8_t>(n >> 16), static_cast<uint8_t>(n >> 8),
            static_cast<uint8_t>(n)};
}

Failure WriteFrame(Writer& w, std::span<const uint8_t> data) {
    const auto h = frameHeader(static_cast<uint32_t>(data.size()));
    if (auto err = w.writeAll(h)) return err;
    return w.writeAll(data);
}

Result<std::vector<uint8_t>> ReadFrame(Reader& r) {
    uint8_t h[4];
    if (auto err = readFull(r, h)) return Result<std::vector<uint8_t>>::fail(*err);
    const uint32_t n = (uint32_t{h[0]} << 24) | (uint32_t{h[1]} << 16) | (uint32_t{h[2]} << 8) | uint32_t{h[3]};
    if (n == 0 || n > kMaxFrameLength) return Result<std::vector<uint8_t>>::fail(Error("非法帧长"));
    // The buffer grows as the bytes arrive, so a length announced and never
    // sent costs nothing beyond what did arrive.
    Result<std::vector<uint8_t>> out;
    size_t got = 0;
    while (got < n) {
        const size_t want = std::min<size_t>(n, std::max(kFirstReadChunk, got * 2));
        out.value.resize(want);
        if (auto err = readFull(r, std::span<uint8_t>(out.value).subspan(got))) {
            if (got > 0 && err->text == "EOF") err->text = "unexpected EOF";
            return Result<std::vector<uint8_t>>::fail(*err);
        }
        got = want;
    }
    return out;
}

}  // namespace sharing
