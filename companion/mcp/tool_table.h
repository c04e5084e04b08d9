#pragma once
// The agents' tools as one table: each entry holds a tool's name, title, description, input
// schema, what it may do (the hints agents read to decide what needs the user's approval), the
// schema of its structured answer if it has one, and its handler. The catalogue that tools/list
// returns and the dispatch of tools/call are both made from the same entries, so a tool cannot be
// listed and not run, or run and not listed.
//
// Ownership: a value; the handlers borrow whatever they were made with (agent_tools.h).
// Thread: the catalogue and published() may be used from any thread; call() runs handlers on the
// caller's thread (the endpoint calls it on the main thread only).
// Failure: an unknown name is the tool error "Unknown tool <name>."; a handler's answers are
// its own.

#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "companion/mcp/mcp_protocol.h"
#include "companion/mcp/tool_arguments.h"
#include "companion/mcp/tool_result.h"

namespace velmora {

// What a tool does to the user's things. No tool reaches beyond this computer and its devices,
// so every tool is a closed world (openWorldHint false).
struct ToolHints {
    bool readOnly = false;     // changes nothing
    bool destructive = false;  // deletes or replaces something the user cannot get back
    bool idempotent = false;   // a repeat with the same arguments changes nothing more
};

struct AgentTool {
    std::string name;
    std::string description;
    nlohmann::json inputSchema;  // a JSON Schema object
    std::function<MCPToolResult(const ToolArguments& args)> run;
    std::string title;  // for people: "Add a task"; empty: none is listed
    ToolHints hints;
    nlohmann::json outputSchema;  // the JSON Schema of its structuredContent; null: text only
    // For a read that needs no arguments: the answer `run` would give now when it is at hand,
    // else null; called on any thread (the endpoint's), so it must be thread-safe. Empty: none.
    std::function<std::shared_ptr<const WrittenToolResult>()> published;
};

// The entry of a tool that `owner`'s member `handler` answers; the entry shares the owner.
template <class Owner>
AgentTool methodTool(std::shared_ptr<Owner> owner,
                     MCPToolResult (Owner::*handler)(const ToolArguments&), std::string name,
                     std::string title, ToolHints hints, std::string description,
                     nlohmann::json inputSchema, nlohmann::json outputSchema = nullptr) {
    return AgentTool{std::move(name),
                     std::move(description),
                     std::move(inputSchema),
                     [owner = std::move(owner), handler](const ToolArguments& args) {
                         return ((*owner).*handler)(args);
                     },
                     std::move(title),
                     hints,
                     std::move(outputSchema),
                     {}};
}

class ToolTable {
  public:
    // Entries in the order tools/list returns them; a name given twice keeps its first entry.
    explicit ToolTable(std::vector<AgentTool> tools);

    // A JSON array of {"name", "title", "description", "inputSchema", "outputSchema" (only where
    // there is one), "annotations"}, in the table's order, built once.
    const nlohmann::json& catalogue() const { return m_catalogue; }
    // Runs the tool named exactly `name` with its arguments (a JSON object).
    MCPToolResult call(const std::string& name, const nlohmann::json& arguments) const;
    // The published answer of the tool named exactly `name`, if it has one now; any thread.
    std::shared_ptr<const WrittenToolResult> published(const std::string& name) const;
    const std::vector<AgentTool>& tools() const { return m_tools; }

  private:
    std::vector<AgentTool> m_tools;
    nlohmann::json m_catalogue;
    std::unordered_map<std::string, std::size_t> m_index;
};

// The "annotations" member agents read: the hints spelled out, title included.
nlohmann::json toolAnnotations(const std::string& title, ToolHints hints);

// An object schema with these properties, no others, and the required names.
nlohmann::json objectSchema(nlohmann::json properties, std::vector<std::string> required = {});

// The endpoint's view of a table that is shared with it: the table's catalogue and dispatch.
MCPTools mcpTools(std::shared_ptr<const ToolTable> table);

}  // namespace velmora
