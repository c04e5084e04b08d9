// libFuzzer target: the MCP layer on arbitrary POST bodies, the way the endpoint runs it
// (parsePostBody, then answerMessages with a tool handler). Every reply must be one of the
// statuses the endpoint can send, and every non-empty body must be valid JSON. The values the
// endpoint counts as a body arrives are those the parser bounds: a document is taken at its
// count and refused one below it, and the count is the same in pieces.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "companion/mcp/mcp_protocol.h"
#include "kit/model/json_support.h"

namespace {

std::shared_ptr<const velmora::WrittenToolResult> publishedAnswer(const std::string& name) {
    if (name.size() % 3 != 1)
        return nullptr;
    return velmora::WrittenToolResult::make("Tool " + name, {{"name", name}});
}

velmora::MCPToolResult echoTool(const std::string& name, const nlohmann::json& arguments) {
    // Echo what came in, so that odd names and arguments reach the serialiser too; some tools
    // answer with their published answer, which the reply refers to instead of copying.
    if (auto answer = publishedAnswer(name))
        return velmora::MCPToolResult(std::move(answer));
    return {name + arguments.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            name.size() % 2 == 0};
}

void checkValueCount(std::string_view body) {
    velmora::json::ValueCounter once;
    once.feed(body);
    velmora::json::ValueCounter stepwise;
    for (std::size_t at = 0; at < body.size();) {
        const std::size_t size = 1 + static_cast<unsigned char>(body[at]) % 16;
        stepwise.feed(body.substr(at, size));
        at += size;
    }
    if (stepwise.values() != once.values())
        __builtin_trap();
    if (velmora::json::parse(body) && (!velmora::json::parse(body, once.values()) ||
                                       velmora::json::parse(body, once.values() - 1)))
        __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view body(reinterpret_cast<const char*>(data), size);
    checkValueCount(body);
    auto parsed = velmora::parsePostBody(body);
    velmora::MCPReply reply;
    if (auto* early = std::get_if<velmora::MCPReply>(&parsed)) {
        reply = *early;
    } else {
        const auto& messages = std::get<velmora::MCPMessages>(parsed);
        const velmora::MCPTools tools{nlohmann::json::array(), echoTool, publishedAnswer};
        reply = velmora::answerMessages(
            messages, size % 3 == 0 ? velmora::MCPTools{tools.catalogue, {}, {}} : tools);
        // Answered from the published answers, a POST gets what the tools would have answered.
        if (size % 3 != 0)
            if (const auto early = velmora::answerFromPublished(messages, tools))
                if (!(*early == reply))
                    __builtin_trap();
    }
    if (reply.status != "200 OK" && reply.status != "202 Accepted" &&
        reply.status != "400 Bad Request")
        __builtin_trap();
    if (reply.status == "202 Accepted" && reply.bodySize() != 0)
        __builtin_trap();
    if (reply.status == "200 OK" &&
        nlohmann::json::parse(reply.joined(), nullptr, false).is_discarded())
        __builtin_trap();
    return 0;
}
