#include "companion/mcp/tool_catalogue.h"

#include <string>
#include <utility>
#include <vector>

namespace velmora {
namespace {

using Json = nlohmann::json;

struct Argument {
    std::string name;
    Json schema;
};

Json tool(std::string name, std::string description, std::vector<Argument> arguments = {},
          std::vector<std::string> required = {}) {
    Json properties = Json::object();
    for (auto& a : arguments)
        properties[a.name] = std::move(a.schema);
    Json schema = {
        {"type", "object"}, {"properties", std::move(properties)}, {"additionalProperties", false}};
    if (!required.empty())
        schema["required"] = std::move(required);
    return {{"name", std::move(name)},
            {"description", std::move(description)},
            {"inputSchema", std::move(schema)}};
}

Json typed(std::string type) {
    return {{"type", std::move(type)}};
}
Json typed(std::string type, std::string description) {
    return {{"type", std::move(type)}, {"description", std::move(description)}};
}

Json build() {
    Json tools = Json::array();
    tools.push_back(tool("list_tasks",
                         "List every task with its id, whether it's done, and which one is on the "
                         "display."));
    {
        Json makeCurrent = typed("boolean", "Show it on the display now");
        makeCurrent["default"] = false;
        tools.push_back(tool("add_task",
                             "Add a task. Set make_current to show it on the display right away.",
                             {{"title", typed("string", "Short task title")},
                              {"make_current", std::move(makeCurrent)}},
                             {"title"}));
    }
    tools.push_back(tool("update_task", "Rename a task.",
                         {{"id", typed("string")}, {"title", typed("string")}}, {"id", "title"}));
    tools.push_back(tool("complete_task",
                         "Mark a task done. Without an id, completes the task on the display.",
                         {{"id", typed("string", "Task id; omit for the current task")}}));
    tools.push_back(
        tool("reopen_task", "Mark a done task as not done.", {{"id", typed("string")}}, {"id"}));
    tools.push_back(tool("remove_task", "Delete a task.", {{"id", typed("string")}}, {"id"}));
    tools.push_back(tool("clear_completed", "Delete every done task."));
    tools.push_back(tool("set_current_task", "Show this task on the display.",
                         {{"id", typed("string")}}, {"id"}));
    tools.push_back(
        tool("show_message",
             "Scroll a short message across the display, then return to what it was showing.",
             {{"text", typed("string", "Plain text, ideally under 60 characters")},
              {"seconds", typed("number", "How long to show it (default 6)")}},
             {"text"}));
    {
        Json mode = typed("string");
        mode["enum"] = {"clock", "tasks", "focus", "wallpaper"};
        tools.push_back(tool("set_mode",
                             "Switch the display between the clock, the current task, the focus "
                             "timer and picture mode (wallpaper: the picture or a moving scene, "
                             "see set_scene).",
                             {{"mode", std::move(mode)}}, {"mode"}));
    }
    {
        Json minutes = typed("integer",
                             "Length in minutes (default: the length it's set to, 25 unless "
                             "changed)");
        minutes["minimum"] = 1;
        minutes["maximum"] = 120;
        tools.push_back(tool("start_focus",
                             "Start a focus countdown on the display and switch to it. Resumes a "
                             "paused timer unless minutes is given.",
                             {{"minutes", std::move(minutes)},
                              {"task_id", typed("string",
                                                "Focus on this task (it becomes the current "
                                                "task); omit for the current task")}}));
    }
    tools.push_back(tool("pause_focus", "Pause the focus timer, keeping the time left."));
    tools.push_back(tool("stop_focus", "Stop the focus timer and reset it to its full length."));
    {
        Json fit = typed("string",
                         "fill crops to cover the whole panel (default); fit shows the whole "
                         "picture with dark bars");
        fit["enum"] = {"fill", "fit"};
        fit["default"] = "fill";
        tools.push_back(tool(
            "set_wallpaper",
            "Put a picture on the display, shown pixelated in full colour, and switch to it. Give "
            "a path to an image file on this Mac (PNG, JPEG, HEIC, GIF\u2026) or the image as "
            "base64. Replaces any earlier picture.",
            {{"path", typed("string", "Absolute path to an image file on this Mac (~ allowed)")},
             {"image_base64",
              typed("string", "The image file's bytes as base64, if there's no file")},
             {"fit", std::move(fit)}}));
    }
    tools.push_back(
        tool("clear_wallpaper", "Remove the picture. Picture mode then shows its moving scene."));
    {
        Json scene = typed("string", "picture shows the uploaded picture, if there is one");
        scene["enum"] = {"rain", "stars", "lava", "fire", "drive", "picture"};
        Json show = typed("boolean",
                          "Switch the display to picture mode (default true; false just changes "
                          "the setting)");
        show["default"] = true;
        tools.push_back(tool(
            "set_scene",
            "Choose what picture mode shows: a moving scene drawn in dots (rain, stars, lava, "
            "fire, drive) or the uploaded picture, and switch the display to it. behind_clock "
            "runs the scene dimly behind the clock.",
            {{"scene", std::move(scene)},
             {"behind_clock",
              typed("boolean", "Run the scene dimly behind the clock (leave out to keep as is)")},
             {"show", std::move(show)}}));
    }
    tools.push_back(tool("device_status",
                         "Which Velmora devices are connected, the display mode, and the current "
                         "task."));
    return tools;
}

}  // namespace

const nlohmann::json& toolCatalogue() {
    static const nlohmann::json kCatalogue = build();
    return kCatalogue;
}

}  // namespace velmora
