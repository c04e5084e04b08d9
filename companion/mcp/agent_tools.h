#pragma once
// The seventeen tools agents call through the MCP endpoint, in the order tools/list returns
// them: the task tools (list_tasks … set_current_task), the display tools (show_message,
// set_mode), the focus tools, the picture tools (set_wallpaper, clear_wallpaper, set_scene) and
// device_status. Agents read the names, descriptions and schemas to decide what to call, so they
// are part of the endpoint's external interface; change them only on purpose.
//
// Every change goes through the Companion's operations, stamped with the time the call began.
// Ownership: the table's handlers borrow the Companion and device admission, which must outlive
// it (the application destroys the endpoint first).
// Thread: main only (the endpoint runs tool calls there).
// Failure: a tool that cannot do what was asked answers a sentence with isError true.

#include "companion/mcp/tool_table.h"

namespace velmora {

class Companion;
class DeviceAdmission;

ToolTable agentTools(Companion& companion, const DeviceAdmission& admission);

}  // namespace velmora
