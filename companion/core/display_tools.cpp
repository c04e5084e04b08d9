// The display, focus, picture and status tools.
#include "companion/core/companion.h"
#include "companion/core/tool_arguments.h"

namespace velmora {

std::optional<MCPToolResult> Companion::handleDisplayToolCall(const std::string&,
                                                              const ToolArguments&, Date) {
    return std::nullopt;
}

}  // namespace velmora
