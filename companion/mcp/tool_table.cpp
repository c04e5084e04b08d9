#include "companion/mcp/tool_table.h"

#include <utility>

namespace velmora {

ToolTable::ToolTable(std::vector<AgentTool> tools) : m_catalogue(nlohmann::json::array()) {
    for (auto& tool : tools) {
        if (m_index.contains(tool.name))
            continue;
        m_index.emplace(tool.name, m_tools.size());
        nlohmann::json entry = {{"name", tool.name},
                                {"description", tool.description},
                                {"inputSchema", tool.inputSchema}};
        if (!tool.title.empty())
            entry["title"] = tool.title;
        if (!tool.outputSchema.is_null())
            entry["outputSchema"] = tool.outputSchema;
        entry["annotations"] = toolAnnotations(tool.title, tool.hints);
        m_catalogue.push_back(std::move(entry));
        m_tools.push_back(std::move(tool));
    }
}

MCPToolResult ToolTable::call(const std::string& name, const nlohmann::json& arguments) const {
    const auto it = m_index.find(name);
    if (it == m_index.end())
        return MCPToolResult::error("Unknown tool " + name + ".");
    return m_tools[it->second].run(ToolArguments(arguments));
}

std::shared_ptr<const WrittenToolResult> ToolTable::published(const std::string& name) const {
    const auto it = m_index.find(name);
    if (it == m_index.end() || !m_tools[it->second].published)
        return nullptr;
    return m_tools[it->second].published();
}

nlohmann::json toolAnnotations(const std::string& title, ToolHints hints) {
    nlohmann::json annotations = {{"readOnlyHint", hints.readOnly},
                                  {"destructiveHint", !hints.readOnly && hints.destructive},
                                  {"idempotentHint", hints.readOnly || hints.idempotent},
                                  {"openWorldHint", false}};
    if (!title.empty())
        annotations["title"] = title;
    return annotations;
}

nlohmann::json objectSchema(nlohmann::json properties, std::vector<std::string> required) {
    nlohmann::json schema = {
        {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty())
        schema["required"] = std::move(required);
    return schema;
}

MCPTools mcpTools(std::shared_ptr<const ToolTable> table) {
    MCPTools tools;
    tools.catalogue = table->catalogue();
    tools.call = [table](const std::string& name, const nlohmann::json& arguments) {
        return table->call(name, arguments);
    };
    tools.published = [table](const std::string& name) { return table->published(name); };
    return tools;
}

}  // namespace velmora
