#pragma once
// A stand-in for the companion's tools in tests and benchmarks of the endpoint: an in-memory
// task list behind list_tasks and add_task; every other name answers as an unknown tool.
// Thread: whichever thread calls the handler (the endpoint calls it on the main thread only).

#include <memory>
#include <string>
#include <vector>

#include "companion/mcp/mcp_protocol.h"

namespace velmora::testing {

struct FakeTasks {
    std::vector<std::string> titles;
    int calls = 0;  // tool calls seen, any name
};

// The handler shares `tasks` with the caller.
ToolHandler fakeToolHandler(std::shared_ptr<FakeTasks> tasks);

}  // namespace velmora::testing
