#pragma once
// The seventeen tools an agent may call, in the order tools/list returns them: name,
// description and JSON Schema of the arguments. Agents read these texts to decide what to call,
// so they are part of the endpoint's external interface; change them only on purpose.
// Thread: any; built once on first use (thread-safe), immutable afterwards.

#include <nlohmann/json.hpp>

namespace velmora {

// A JSON array of tool objects, each {"name", "description", "inputSchema"}.
const nlohmann::json& toolCatalogue();

}  // namespace velmora
