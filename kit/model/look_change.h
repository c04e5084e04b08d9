#pragma once
// The changes of picture mode's look that the panel and the agents' tools make, in one place.
// Thread: any; pure functions.

#include "kit/model/deck.h"

namespace velmora {

// `look` showing the moving `scene`; a picture, if any, is kept but not shown.
inline Look withScene(Look look, Backdrop scene) {
    look.scene = scene;
    look.showPicture = false;
    return look;
}

// `look` showing the picture, over the scene in use.
inline Look withPicture(Look look) {
    look.showPicture = true;
    return look;
}

inline Look withBehindClock(Look look, bool behind) {
    look.behindClock = behind;
    return look;
}

}  // namespace velmora
