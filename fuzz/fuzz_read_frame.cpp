// Fuzz target: the frame reader over any byte stream. The first input byte
// chooses how many bytes each read hands over (1 to 256, or everything
// left), so the reader's loops meet every way a stream can be cut; the
// rest is the stream, read frame after frame until it fails.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <span>

#include "sharing/frame.h"

namespace {

class ChunkedReader final : public sharing::Reader {
public:
    ChunkedReader(std::span<const uint8_t> data, size_t chunk) : data_(data), chunk_(chunk) {}
    sharing::ReadResult readSome(std::span<uint8_t> buf) override {
        const size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
        std::copy_n(data_.begin() + static_cast<ptrdiff_t>(pos_), n, buf.begin());
        pos_ += n;
        return {n, std::nullopt};
    }

private:
    std::span<const uint8_t> data_;
    size_t chunk_;
    size_t pos_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size == 0) return 0;
    const size_t chunk = data[0] == 0 ? SIZE_MAX : data[0];
    ChunkedReader r(std::span<const uint8_t>(data + 1, size - 1), chunk);
    for (;;) {
        auto f = sharing::ReadFrame(r);
        if (!f.ok()) break;
        if (f.value.empty() || f.value.size() > sharing::kMaxFrameLength) __builtin_trap();
    }
    return 0;
}
