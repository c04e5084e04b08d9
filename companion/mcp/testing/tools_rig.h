#pragma once
// The companion's parts, the board's keeper and the agents' tool table on top, for tests of the
// tools.
// Thread: main (event loop) only.

#include "companion/core/board_keeper.h"
#include "companion/core/testing/companion_testing.h"
#include "companion/mcp/agent_tools.h"

namespace velmora::testing {

inline BoardKeeperOptions boardOptions(std::function<Date()> clock) {
    BoardKeeperOptions options;
    options.clock = std::move(clock);
    return options;
}

struct ToolsRig : CompanionRig {
    explicit ToolsRig(
        const QTemporaryDir& dir, std::function<Date()> clock = [] { return Date::now(); })
        : CompanionRig(dir, clock),
          board(store, link, companion, boardOptions(clock)),
          tools(agentTools(companion, admission, board)) {}
    BoardKeeper board;
    ToolTable tools;
};

}  // namespace velmora::testing
