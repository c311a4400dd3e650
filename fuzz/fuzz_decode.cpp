// Fuzz target: a received payload on its way to the screen, as the
// receiving App handles it: decoded with every limit the decoder keeps,
// then through the receive buffer.
#include <cstddef>
#include <cstdint>
#include <span>

#include "capture/jpeg.h"
#include "receive_buffer.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    static pc_client::ReceiveBuffer buffer;
    auto pic = pc_client::decodeJpeg(std::span<const uint8_t>(data, size));
    if (!pic.ok()) return 0;
    const auto& b = pic.value->bounds;
    if (b.width() <= 0 || b.height() <= 0 || b.width() * b.height() > pc_client::kMaxDecodePixels ||
        pic.value->pix.size() != size_t(b.width() * b.height() * 4))
        __builtin_trap();
    buffer.pushFrame(std::move(pic.value));
    buffer.popLatest();
    return 0;
}
