#pragma once
// The board's HTTP API on the endpoint (api_routes.h): each route read with the same readers and
// answered by the same keeper operations as the tools and the command line, with the keeper's
// sentences. A change answers 201 (a new notice or card) or 200 (one replaced, dismissed,
// removed) with {"name", "message", "board"}; a refusal answers {"error", "field"}: a bad field
// or no room 422, an unknown name 404, a board that could not be saved 500.
// Ownership: borrows the keeper, which must outlive the handler (the application destroys the
// endpoint first).
// Thread: main only (the endpoint calls the handler there).

#include "companion/mcp/api_routes.h"

namespace velmora {

class BoardKeeper;

APIReply answerBoardAPI(BoardKeeper& keeper, const APIRequest& request);

// The handler the endpoint is given: answerBoardAPI on `keeper`.
APIHandler boardAPI(BoardKeeper& keeper);

}  // namespace velmora
