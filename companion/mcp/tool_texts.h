#pragma once
// The sentences the agents' tools answer with, made from the deck's state, and the same answers
// as data for the tools that also give a structured result.
// Thread: any; pure functions.

#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "kit/model/deck.h"
#include "kit/wallpaper/wallpaper_image.h"

namespace velmora {

// One line per task: marker ("▶ " for the current task), position, done box, title and id;
// "No tasks." for none.
std::string taskListText(const DeckState& state);
// {"tasks": [{"id", "title", "done", "current"}, …]} in the order of taskListText.
nlohmann::json taskListData(const DeckState& state);
// "Focus timer: 12:31 left on \"Write\"." and the paused, idle and finished forms.
std::string focusStatusText(const DeckState& state, Date at);
// "Picture mode shows the picture; nothing behind the clock." and the scene forms.
std::string pictureModeText(const DeckState& state);
// "Current task: Write (done)." or "No current task."
std::string currentTaskLine(const DeckState& state);
// "Picture: 160×120, fill." or "No picture."
std::string pictureLine(const std::optional<WallpaperImage>& picture);

}  // namespace velmora
