// One encoded picture (a whole JPEG stream), shared read-only by whoever
// holds it: the capture's last frame, the sender's last-frame slot and every
// write of a broadcast. Never changed after it is made.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

namespace sharing {

using FrameBytes = std::shared_ptr<const std::vector<uint8_t>>;

}  // namespace sharing
