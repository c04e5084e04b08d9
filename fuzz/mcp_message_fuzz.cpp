// libFuzzer target: the MCP layer on arbitrary POST bodies, the way the endpoint runs it
// (parsePostBody, then answerMessages with a tool handler). Every reply must be one of the
// statuses the endpoint can send, and every non-empty body must be valid JSON.
#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <variant>

#include "companion/mcp/mcp_protocol.h"

namespace {

velmora::MCPToolResult echoTool(const std::string& name, const nlohmann::json& arguments) {
    // Echo what came in, so that odd names and arguments reach the serialiser too.
    return {name + arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            name.size() % 2 == 0};
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    auto parsed = velmora::parsePostBody(body);
    velmora::MCPReply reply;
    if (auto* early = std::get_if<velmora::MCPReply>(&parsed)) {
        reply = *early;
    } else {
        const velmora::MCPTools tools{nlohmann::json::array(),
                                      size % 3 == 0 ? velmora::ToolHandler{} : echoTool};
        reply = velmora::answerMessages(std::get<velmora::MCPMessages>(parsed), tools);
    }
    if (reply.status != "200 OK" && reply.status != "202 Accepted" &&
        reply.status != "400 Bad Request")
        __builtin_trap();
    if (reply.status == "202 Accepted" && !reply.body.empty())
        __builtin_trap();
    if (reply.status == "200 OK" &&
        nlohmann::json::parse(reply.body, nullptr, false).is_discarded())
        __builtin_trap();
    return 0;
}
