#pragma once
// The MCP layer of the endpoint: JSON-RPC 2.0 over the body of one POST, in the shape the Model
// Context Protocol expects of a tools-only, stateless server. It answers initialize, ping,
// tools/list and tools/call, ignores notifications, and reports protocol errors. Nothing is kept
// between requests: every POST stands alone, no session header is issued.
//
// A POST is handled in two steps so that the heavy parsing stays off the main thread:
// parsePostBody (endpoint thread) turns the bytes into messages or an early reply, and
// answerMessages (main thread) runs them, calling the tool handler for tools/call.
//
// Thread: parsePostBody, handleMessage, errorResponse and answerMessages are pure functions
// callable from any thread; the tool handler is only ever called from answerMessages, which the
// endpoint runs on the main thread.
// Failure: nothing here throws. Unreadable bodies and unknown methods become JSON-RPC errors;
// tool failures are normal results with "isError" true.

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "companion/mcp/tool_result.h"

namespace velmora {

// Runs one tool: the exact tool name from tools/call and its arguments (always a JSON object).
// An empty handler stands for an owner that is going away: every tool call then answers
// kShuttingDownText as a tool error.
using ToolHandler =
    std::function<MCPToolResult(const std::string& name, const nlohmann::json& arguments)>;

// What the endpoint serves: the catalogue tools/list returns and the handler tools/call runs. Made
// from one tool table (tool_table.h), so that both always agree.
struct MCPTools {
    nlohmann::json catalogue = nlohmann::json::array();
    ToolHandler call;
};

// A batch of more messages is refused whole with a JSON-RPC error (400): it keeps what one POST
// can make the main thread do small. Agents send one message at a time.
inline constexpr std::size_t kMaxBatchMessages = 32;

inline constexpr std::string_view kShuttingDownText = "Velmora is shutting down.";
inline constexpr std::string_view kDefaultProtocolVersion = "2025-06-18";
extern const std::string_view kServerInstructions;

// What the endpoint writes back: a status such as "200 OK" and a body that may be empty.
struct MCPReply {
    std::string status;
    std::string body;
    bool operator==(const MCPReply&) const = default;
};

// The messages of one POST, in order; `batch` when the body was a JSON array.
struct MCPMessages {
    std::vector<nlohmann::json> messages;
    bool batch = false;
};

// Step 1, endpoint thread: a body that is not JSON (or has a scalar at the top) is answered
// 400 with a parse error; an array holding a non-object is answered 400 with no body.
std::variant<MCPReply, MCPMessages> parsePostBody(std::string_view body);

// Step 2, main thread: each message in order through handleMessage; 202 with no body when none
// answers, else 200 with the one response or the array of responses.
MCPReply answerMessages(const MCPMessages& messages, const MCPTools& tools);

// One JSON-RPC message; absent for notifications and responses. A message with an id but no
// string "method" is an Invalid Request (-32600).
std::optional<nlohmann::json> handleMessage(const nlohmann::json& message, const MCPTools& tools);

// {"jsonrpc":"2.0","id":id,"error":{"code":code,"message":message}}
nlohmann::json errorResponse(const nlohmann::json& id, int code, std::string message);

// Compact JSON; text that is not valid UTF-8 is written with U+FFFD in its place, so a reply is
// always a valid document.
std::string serialize(const nlohmann::json& value);

}  // namespace velmora
