#pragma once
// The answers every way in to the board gives, made once: the JSON of a change
// ({"name", "message", "board"}) and of a refusal ({"error", "field"}), and the board as lines
// for people (the command line's `velmora board`, the end of the agents' answers).
// Thread: any; pure functions.

#include <string>
#include <vector>

#include "companion/core/board_keeper.h"
#include "kit/model/board.h"
#include "kit/model/json_support.h"

namespace velmora {

// {"name", "message", "board"}, with "ignored" (the unknown fields of the request) when any.
json::Json boardAnswerJson(const BoardAnswer& answer, const json::Json& board,
                           const std::vector<std::string>& ignored = {});
// {"error", "field"}; no "field" when the refusal names none.
json::Json boardRefusalJson(const BoardRefusal& refusal);

// One line per record, notices in queue order (the showing one marked), then cards in rotation
// order: "  build: Build failed (urgent, icon cross, held, showing)". "The board is empty." for
// none.
std::string boardText(const Board& board);

}  // namespace velmora
