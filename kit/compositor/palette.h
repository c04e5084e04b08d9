#pragma once
// The one palette of the frame. Every colour the layers and modes use comes from here; the
// scenes and the picture bring their own. docs/display.md lists the values.
// Thread: any; constants.

#include "kit/wallpaper/wallpaper_image.h"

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
