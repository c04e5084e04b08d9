#pragma once
// The twenty-two tools agents call through the MCP endpoint, in the order tools/list returns
// them: the task tools (list_tasks … set_current_task), the display tools (show_message,
// set_mode), the focus tools, the picture tools (set_wallpaper, clear_wallpaper, set_scene),
// device_status, and the board's tools (notify, dismiss_notice, set_card, remove_card,
// list_board; board_tools.h). Agents read the names, descriptions and schemas to decide what to
// call, so they are part of the endpoint's external interface; change them only on purpose.
//
// Every change goes through the Companion's operations, stamped with the time the call began.
// Ownership: the table's handlers borrow the Companion, device admission and the board's keeper,
// which must outlive it (the application destroys the endpoint first).
// Thread: main only (the endpoint runs tool calls there).
// Failure: a tool that cannot do what was asked answers a sentence with isError true.

#include "companion/mcp/tool_table.h"

namespace velmora {

class BoardKeeper;
class Companion;
class DeviceAdmission;

ToolTable agentTools(Companion& companion, const DeviceAdmission& admission, BoardKeeper& board);

}  // namespace velmora
