#pragma once
// The agents' tools as one table: each entry holds a tool's name, description, input schema and
// handler. The catalogue that tools/list returns and the dispatch of tools/call are both made
// from the same entries, so a tool cannot be listed and not run, or run and not listed.
//
// Ownership: a value; the handlers borrow whatever they were made with (agent_tools.h).
// Thread: the catalogue may be read from any thread; call() runs handlers on the caller's
// thread (the endpoint calls it on the main thread only).
// Failure: an unknown name is the tool error "Unknown tool <name>."; a handler's answers are
// its own.

#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <vector>

#include "companion/mcp/mcp_protocol.h"
#include "companion/mcp/tool_arguments.h"
#include "companion/mcp/tool_result.h"

namespace velmora {

struct AgentTool {
    std::string name;
    std::string description;
    nlohmann::json inputSchema;  // a JSON Schema object
    std::function<MCPToolResult(const ToolArguments& args)> run;
};

class ToolTable {
  public:
    // Entries in the order tools/list returns them; a name given twice keeps its first entry.
    explicit ToolTable(std::vector<AgentTool> tools);

    // A JSON array of {"name", "description", "inputSchema"}, built once.
    const nlohmann::json& catalogue() const { return m_catalogue; }
    // Runs the tool named exactly `name` with its arguments (a JSON object).
    MCPToolResult call(const std::string& name, const nlohmann::json& arguments) const;
    const std::vector<AgentTool>& tools() const { return m_tools; }

  private:
    std::vector<AgentTool> m_tools;
    nlohmann::json m_catalogue;
    std::unordered_map<std::string, std::size_t> m_index;
};

// An object schema with these properties, no others, and the required names.
nlohmann::json objectSchema(nlohmann::json properties, std::vector<std::string> required = {});

// The endpoint's view of a table that is shared with it: the table's catalogue and dispatch.
MCPTools mcpTools(std::shared_ptr<const ToolTable> table);

}  // namespace velmora
