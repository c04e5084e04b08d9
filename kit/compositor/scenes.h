#pragma once
// The five animated scenes. Each is a pure function of the moment: the moment is cut into
// frames of 1/30 s, and all randomness comes from a hash of the scene, the frame or cycle
// number and the dot, so the frame for a moment can always be drawn again.
// Thread: any; pure functions.

#include <cstdint>

#include "kit/compositor/compositor.h"

namespace velmora::compositor {

inline constexpr int kSceneFramesPerSecond = 30;

// The scene frame a moment falls in: floor(seconds × 30); 0 for a moment that is not finite or
// lies beyond the dates the kit reads.
std::int64_t sceneFrameIndex(Date at);

// Overwrites every dot of `frame` with `scene` at `at`.
void drawScene(Frame& frame, Backdrop scene, Date at);

// A deterministic 64-bit hash of up to four numbers; the scenes' only source of randomness.
std::uint64_t sceneHash(std::uint64_t a, std::uint64_t b, std::uint64_t c = 0, std::uint64_t d = 0);

}  // namespace velmora::compositor
