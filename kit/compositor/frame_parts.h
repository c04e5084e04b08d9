#pragma once
// What the compositor decided to show at a moment: the layer on top and, for the mode layer,
// which mode frame. Shared by compose(), isAnimating() and the transitions of Compositor.
// Thread: any; pure functions.

#include <cstdint>
#include <optional>
#include <vector>

#include "kit/compositor/compositor.h"

namespace velmora::compositor {

enum class Layer { Request, Notice, Message, Link, Mode };
// Card: one of the board's cards in the clock's rotation (clock mode).
enum class ModeFrame { Clock, Tasks, Focus, Picture, Scene, Card };

struct Shown {
    Layer layer = Layer::Mode;
    ModeFrame mode = ModeFrame::Clock;  // for Layer::Mode
    // The request kind, a message's arrival, the notice's name, the link phase, the mode frame
    // or the card's name (a number made from it).
    int detail = 0;
    bool offline = false;          // the offline mark over the mode
    bool night = false;            // the night's look applies: its hours, and nothing woke it
    bool clockOnly = false;        // the night's plain clock in place of the mode
    std::optional<CardTurn> card;  // for ModeFrame::Card: which card, since when
};

Shown decide(const DisplayInput& input, Date at);

// A number that changes whenever what shows changes in a way that calls for a transition.
std::int64_t shownKey(const Shown& shown);

// The frame of `shown`; the picture's dots are sampled here unless `sampledPicture` holds them.
Frame composeShown(const DisplayInput& input, Date at, const Shown& shown,
                   const std::vector<std::optional<RGB8>>* sampledPicture);

}  // namespace velmora::compositor
