// The frame stream: the one wire format of the program. A frame is a 4-byte
// unsigned big-endian length (1 .. 16 MiB accepted) followed by that many
// payload bytes (one JPEG picture). Stateless; callable from any task. The
// caller serialises frames on one connection and decides what to do after a
// failure.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

#include "core/error.h"

namespace sharing {

constexpr uint32_t kMaxFrameLength = 16u * 1024u * 1024u;

// A byte-stream writer: writeAll hands over every byte or fails.
class Writer {
public:
    virtual ~Writer() = default;
    virtual Failure writeAll(std::span<const uint8_t> data) = 0;
};

// A byte-stream reader: readSome returns n > 0 bytes, 0 at end of stream, or
// a failure.
struct ReadResult {
    size_t n = 0;
    Failure err;
};

class Reader {
public:
    virtual ~Reader() = default;
    virtual ReadResult readSome(std::span<uint8_t> buf) = 0;
};

// The 4-byte big-endian header of a frame of `n` payload bytes.
std::array<uint8_t, 4> frameHeader(uint32_t n);

// Writes the 4-byte header and then the payload, in two writes, straight from
// `data` (nothing is copied). No bound test: the low 32 bits of the size go
// into the header.
Failure WriteFrame(Writer& w, std::span<const uint8_t> data);

// Reads one frame. Failures: "EOF" when the stream ends before a read began,
// "unexpected EOF" when it ends inside the header or the payload, "非法帧长"
// for a length of 0 or above 16 MiB (nothing is allocated for it), or the
// reader's own failure unchanged.
Result<std::vector<uint8_t>> ReadFrame(Reader& r);

}  // namespace sharing
