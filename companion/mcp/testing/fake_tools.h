#pragma once
// A stand-in for the companion's tools in tests and benchmarks of the endpoint: the real
// catalogue (as testdata/tool_catalogue.json holds it), with an in-memory task list behind
// list_tasks and add_task; every other tool answers that it is not available here.
// Thread: whichever thread calls the handler (the endpoint calls it on the main thread only);
// list_tasks' published answer is read on the endpoint thread.

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "companion/mcp/mcp_protocol.h"

namespace velmora::testing {

struct FakeTasks {
    std::vector<std::string> titles;
    int calls = 0;  // tool calls seen, any name
    // list_tasks' written answer, published to the endpoint thread until add_task adds a title.
    mutable std::mutex listedLock;
    std::shared_ptr<const WrittenToolResult> listed;
    std::shared_ptr<const WrittenToolResult> publishedList() const;
};

// The tools share `tasks` with the caller.
MCPTools fakeTools(std::shared_ptr<FakeTasks> tasks);

// Any handler, with the real catalogue.
MCPTools withCatalogue(ToolHandler handler);

}  // namespace velmora::testing
