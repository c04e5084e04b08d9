#include "companion/mcp/testing/fake_tools.h"

#include <fstream>
#include <sstream>
#include <utility>

#include "companion/mcp/tool_table.h"

namespace velmora::testing {

namespace {

const nlohmann::json& referenceCatalogue() {
    static const nlohmann::json kCatalogue = [] {
        std::ifstream file(VELMORA_TOOL_CATALOGUE);
        std::stringstream text;
        text << file.rdbuf();
        return nlohmann::json::parse(text.str(), nullptr, false);
    }();
    return kCatalogue;
}

}  // namespace

std::shared_ptr<const WrittenToolResult> FakeTasks::publishedList() const {
    const std::lock_guard hold(listedLock);
    return listed;
}

MCPTools withCatalogue(ToolHandler handler) {
    return MCPTools{referenceCatalogue(), std::move(handler), {}};
}

MCPTools fakeTools(std::shared_ptr<FakeTasks> tasks) {
    std::vector<AgentTool> entries;
    for (const auto& tool : referenceCatalogue()) {
        const nlohmann::json& annotations = tool.at("annotations");
        const ToolHints hints{annotations.at("readOnlyHint").get<bool>(),
                              annotations.at("destructiveHint").get<bool>(),
                              annotations.at("idempotentHint").get<bool>()};
        entries.push_back(AgentTool{
            tool.at("name"), tool.at("description"), tool.at("inputSchema"),
            [tasks, name = tool.at("name").get<std::string>()](
                const ToolArguments& args) -> MCPToolResult {
                ++tasks->calls;
                if (name == "list_tasks") {
                    // Written once per list and published, as the companion's list_tasks is.
                    if (auto listed = tasks->publishedList())
                        return MCPToolResult(std::move(listed));
                    nlohmann::json listed = nlohmann::json::array();
                    if (tasks->titles.empty())
                        return MCPToolResult::ok("No tasks.", {{"tasks", listed}});
                    std::string text;
                    for (std::size_t i = 0; i < tasks->titles.size(); ++i) {
                        const std::string id = "TASK-" + std::to_string(i + 1);
                        text += "- [ ] " + tasks->titles[i] + " (id: " + id + ")";
                        if (i + 1 < tasks->titles.size())
                            text += '\n';
                        listed.push_back({{"id", id},
                                          {"title", tasks->titles[i]},
                                          {"done", false},
                                          {"current", false}});
                    }
                    auto written = WrittenToolResult::make(std::move(text), {{"tasks", listed}});
                    const std::lock_guard hold(tasks->listedLock);
                    tasks->listed = written;
                    return MCPToolResult(std::move(written));
                }
                if (name == "add_task") {
                    const auto title = args.string("title");
                    if (!title || title->empty())
                        return MCPToolResult::error("title is required.");
                    tasks->titles.push_back(*title);
                    {
                        const std::lock_guard hold(tasks->listedLock);
                        tasks->listed.reset();
                    }
                    return MCPToolResult::ok("Added \"" + *title + "\".");
                }
                return MCPToolResult::error("Unknown tool " + name + ".");
            },
            tool.value("title", std::string()), hints, tool.value("outputSchema", nlohmann::json()),
            nullptr});
        if (tool.at("name") == "list_tasks")
            entries.back().published = [tasks] { return tasks->publishedList(); };
    }
    return mcpTools(std::make_shared<const ToolTable>(std::move(entries)));
}

}  // namespace velmora::testing
