#pragma once
// The companion's parts with the agents' tool table on top, for tests of the tools.
// Thread: main (event loop) only.

#include "companion/core/testing/companion_testing.h"
#include "companion/mcp/agent_tools.h"

namespace velmora::testing {

struct ToolsRig : CompanionRig {
    explicit ToolsRig(
        const QTemporaryDir& dir, std::function<Date()> clock = [] { return Date::now(); })
        : CompanionRig(dir, std::move(clock)), tools(agentTools(companion, admission)) {}
    ToolTable tools;
};

}  // namespace velmora::testing
