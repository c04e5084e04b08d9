#include "companion/mcp/testing/fake_tools.h"

#include <utility>

namespace velmora::testing {

ToolHandler fakeToolHandler(std::shared_ptr<FakeTasks> tasks) {
    return [tasks = std::move(tasks)](const std::string& name,
                                      const nlohmann::json& arguments) -> MCPToolResult {
        ++tasks->calls;
        if (name == "list_tasks") {
            if (tasks->titles.empty())
                return MCPToolResult::ok("No tasks.");
            std::string text;
            for (std::size_t i = 0; i < tasks->titles.size(); ++i) {
                text += "- [ ] " + tasks->titles[i] + " (id: TASK-" + std::to_string(i + 1) + ")";
                if (i + 1 < tasks->titles.size())
                    text += '\n';
            }
            return MCPToolResult::ok(std::move(text));
        }
        if (name == "add_task") {
            const auto title = arguments.find("title");
            if (title == arguments.end() || !title->is_string() ||
                title->get_ref<const std::string&>().empty())
                return MCPToolResult::error("title is required.");
            tasks->titles.push_back(title->get<std::string>());
            return MCPToolResult::ok("Added \"" + tasks->titles.back() + "\".");
        }
        return MCPToolResult::error("Unknown tool " + name + ".");
    };
}

}  // namespace velmora::testing
