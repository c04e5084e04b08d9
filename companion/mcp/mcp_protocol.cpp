#include "companion/mcp/mcp_protocol.h"

#include <utility>

#include "companion/mcp/tool_catalogue.h"
#include "kit/model/json_support.h"

namespace velmora {
namespace {

using Json = nlohmann::json;

constexpr int kParseError = -32700;
constexpr int kMethodNotFound = -32601;
constexpr int kInvalidParams = -32602;
constexpr int kInternalError = -32603;

const Json& emptyObject() {
    static const Json kEmpty = Json::object();
    return kEmpty;
}

Json resultResponse(const Json& id, Json result) {
    return {{"jsonrpc", "2.0"}, {"id", id}, {"result", std::move(result)}};
}

Json initializeResult(const Json& params) {
    const auto version = params.find("protocolVersion");
    Json result;
    result["protocolVersion"] = version != params.end() && version->is_string()
                                    ? *version
                                    : Json(std::string(kDefaultProtocolVersion));
    result["capabilities"] = {{"tools", {{"listChanged", false}}}};
    result["serverInfo"] = {{"name", "velmora"}, {"title", "Velmora"}, {"version", "0.1.0"}};
    result["instructions"] = std::string(kServerInstructions);
    return result;
}

Json toolResult(const Json& id, const MCPToolResult& r);

Json callTool(const Json& id, const Json& params, const ToolHandler& handler) {
    const auto name = params.find("name");
    if (name == params.end() || !name->is_string())
        return errorResponse(id, kInvalidParams, "Missing tool name");
    const auto arguments = params.find("arguments");
    const Json& args =
        arguments != params.end() && arguments->is_object() ? *arguments : emptyObject();
    if (!handler)
        return toolResult(id, MCPToolResult::error(std::string(kShuttingDownText)));
    // The handler is the owner's code, run inside a queued call: an exception must not escape
    // into the event loop. It is a server fault, not a tool answer.
    try {
        return toolResult(id, handler(name->get_ref<const std::string&>(), args));
    } catch (const std::exception&) {
        return errorResponse(id, kInternalError, "Internal error");
    }
}

Json toolResult(const Json& id, const MCPToolResult& r) {
    Json content = Json::array();
    content.push_back({{"type", "text"}, {"text", r.text}});
    return resultResponse(id, {{"content", std::move(content)}, {"isError", r.isError}});
}

}  // namespace

const std::string_view kServerInstructions =
    "Velmora is a dot-matrix desk display on the user's phone or tablet. It shows the time and "
    "the task the user is working on. Use these tools to read and change the user's tasks, "
    "choose which task is on the display, and scroll short messages across it. Keep display "
    "messages short. You can also put a picture on it (set_wallpaper): it's shown pixelated, one "
    "colour per dot, so bold shapes, logos, pixel art and high-contrast images read best. Without "
    "a picture, picture mode shows a moving scene drawn in dots (set_scene: rain, stars, lava, "
    "fire or drive, a car on a winding road at sunset), which can also run dimly behind the "
    "clock. There's a focus timer too (start_focus): a countdown on the display for the current "
    "task; when it runs out the display shows TIME UP until the user marks the task done or moves "
    "on.";

std::string serialize(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, Json::error_handler_t::replace);
}

Json errorResponse(const Json& id, int code, std::string message) {
    return {{"jsonrpc", "2.0"},
            {"id", id},
            {"error", {{"code", code}, {"message", std::move(message)}}}};
}

std::variant<MCPReply, MCPMessages> parsePostBody(std::string_view body) {
    auto parsed = json::parse(body);
    if (!parsed || !(parsed->is_object() || parsed->is_array()))
        return MCPReply{"400 Bad Request",
                        serialize(errorResponse(nullptr, kParseError, "Parse error"))};
    MCPMessages out;
    if (parsed->is_object()) {
        out.messages.push_back(std::move(*parsed));
        return out;
    }
    out.batch = true;
    for (auto& element : *parsed) {
        if (!element.is_object())
            return MCPReply{"400 Bad Request", {}};
        out.messages.push_back(std::move(element));
    }
    return out;
}

MCPReply answerMessages(const MCPMessages& messages, const ToolHandler& handler) {
    Json responses = Json::array();
    for (const auto& message : messages.messages) {
        if (auto response = handleMessage(message, handler))
            responses.push_back(std::move(*response));
    }
    if (responses.empty())
        return {"202 Accepted", {}};
    return {"200 OK", serialize(messages.batch ? responses : responses.front())};
}

std::optional<Json> handleMessage(const Json& message, const ToolHandler& handler) {
    if (!message.is_object())
        return std::nullopt;
    const auto id = message.find("id");
    if (id == message.end())
        return std::nullopt;
    const auto method = message.find("method");
    if (method == message.end() || !method->is_string())
        return std::nullopt;
    const auto paramsIt = message.find("params");
    const Json& params =
        paramsIt != message.end() && paramsIt->is_object() ? *paramsIt : emptyObject();

    const auto& name = method->get_ref<const std::string&>();
    if (name == "initialize")
        return resultResponse(*id, initializeResult(params));
    if (name == "ping")
        return resultResponse(*id, Json::object());
    if (name == "tools/list")
        return resultResponse(*id, {{"tools", toolCatalogue()}});
    if (name == "tools/call")
        return callTool(*id, params, handler);
    return errorResponse(*id, kMethodNotFound, "Method not found: " + name);
}

}  // namespace velmora
