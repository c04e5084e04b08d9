#pragma once
// The one palette of the frame, and the colour arithmetic the layers and scenes share. Every
// colour the layers and modes use comes from here; the scenes and the picture bring their own.
// docs/display.md lists the values.
// Thread: any; constants and pure functions.

#include <cstdint>

#include "kit/wallpaper/wallpaper_image.h"

namespace velmora::compositor {

// A channel value rounded and held to 0..255 (NaN gives 0).
inline std::uint8_t channel(double v) {
    if (!(v > 0))
        return 0;
    if (v >= 255)
        return 255;
    return static_cast<std::uint8_t>(v + 0.5);
}

inline RGB8 rgb(double r, double g, double b) {
    return RGB8{channel(r), channel(g), channel(b)};
}

inline RGB8 scaled(RGB8 c, double k) {
    return rgb(c.r * k, c.g * k, c.b * k);
}

// From a (k = 0) to b (k = 1).
inline RGB8 lerp(RGB8 a, RGB8 b, double k) {
    return rgb(a.r + (b.r - a.r) * k, a.g + (b.g - a.g) * k, a.b + (b.b - a.b) * k);
}

}  // namespace velmora::compositor

namespace velmora::compositor::palette {

inline constexpr RGB8 kText{255, 236, 208};     // titles, the clock, messages
inline constexpr RGB8 kAccent{72, 196, 255};    // the place line, link texts, the check mark
inline constexpr RGB8 kFocus{255, 136, 32};     // the focus countdown and its bar
inline constexpr RGB8 kAlert{255, 208, 0};      // TIME UP
inline constexpr RGB8 kRequest{176, 128, 255};  // listening, thinking, replies
inline constexpr RGB8 kError{255, 56, 56};      // error texts, refused, the offline mark
inline constexpr RGB8 kDim{96, 92, 104};        // what is set but not running, done tasks
inline constexpr RGB8 kSun{255, 196, 40};
inline constexpr RGB8 kMoon{200, 212, 255};

}  // namespace velmora::compositor::palette
