#pragma once
// The agents' tools of the board: notify, dismiss_notice, set_card, remove_card and list_board,
// entries of the one tool table (agent_tools.h). They read their arguments with the board's
// request readers and call the keeper's operations, so an agent gets the same checks and
// sentences as the command line and the HTTP API: a change answers the keeper's sentence, then
// the board after it; a refusal is a tool error with the sentence. list_board answers the board
// as lines and, as structured content, in its one JSON form.
// Ownership: the handlers borrow the keeper, which must outlive the table.
// Thread: main only.

#include <vector>

#include "companion/mcp/tool_table.h"

namespace velmora {

class BoardKeeper;

std::vector<AgentTool> boardTools(BoardKeeper& keeper);

// list_board's output schema: the board's JSON form, field by field.
nlohmann::json boardSchema();

}  // namespace velmora
