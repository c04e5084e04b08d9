#pragma once
// Lays a 40 x 16 frame onto an LED matrix as its wiring numbers the LEDs: the frame turned
// clockwise by `rotate`, then mirrored by `flip`, placed with its top left dot at the offset on
// the panel (LEDs outside the frame stay dark), each colour scaled by brightness through the
// gamma curve, and the panel's LEDs numbered by the layout from the top left. The result is
// 3 bytes (R, G, B) per LED in the order the receiver counts them.
// Thread: any; immutable after construction.

#include <array>
#include <cstdint>
#include <vector>

#include "display/led_output_config.h"
#include "kit/compositor/compositor.h"

namespace velmora::display::led {

class PixelMap {
  public:
    // Requires: a config that parseOutputUrl() accepted (the frame lies on the panel).
    explicit PixelMap(const OutputConfig& config);

    int pixelCount() const { return static_cast<int>(m_source.size()); }
    std::vector<std::uint8_t> apply(const compositor::Frame& frame) const;

  private:
    std::vector<std::int32_t> m_source;  // per LED: the frame's dot, or -1 for a dark LED
    std::array<std::uint8_t, 256> m_level{};
};

}  // namespace velmora::display::led
